#pragma once
// The large fields of page captures ("source", "html" and a long "text"),
// uploaded before their capture message and merged into it by request id
// and field. A field arrives whole (the upload route) or in numbered pieces
// (the page-event channel, whose messages are small), in any order.
// A plain value: the caller holds the lock and decides which ids are awaited.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/control_protocol.h"

namespace quorvel {

// The most one field may hold (the upload route's body limit).
inline constexpr std::size_t kCaptureFieldLimit = std::size_t{128} << 20;
// The most all held fields together may take: one capture at its largest
// legal size (a source, a document and a text of the field limit each), so
// that a page cannot grow the process past that.
inline constexpr std::size_t kCaptureUploadTotalLimit = 3 * kCaptureFieldLimit;

inline constexpr std::string_view kUploadNeedsRequestId = "request_id obrigatorio";
inline constexpr std::string_view kUploadBadField = "campo de captura invalido";
inline constexpr std::string_view kUploadTooLarge = "captura grande demais para o Navegador Interno";
inline constexpr std::string_view kUploadBadPiece = "parte de captura invalida";

// The trimmed id and the lower-cased field an upload names, or why it names none.
Result<std::pair<std::string, std::string>> captureUploadKey(std::string_view requestId, std::string_view field);

class CaptureUploads {
 public:
  explicit CaptureUploads(std::size_t totalLimit = kCaptureUploadTotalLimit, std::size_t fieldLimit = kCaptureFieldLimit)
      : totalLimit_(totalLimit), fieldLimit_(fieldLimit) {}

  // A whole field; replaces an earlier upload (or pieces) of the same field.
  Status store(std::string_view requestId, std::string_view field, std::string value);
  // Piece `index` of `count` of a field; the field is whole once every piece
  // came. A piece sent again replaces the earlier one.
  Status storePiece(std::string_view requestId, std::string_view field, std::size_t index, std::size_t count,
                    std::string data);
  // Fills each empty "source", "html" and "text" of the message with the
  // whole field uploaded for its id and removes the id. A field that was
  // refused (too large, or still missing pieces) makes the message a
  // failure: the page's second try without access checks cannot see the
  // refusal, so the capture must not pass for complete.
  void mergeInto(InternalBrowserMessage& message);
  void drop(std::string_view requestId);

  // False while a field of the id still waits for pieces.
  bool complete(std::string_view requestId) const;
  std::size_t heldBytes() const { return held_; }
  bool holds(std::string_view requestId) const { return entries_.find(requestId) != entries_.end(); }

 private:
  struct Field {
    std::string whole;
    std::map<std::size_t, std::string> pieces;
    std::size_t count = 0;  // 0: whole
    std::size_t bytes() const;
  };
  struct Entry {
    std::map<std::string, Field, std::less<>> fields;
    std::string refused;  // why a field of this capture was turned away
  };

  // Turns the capture away: its fields go, the reason stays for its message.
  Status refuse(const std::string& id, std::string_view reason);
  void release(Entry& entry);

  std::size_t totalLimit_, fieldLimit_;
  std::size_t held_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quorvel
