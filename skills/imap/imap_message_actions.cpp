#include "skills/imap/imap_message_actions.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "skills/imap/imap_export_names.h"
#include "skills/imap/imap_save_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A whole message travels as one literal. Beyond a small size it goes to a
// file rather than memory, so the limit is one of time and disk, not of RAM.
constexpr size_t kMessageLiteralLimit = size_t{256} << 20;
constexpr size_t kSpillAbove = size_t{1} << 20;
// Tries at a free name when other writers keep taking the one just chosen.
constexpr int kCreateAttempts = 100;

std::string systemError(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// A file with no name (or a random one removed at once) in a folder of the
// user's own: nothing of the message is left behind when the job ends.
Result<UniqueFd> openSpillFile() {
  fs::path dir = productSysDir() / "imap";
  if (auto s = makePrivateDirs(dir); !s) return fail(s.error());
  if (int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return UniqueFd(fd);
  std::string name = (dir / "mensagem-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", name, errno));
  ::unlink(name.c_str());
  return UniqueFd(fd);
}

bool selected(const ImapMessagePart& part, const std::optional<std::set<std::string>>& selection, bool byContentID) {
  if (!selection) return true;
  // An attachment is chosen by its own name only, never by a generated one.
  std::string key = byContentID ? exportLookupKey(trimContentID(part.contentId)) : exportLookupKey(part.fileName);
  return !key.empty() && selection->contains(key);
}

// Writes the part whole, then gives it the first free name: a save cut off
// at any point leaves no file under the attachment's name, and a name taken
// meanwhile by another writer only moves it to the next one.
Result<OrderedJson> savePart(int dir, const fs::path& folder, const ImapMessagePart& part, size_t position,
                             bool byContentID) {
  std::string name = imapPartFileName(part, position, byContentID);
  std::string safe = sanitizeExportFileName(name, name);
  auto takenAt = [dir](const fs::path& candidate) {
    struct stat info {};
    return ::fstatat(dir, candidate.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  };
  auto file = FileWriter::createIn(dir, folder, safe, 0644);
  if (!file) return fail(file.error());
  if (Status s = part.content->write([&](std::string_view piece) { return file->write(piece); }); !s)
    return fail(s.error());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto path = uniqueExportPath(folder, safe, takenAt);
    if (!path) return fail(path.error());
    std::string leaf = path->filename().string();
    auto placed = file->commitNew(leaf);
    if (!placed) return fail(placed.error());
    if (!*placed) continue;
    OrderedJson info;
    info["file_name"] = leaf;
    info["path"] = path->string();
    if (auto id = trimContentID(part.contentId); !id.empty()) info["content_id"] = id;
    if (auto type = trimmed(part.contentType); !type.empty()) info["content_type"] = type;
    info["size_bytes"] = file->written();
    return info;
  }
  return fail(fmt::format("não há nome livre para {} em {}", safe, folder.string()), ErrorKind::InUse);
}

OrderedJson addressList(const std::optional<ImapEnvelope>& envelope, std::vector<ImapAddress> ImapEnvelope::*field) {
  return imapStringList(envelope ? formatIMAPAddresses((*envelope).*field) : std::vector<std::string>{});
}

bool hasBody(const ImapFetchedMessage& m) { return !m.raw.empty() || (m.rawFile && m.rawFile->size > 0); }

}  // namespace

std::string imapUidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", uids[i]) : fmt::format("{}:{}", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

Result<ImapLoadedMessage> fetchIMAPEnvelopeParts(ImapClient& client, const std::string& folder, uint32_t uid) {
  if (auto selected = client.select(folder, true); !selected) return fail(selected.error());
  client.setMaxLiteral(kMessageLiteralLimit);
  client.spillLiterals(kSpillAbove, openSpillFile);
  // The server may add unsolicited answers about other messages, or a flags
  // update of this one without its body: the message is the one with its UID,
  // with its bytes when any answer brought them. Only that one is kept, so
  // answers that are not asked for cannot pile up on disk or in memory.
  std::optional<ImapFetchedMessage> found;
  auto s = client.fetch(imapUidSet({uid}), true, true, [&](ImapFetchedMessage&& m) -> Status {
    if (m.uid == uid && (!found || (!hasBody(*found) && hasBody(m)))) found = std::move(m);
    return {};
  });
  client.spillLiterals(0, nullptr);
  if (!s) return fail(s.error());
  if (!found) return fail(std::string(kImapMessageNotFound), ErrorKind::NotFound);
  ImapMimeLimits limits;
  limits.maxMessageBytes = kMessageLiteralLimit;
  auto parsed = found->rawFile ? parseImapMessageFile(std::move(found->rawFile->fd), found->rawFile->size, limits)
                               : parseImapMessage(std::move(found->raw), limits);
  if (!parsed) return fail(parsed.error());
  found->rawFile.reset();
  return ImapLoadedMessage{std::move(*found), std::move(*parsed)};
}

