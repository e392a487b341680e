#pragma once
// A request and its answer as the local server's code sees them, whatever
// engine carries them: the head of the request, and the answer being built,
// whose body is a text, a stretch of an open file, or a stream.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Header fields in the order they came or were added; names compare without
// letter case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  // The first value of the name, or empty.
  std::string_view get(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: the path and query, escapes and all
  std::string path;    // the target's path with its escapes undone
  HttpHeaders headers;
  std::string remoteAddress;
  bool http10 = false;

  std::string_view rawPath() const;
  std::string_view rawQuery() const;  // without the "?"
  std::string header(std::string_view name) const { return std::string(headers.get(name)); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }
  // The first value of a query key with its escapes undone ("+" is a blank), or empty.
  std::string queryValue(std::string_view key) const;
  bool hasQueryValue(std::string_view key) const;
};

// Bytes in memory kept alive by their owner, sent by every answer that
// shares them without a copy.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class HttpKeptAnswer;

class HttpAnswer {
 public:
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void setHeader(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
  void addHeader(std::string name, std::string value) { headers.add(std::move(name), std::move(value)); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }
  void setContent(std::string text, std::string_view contentType);
  // The body is `length` bytes of the file from `offset`, sent straight from
  // the file by the engine.
  void setFile(UniqueFd file, uint64_t offset, uint64_t length, std::string_view contentType);
  // The body is bytes held elsewhere, sent from where they are.
  void setSharedContent(SharedBytes content, std::string_view contentType);
  // The answer goes out as `kept` holds it, whatever this one says; an empty
  // `kept` first takes this answer as it is now, when its body is shared
  // bytes (or none). Only for answers that depend on nothing in the request.
  void sendKept(const std::shared_ptr<HttpKeptAnswer>& kept);

  const UniqueFd& file() const { return file_; }
  UniqueFd takeFile() { return std::move(file_); }
  uint64_t fileOffset() const { return fileOffset_; }
  uint64_t fileLength() const { return fileLength_; }
  const SharedBytes& shared() const { return shared_; }
  const std::shared_ptr<HttpKeptAnswer>& kept() const { return kept_; }

 private:
  void clearBody();

  UniqueFd file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
  SharedBytes shared_;
  std::shared_ptr<HttpKeptAnswer> kept_;
};

// An answer built once and sent again as it is: the engine makes its own
// form of it at the first send and queues that same one every time after.
// The last holder's going frees it once no send of it is under way. Any
// thread may use it.
class HttpKeptAnswer {
 public:
  bool filled() const {
    std::lock_guard lock(mu_);
    return filled_;
  }
  // Unchanged once filled.
  const HttpAnswer& answer() const { return answer_; }
  // The engine's form of the answer, made by `build` at the first send.
  template <class Build>
  std::shared_ptr<void> built(Build&& build) {
    std::lock_guard lock(mu_);
    if (!built_) built_ = build();
    return built_;
  }

 private:
  friend class HttpAnswer;
  mutable std::mutex mu_;
  bool filled_ = false;
  HttpAnswer answer_;
  std::shared_ptr<void> built_;
};

// The body of an answer whose head has gone out, written as it is made.
class HttpAnswerStream {
 public:
  virtual ~HttpAnswerStream() = default;
  // Hands the bytes on, waiting while the client is slow; false once the
  // client is gone, when the writer should stop.
  virtual bool write(std::string_view data) = 0;
  // Ends the answer as broken: the client sees it cut short, not complete.
  virtual void fail() = 0;
};

// What the engine offers a handler besides the head: the body, the choice
// of thread, and streamed answers.
class HttpChannel {
 public:
  virtual ~HttpChannel() = default;
  // The whole body, read now and never past `limit`; kBodyTooLarge beyond it,
  // and the connection then ends after the answer.
  virtual Result<std::string_view> body(size_t limit) = 0;
  // Whether the handler runs on an event thread, which serves many
  // connections: it must not wait there for anything but the disk.
  virtual bool onEventThread() const = 0;
  // Has the handler called again from its start on a worker thread, where it
  // may wait; what it answered so far is dropped. The caller returns at once.
  virtual void runOnWorker() = 0;
  // Sends the status and headers of the answer as they are now and gives the
  // writer of its body; the stream ends when the handler returns. Only on a
  // worker thread; null elsewhere.
  virtual HttpAnswerStream* beginStream(HttpAnswer& answer) = 0;
  // Whether the handler runs on an event thread that carries no connection
  // but this one: an answer sent in more, smaller writes then costs turns of
  // a loop with nothing else to do.
  virtual bool aloneOnThread() const { return false; }
};

// A channel with a body given up front, for calling handlers directly.
class FixedHttpChannel : public HttpChannel {
 public:
  explicit FixedHttpChannel(std::string body = {}) : body_(std::move(body)) {}
  Result<std::string_view> body(size_t limit) override;
  bool onEventThread() const override { return false; }
  void runOnWorker() override {}
  HttpAnswerStream* beginStream(HttpAnswer&) override { return nullptr; }

 private:
  std::string body_;
};

// The standard reason phrase of a status ("Internal Server Error" for 500), empty when none.
std::string_view httpStatusText(int status);

// "%XX" escapes undone where they are well formed; others stay as written.
std::string decodeTargetPath(std::string_view rawPath);

}  // namespace quorvel
