/*
 * Keeps uploaded capture fields by request id until mergeInto moves them into the message or drop
 * discards them. store and storePiece check both limits before changing anything, and held_ must
 * equal the bytes of all stored fields after each call. One refusal empties the whole entry but
 * leaves its reason, which turns away later uploads for that id and becomes the message's error.
 */
#include "browser/capture_uploads.h"

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {

// Counts the whole text and the loose pieces, so the same sum serves a finished and an unfinished
// field.
std::size_t CaptureUploads::Field::bytes() const {
  std::size_t n = whole.size();
  for (const auto& [index, piece] : pieces) n += piece.size();
  return n;
}

// The three accepted names are the slots mergeInto fills; another name would be held without ever
// reaching a message.
Result<std::pair<std::string, std::string>> captureUploadKey(std::string_view requestId, std::string_view field) {
  std::string id(trimSpace(requestId));
  if (id.empty()) return fail(std::string(kUploadNeedsRequestId), ErrorKind::Invalid);
  std::string name = lowerASCII(trimSpace(field));
  if (name != "source" && name != "html" && name != "text") return fail(std::string(kUploadBadField), ErrorKind::Invalid);
  return std::pair{std::move(id), std::move(name)};
}

// The bytes are subtracted before the fields are cleared, since the sizes are gone afterwards.
void CaptureUploads::release(Entry& entry) {
  for (const auto& [name, f] : entry.fields) held_ -= f.bytes();
  entry.fields.clear();
}

// Creates the entry if the very first upload is the one refused, so that mergeInto still finds a
// reason. The first reason stays.
Status CaptureUploads::refuse(const std::string& id, std::string_view reason) {
  Entry& entry = entries_[id];
  release(entry);
  if (entry.refused.empty()) entry.refused = std::string(reason);
  return fail(std::string(reason), ErrorKind::Refused);
}

Status CaptureUploads::store(std::string_view requestId, std::string_view field, std::string value) {
  auto k = captureUploadKey(requestId, field);
  if (!k) return fail(k.error());
  auto& [id, name] = *k;
  auto entry = entries_.find(id);
  if (entry != entries_.end() && !entry->second.refused.empty()) return fail(entry->second.refused, ErrorKind::Refused);
  std::size_t earlier = 0;
  if (entry != entries_.end())
    if (auto f = entry->second.fields.find(name); f != entry->second.fields.end()) earlier = f->second.bytes();
  // The replaced text is part of held_, so it comes off first: with 100 bytes held, 40 of them in
  // this field, a new value of 50 is judged as 110.
  if (value.size() > fieldLimit_ || held_ - earlier + value.size() > totalLimit_) return refuse(id, kUploadTooLarge);
  Field& f = entries_[id].fields[name];
  held_ = held_ - earlier + value.size();
  f = Field{.whole = std::move(value), .pieces = {}, .count = 0};
  return ok();
}

Status CaptureUploads::storePiece(std::string_view requestId, std::string_view field, std::size_t index,
                                  std::size_t count, std::string data) {
  auto k = captureUploadKey(requestId, field);
  if (!k) return fail(k.error());
  auto& [id, name] = *k;
  // More pieces than bytes a field may hold cannot be a real upload.
  if (count == 0 || index >= count || count > fieldLimit_) return fail(std::string(kUploadBadPiece), ErrorKind::Invalid);
  auto entry = entries_.find(id);
  if (entry != entries_.end() && !entry->second.refused.empty()) return fail(entry->second.refused, ErrorKind::Refused);
  Field* f = nullptr;
  if (entry != entries_.end())
    if (auto it = entry->second.fields.find(name); it != entry->second.fields.end()) f = &it->second;
  // Pieces of another count belong to another upload of this field: a new
  // upload replaces the earlier one, as a whole upload does.
  std::size_t earlierField = f ? f->bytes() : 0;
  // A whole field has count 0, which no valid piece carries, so a piece arriving after it starts a
  // new upload.
  const bool fresh = !f || f->count != count;
  std::size_t earlierPiece = 0;
  if (!fresh)
    if (auto p = f->pieces.find(index); p != f->pieces.end()) earlierPiece = p->second.size();
  // With pieces of 10 and 20 bytes held, sending the second again with 5 bytes gives 30 - 20 + 5 =
  // 15.
  const std::size_t fieldAfter = fresh ? data.size() : earlierField - earlierPiece + data.size();
  const std::size_t heldAfter = held_ - (fresh ? earlierField : earlierPiece) + data.size();
  if (fieldAfter > fieldLimit_ || heldAfter > totalLimit_) return refuse(id, kUploadTooLarge);
  Field& target = entries_[id].fields[name];
  if (fresh) target = Field{.whole = {}, .pieces = {}, .count = count};
  target.pieces[index] = std::move(data);
  held_ = heldAfter;
  if (target.pieces.size() == count) {
    std::string whole;
    whole.reserve(fieldAfter);
    // The map is ordered by index, so the pieces join in the right order however they arrived.
    for (auto& [i, piece] : target.pieces) whole += piece;
    target = Field{.whole = std::move(whole), .pieces = {}, .count = 0};
  }
  return ok();
}

// The entry leaves the map and the total first, so its bytes are given back on each path below,
// even for a message that already failed.
void CaptureUploads::mergeInto(InternalBrowserMessage& message) {
  auto entry = entries_.find(trimSpace(message.requestId));
  if (entry == entries_.end()) return;
  Entry taken = std::move(entry->second);
  entries_.erase(entry);
  for (const auto& [name, f] : taken.fields) held_ -= f.bytes();
  if (!message.error.empty() && !trimSpace(message.error).empty()) return;
  std::string missing = taken.refused;
  const std::pair<const char*, std::string*> slots[] = {
      {"source", &message.source}, {"html", &message.html}, {"text", &message.text}};
  for (auto [name, slot] : slots) {
    auto f = taken.fields.find(name);
    // Text the message brought itself wins, and an unfinished upload of that field is then no
    // error.
    if (f == taken.fields.end() || !slot->empty()) continue;
    if (f->second.count != 0) {
      if (missing.empty()) missing = std::string(kUploadBadPiece);
      continue;
    }
    *slot = std::move(f->second.whole);
  }
  if (!missing.empty()) message.error = missing;
}

// An unknown id and a refused one both count as complete, as neither has a field waiting for
// pieces.
bool CaptureUploads::complete(std::string_view requestId) const {
  auto entry = entries_.find(trimSpace(requestId));
  if (entry == entries_.end()) return true;
  for (const auto& [name, f] : entry->second.fields)
    if (f.count != 0) return false;
  return true;
}

void CaptureUploads::drop(std::string_view requestId) {
  auto entry = entries_.find(trimSpace(requestId));
  if (entry == entries_.end()) return;
  release(entry->second);
  entries_.erase(entry);
}

}  // namespace quorvel