OrderedJson buildIMAPAttachmentInfo(const std::vector<ImapMessagePart>& attachments) {
  OrderedJson out = OrderedJson::array();
  for (size_t i = 0; i < attachments.size(); ++i) {
    const ImapMessagePart& part = attachments[i];
    OrderedJson info;
    info["file_name"] = imapPartFileName(part, i + 1, false);
    if (auto type = trimmed(part.contentType); !type.empty()) info["content_type"] = type;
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
  record["cid_images"] = buildIMAPCIDImageInfo(filterIMAPCIDImageParts(loaded->parsed));
  return record;
}

Result<OrderedJson> listIMAPAttachments(ImapClient& client, const std::string& folder,
                                        const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  return buildIMAPAttachmentInfo(loaded->parsed.attachments);
}

Result<OrderedJson> listIMAPCIDImages(ImapClient& client, const std::string& folder, const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  return buildIMAPCIDImageInfo(filterIMAPCIDImageParts(loaded->parsed));
}

Result<size_t> deleteIMAPMessages(ImapClient& client, const std::string& folder, const NormalizedImapRequest& r) {
  if (auto selected = client.select(folder, false); !selected) return fail(selected.error());
  std::string set = imapUidSet(r.uids);
  if (set.empty()) return size_t{0};
  auto before = client.search("UID " + set, true);
  if (!before) return fail(before.error());
  if (auto s = client.store(set, true, "+FLAGS.SILENT (\\Deleted)"); !s) return fail(s.error());
  auto uidplus = client.supports("UIDPLUS");
  if (!uidplus) return fail(uidplus.error());
  if (auto s = client.expunge(*uidplus ? set : std::string()); !s) return fail(s.error());
  auto after = client.search("UID " + set, true);
  if (!after) return fail(after.error());
  // Both answers may hold UIDs outside the set (a server's reading of "n:m").
  std::set<uint32_t> asked(r.uids.begin(), r.uids.end());
  std::set<uint32_t> left(after->begin(), after->end());
  std::set<uint32_t> gone;
  for (uint32_t uid : *before)
    if (asked.contains(uid) && !left.contains(uid)) gone.insert(uid);
  return gone.size();
}

Result<OrderedJson> saveIMAPParts(const std::vector<ImapMessagePart>& parts, const fs::path& folder,
                                  const std::optional<std::set<std::string>>& selection, bool byContentID) {
  if (auto s = makeDirs(folder); !s) return fail(s.error());
  // Every file is made through the folder's descriptor: a folder swapped for
  // a link after this point cannot send the files elsewhere.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(systemError("open", folder, errno));
  UniqueFd dirFd(dir);
  if (auto s = checkOpenSaveFolder(dirFd.get(), systemSaveFolderPlaces()); !s) return fail(s.error());
  OrderedJson saved = OrderedJson::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].content || !selected(parts[i], selection, byContentID)) continue;
    auto info = savePart(dirFd.get(), folder, parts[i], i + 1, byContentID);
    if (!info) return fail(info.error());
    saved.push_back(std::move(*info));
  }
  return saved;
}

Result<OrderedJson> saveIMAPAttachments(ImapClient& client, const std::string& folder,
                                        const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  return saveIMAPParts(loaded->parsed.attachments, r.targetDir, makeLookupSet(r.attachmentNames), false);
}

Result<OrderedJson> saveIMAPCIDImages(ImapClient& client, const std::string& folder, const NormalizedImapRequest& r) {
  auto loaded = fetchIMAPEnvelopeParts(client, folder, r.uid);
  if (!loaded) return fail(loaded.error());
  return saveIMAPParts(filterIMAPCIDImageParts(loaded->parsed), r.targetDir, makeLookupSet(r.cidValues), true);
}

}  // namespace quorvel
