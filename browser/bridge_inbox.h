#pragma once
// Where the page's messages land on the host: the requests that wait for an
// answer (one each, matched by request id only), the uploaded capture fields
// and what a message asks of the host. No window, no I/O: the host does what
// an outcome says (retitle, navigate, show a notice).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/capture_uploads.h"
#include "browser/control_protocol.h"

namespace quorvel {

// The most a page message may be (the bridge route's body limit).
inline constexpr std::size_t kBridgeMessageLimit = std::size_t{64} << 20;

enum class PageMessageKind { PageInfo, ScriptResult, Capture, ToolbarNavigate, CapturePiece, LoadFailed, Other };
// By the `kind` text, compared exactly.
PageMessageKind pageMessageKind(std::string_view kind);

// A page message checked for size and shape before anything is read from
// it: trimmed, not empty, within the limit, one JSON object whose known keys
// hold texts (or null).
Result<InternalBrowserMessage> readPageMessage(std::string_view raw);

// A piece of an uploaded field sent as a page message of kind
// "capturePiece": `requestId`, `field`, `index`, `count` and `data`.
struct CapturePiece {
  std::string requestId, field;
  std::size_t index = 0, count = 0;
  std::string data;
};
Result<CapturePiece> readCapturePiece(std::string_view raw);
Result<CapturePiece> readCapturePiece(InternalBrowserMessage message);

struct BridgeOutcome {
  enum class Kind {
    Ignored,   // garbage, an unknown kind, an answer nobody waits for
    PageInfo,  // `url` and `title` (trimmed): what the window shows now,
               // in `document`, loaded or not
    LoadFailed,  // the window could not load `url`: `notice` says why, `navigation`
                 // the navigation the window had last been asked for
    Answered,  // an awaited request has its answer
    Held,      // a piece or a capture taken in, its request still waiting
    Navigate,  // the toolbar asks for `url` (already checked and completed)
    Notice,    // the toolbar's address was refused: show `notice`
  };
  Kind kind = Kind::Ignored;
  std::string url, title, notice;
  std::string document;
  bool loaded = false;
  std::optional<std::uint64_t> navigation;
};

class BridgeInbox {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BridgeInbox(CaptureUploads uploads = CaptureUploads()) : uploads_(std::move(uploads)) {}

  // From now on one answer under `id` is kept for its request.
  void await(const std::string& id);
  // The request is over: its answer and every upload of it go, and later
  // ones are dropped.
  void forget(std::string_view id);
  // The answer (capture fields merged in), or none at `until` or once closed.
  std::optional<InternalBrowserMessage> waitAnswer(std::string_view id, Clock::time_point until);
  // Every wait ends at once, and every later one.
  void close();
  bool closed() const;

  BridgeOutcome handle(std::string_view raw);
  // An upload by the upload route. A field of no awaited request is
  // dropped without an error: its request timed out, the page cannot know.
  Status storeUpload(std::string_view requestId, std::string_view field, std::string value);

  std::size_t heldUploadBytes() const;

 private:
  struct Waiting {
    std::optional<InternalBrowserMessage> answer;
    // A capture message whose pieces are still on their way.
    std::optional<InternalBrowserMessage> parked;
    bool taken = false;  // the request has read its one answer
  };
  BridgeOutcome deliver(InternalBrowserMessage message);
  // With the lock: a parked capture whose fields are all in becomes the answer.
  bool releaseParked(const std::string& id);

  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Waiting, std::less<>> waiting_;
  CaptureUploads uploads_;
  bool closed_ = false;
};

}  // namespace quorvel
