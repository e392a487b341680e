/*
 * Reads one message out of a mailbox folder and describes it as JSON: the full record, its
 * attachments, or its inline images. The three readers share one path: select the folder, fetch
 * the message by UID with its body, pick the right answer, parse the raw bytes, then hand the
 * parsed parts to the two info builders. They need a connected, logged-in client. No parsed
 * message is kept between calls, so each reader downloads and parses it again.
 */
#include "skills/imap_message_actions.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/identifier.h"
#include "skills/imap_export_names.h"

namespace quorvel {
namespace {

// A whole message travels as one literal; the parser takes no more than this.
constexpr size_t kMessageLiteralLimit = ImapMimeLimits{}.maxMessageBytes;

// The member pointer lets one helper serve all four address fields. Without an envelope the list
// is built from an empty vector, so the record still has the key.
OrderedJson addressList(const std::optional<ImapEnvelope>& envelope, std::vector<ImapAddress> ImapEnvelope::*field) {
  return imapStringList(envelope ? formatIMAPAddresses((*envelope).*field) : std::vector<std::string>{});
}

}  // namespace

// Writes the numbers as a compact IMAP set: {7, 3, 4, 5, 3} sorts and dedupes to 3, 4, 5, 7 and
// gives "3:5,7". The vector is taken by value, so the caller's order stays as it was. No numbers
// give an empty string.
std::string imapUidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    // From i, j moves to the end of a run of consecutive numbers. This relies on the sorting and
    // deduping above: a repeat would cut a run in two. The largest uint32_t can only be the last
    // element, so the + 1 never wraps in the comparison.
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", uids[i]) : fmt::format("{}:{}", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

Result<std::vector<ImapFetchedMessage>> fetchIMAPMessagesByUID(ImapClient& client, const std::vector<uint32_t>& uids,
                                                               bool withBody) {
  return fetchIMAPMessages(client, imapUidSet(uids), true, withBody);
}

Result<ImapLoadedMessage> fetchIMAPEnvelopeParts(ImapClient& client, const std::string& folder, uint32_t uid) {
  // Must come before the fetch, whose answer carries the body. The limit is not put back here
  // afterwards.
  client.setMaxLiteral(kMessageLiteralLimit);
  // UIDs mean something only within the selected mailbox, so the selection has to succeed before
  // the fetch.
  if (auto selected = client.select(folder, true); !selected) return fail(selected.error());
  auto fetched = fetchIMAPMessagesByUID(client, {uid}, true);
  if (!fetched) return fail(fetched.error());
  // The server may add unsolicited answers about other messages, or a flags
  // update of this one without its body: the message is the one with its UID,
  // with its bytes when any answer brought them.
  auto found = fetched->end();
  // The first answer with this UID is taken and gives way only while it has no bytes and a later
  // one has some. With a flags-only answer for 42 followed by 42 with its body, the second wins;
  // in the reverse order the first stays.
  for (auto it = fetched->begin(); it != fetched->end(); ++it)
    if (it->uid == uid && (found == fetched->end() || (found->raw.empty() && !it->raw.empty()))) found = it;
  if (found == fetched->end()) return fail(std::string(kImapMessageNotFound), ErrorKind::NotFound);
  auto parsed = parseImapMessage(found->raw);
  if (!parsed) return fail(parsed.error());
  // Parsing has to finish before this move, because it reads the raw bytes through the iterator.
  // From here on only `loaded` is used.
  ImapLoadedMessage loaded{std::move(*found), std::move(*parsed)};
  // The parsed parts hold what they need; the raw bytes can go.
  loaded.fetched.raw = std::string();
  return loaded;
}

OrderedJson buildIMAPAttachmentInfo(const std::vector<ImapMessagePart>& attachments) {
  OrderedJson out = OrderedJson::array();
  for (size_t i = 0; i < attachments.size(); ++i) {
    const ImapMessagePart& part = attachments[i];
    OrderedJson info;
    info["file_name"] = imapPartFileName(part, i + 1, false);
    if (auto type = trimmed(part.contentType); !type.empty()) info["content_type"] = type;
    // A part may come without content; it is still listed, with size 0.
    info["size_bytes"] = part.content ? part.content->size() : 0;
    out.push_back(std::move(info));
  }
  return out;
}

OrderedJson buildIMAPCIDImageInfo(const std::vector<ImapMessagePart>& images) {
  OrderedJson out = OrderedJson::array();
  for (size_t i = 0; i < images.size(); ++i) {
    const ImapMessagePart& part = images[i];
    OrderedJson info;
    info["content_id"] = trimContentID(part.contentId);
    // Unlike the attachment list, which always writes file_name, an image without a name simply
    // lacks the key.
    if (auto name = imapPartFileName(part, i + 1, true); !name.empty()) info["file_name"] = name;
    if (auto type = trimmed(part.contentType); !type.empty()) info["content_type"] = type;
    info["size_bytes"] = part.content ? part.content->size() : 0;
    out.push_back(std::move(info));
  }
  return out;
}

Result<OrderedJson> getIMAPMessage(ImapClient& client, const std::string& folder, const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  const ImapFetchedMessage& m = loaded->fetched;
  const std::optional<ImapEnvelope>& e = m.envelope;
  OrderedJson record;
  record["uid"] = m.uid;
  record["subject"] = e ? trimmed(e->subject) : std::string();
  record["from"] = addressList(e, &ImapEnvelope::from);
  record["reply_to"] = addressList(e, &ImapEnvelope::replyTo);
  record["to"] = addressList(e, &ImapEnvelope::to);
  record["cc"] = addressList(e, &ImapEnvelope::cc);
  // The sender's date is preferred; the server's internal date stands in when there is no envelope
  // or its date is not set.
  record["date"] = formatRfc3339(e && e->date.set ? e->date : m.internalDate);
  record["message_id"] = e ? trimmed(e->messageID) : std::string();
  record["seen"] = hasIMAPFlag(m, "\\Seen");
  record["answered"] = hasIMAPFlag(m, "\\Answered");
  record["flagged"] = hasIMAPFlag(m, "\\Flagged");
  record["deleted"] = hasIMAPFlag(m, "\\Deleted");
  record["size_bytes"] = m.size;
  record["text"] = loaded->parsed.text;
  record["html"] = loaded->parsed.html;
  record["attachments"] = buildIMAPAttachmentInfo(loaded->parsed.attachments);
  // Uses the same filter as listIMAPCIDImages, so both answers show the same images for a message.
  record["cid_images"] = buildIMAPCIDImageInfo(filterIMAPCIDImageParts(loaded->parsed));
  return record;
}

Result<OrderedJson> listIMAPAttachments(ImapClient& client, const std::string& folder,
                                        const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  // The sizes come from the parsed content, which is why even a plain listing loads the whole
  // message.
  return buildIMAPAttachmentInfo(loaded->parsed.attachments);
}

Result<OrderedJson> listIMAPCIDImages(ImapClient& client, const std::string& folder, const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  return buildIMAPCIDImageInfo(filterIMAPCIDImageParts(loaded->parsed));
}

}  // namespace quorvel
