#pragma once
// The IMAP skill's single-message actions (load one message, list and save
// its attachments and inline images) and the deletion of messages. Reading
// opens the folder read-only and fetches with BODY.PEEK[], so no flag changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "skills/imap/imap_client.h"
#include "skills/imap/imap_message_parts.h"
#include "skills/imap/imap_skill.h"

namespace quorvel {

inline constexpr std::string_view kImapMessageNotFound = "mensagem não encontrada";

// "3:5,9" for 3, 4, 5, 9 (sorted and repeats dropped first).
std::string imapUidSet(std::vector<uint32_t> uids);

struct ImapLoadedMessage {
  ImapFetchedMessage fetched;  // envelope, flags, dates, size
  ImapParsedMessage parsed;
};

// EXAMINE, then the one message by UID, parsed.
Result<ImapLoadedMessage> fetchIMAPEnvelopeParts(ImapClient& client, const std::string& folder, uint32_t uid);

OrderedJson buildIMAPAttachmentInfo(const std::vector<ImapMessagePart>& attachments);
OrderedJson buildIMAPCIDImageInfo(const std::vector<ImapMessagePart>& images);

// The message record: every key present, empty ones too.
Result<OrderedJson> getIMAPMessage(ImapClient& client, const std::string& folder, const NormalizedImapRequest& request);
Result<OrderedJson> listIMAPAttachments(ImapClient& client, const std::string& folder,
                                        const NormalizedImapRequest& request);
Result<OrderedJson> listIMAPCIDImages(ImapClient& client, const std::string& folder,
                                      const NormalizedImapRequest& request);

// Marks the request's UIDs \Deleted and expunges them: by UID EXPUNGE when
// the server offers UIDPLUS, so that only they go; else by EXPUNGE, which
// also takes what other clients marked. Counts the asked UIDs that the folder
// held before and no longer holds.
Result<size_t> deleteIMAPMessages(ImapClient& client, const std::string& folder, const NormalizedImapRequest& request);

// Writes the selected parts into the folder (created with its parents), each
// into a file of its own that did not exist before, never through a link; a
// file another writer took meanwhile makes the part look for the next free
// name. An error ends the saving: the files written before it stay, the one
// being written goes. Selected by the parts' own names, or by Content-ID.
Result<OrderedJson> saveIMAPParts(const std::vector<ImapMessagePart>& parts, const std::filesystem::path& folder,
                                  const std::optional<std::set<std::string>>& selection, bool byContentID);
Result<OrderedJson> saveIMAPAttachments(ImapClient& client, const std::string& folder,
                                        const NormalizedImapRequest& request);
Result<OrderedJson> saveIMAPCIDImages(ImapClient& client, const std::string& folder,
                                      const NormalizedImapRequest& request);

}  // namespace quorvel
