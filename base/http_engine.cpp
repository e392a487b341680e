#include "base/http_engine.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/elastic_task_queue.h"
#include "base/executor.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }
int64_t ticksAfter(std::chrono::milliseconds d) {
  return (Clock::now() + d).time_since_epoch().count();
}

constexpr size_t kStreamBuffer = 256 * 1024;
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr std::string_view kConnectionEnded = "a conexão terminou antes do corpo";
// How long requests under way on workers may go on after a stop.
constexpr auto kStopGrace = std::chrono::seconds(30);
// A body up to this size, of a request bound for a worker, is read on the
// event thread first: the worker then finds it whole, with no turn back here.
constexpr size_t kReadAhead = 64 * 1024;

// One accepted connection, MHD's socket context.
struct Conn {
  int fd = -1;
  unsigned thread = 0;  // the event thread that serves it
  std::string remoteAddress;
  std::string rawTarget;  // the request line's target, kept by the URI callback
  // When the connection is closed unless a request head (or body) arrives;
  // 0 while a request is under way. The sweeper reads it from its thread.
  std::atomic<int64_t> deadline{0};
};

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The user owning the other end of a loopback TCP connection, asked of the
// kernel's socket table; nothing when it cannot tell.
std::optional<uid_t> peerUidBySockDiag(const sockaddr_in& local, const sockaddr_in& peer) {
  thread_local UniqueFd diag;
  if (!diag) diag = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its source is our remote end, its destination us.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    diag = UniqueFd();
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  int n = static_cast<int>(::recv(diag.get(), buf, sizeof buf, 0));
  if (n <= 0) {
    diag = UniqueFd();
    return std::nullopt;
  }
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->id.idiag_sport == peer.sin_port && found->id.idiag_src[0] == peer.sin_addr.s_addr)
      return found->idiag_uid;
  }
  return std::nullopt;
}

// The same from /proc/net/tcp, for kernels without the socket table query.
std::optional<uid_t> peerUidByProc(const sockaddr_in& local, const sockaddr_in& peer) {
  std::ifstream table("/proc/net/tcp");
  const std::string want = fmt::format("{:08X}:{:04X} {:08X}:{:04X}", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                                       local.sin_addr.s_addr, ntohs(local.sin_port));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "  sl  local rem st tx:rx tr:when retrnsmt uid ..."
    auto colon = line.find(':');
    if (colon == std::string::npos || line.compare(colon + 2, want.size(), want) != 0) continue;
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() > 7 && isDigits(fields[7])) return static_cast<uid_t>(std::stoul(std::string(fields[7])));
  }
  return std::nullopt;
}

bool peerIsOwnUser(const sockaddr_in& local, const sockaddr* address, socklen_t length) {
  if (!address || length < sizeof(sockaddr_in) || address->sa_family != AF_INET) return false;
  sockaddr_in peer{};
  std::memcpy(&peer, address, sizeof peer);
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return false;
  auto uid = peerUidBySockDiag(local, peer);
  if (!uid) uid = peerUidByProc(local, peer);
  return uid && *uid == ::getuid();
}

// Room for every connection the engine may hold, and some for the rest of the program.
void raiseOpenFileLimit(unsigned connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) * 2 + 1024);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Call;

}  // namespace

struct HttpEngine::State : std::enable_shared_from_this<HttpEngine::State> {
  HttpEngineOptions options;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::shared_ptr<ElasticTaskQueue> workers = std::make_shared<ElasticTaskQueue>();

  // The connections, for the sweeper and for making room.
  mutable std::mutex connMu;
  std::unordered_set<Conn*> conns;

  // Everything worker threads share with the event threads about a request:
  // readiness, the body, suspension. One lock: these paths are not the hot ones.
  std::mutex mu;
  std::unordered_set<Call*> suspended;
  std::atomic<bool> stopping{false};  // no new connections nor requests
  bool hardStopping = false;  // no request waits any more
  size_t workerCalls = 0;     // requests a worker answers, until they end
  std::condition_variable drained;

  std::mutex sweepMu;
  std::condition_variable sweepWake;
  bool sweepStop = false;
  std::thread sweeper;

  sockaddr_in local{};  // the listening address

  // Connections per event thread. All of them wait on the one listening
  // socket and the first one awake takes up to ten at once, so a burst of
  // new connections could pile onto one thread while others idle.
  std::unique_ptr<std::atomic<int>[]> perThread;
  std::atomic<unsigned> threadsSeen{0};
  unsigned thisThread();
  void yieldToIdlerThreads();

  void sweep();
  void makeRoom();
  size_t openConnections() const {
    std::lock_guard lock(connMu);
    return conns.size();
  }
  void stop();
  void finishStop();

  // Ends the stop and the workers when requests are under way, so that
  // stop() returns at once even when a handler calls it. Last: it
  // goes first, with its thread, when the engine goes.
  Executor stopper{"http-stop", 1};
};

namespace {
using State = HttpEngine::State;

struct Stream;

// One request from its head to its end. MHD holds it as the request's
// context; a worker running its handler holds it too.
struct Call : HttpChannel {
  // The engine outlives what MHD holds; a worker's task keeps it as well.
  State* engine = nullptr;
  std::shared_ptr<State> keepEngine;
  MHD_Connection* connection = nullptr;  // null once the request ended
  Conn* conn = nullptr;
  std::shared_ptr<Call> self;  // MHD's reference, dropped when the request ends

  HttpRequest request;
  HttpAnswer answer;
  int64_t contentLength = -1;  // -1: chunked
  bool hasBody = false;
  bool expectsContinue = false;

  // Event-thread side only.
  bool runningInline = false;
  bool moveToWorker = false;
  bool headDone = false;  // MHD went on past the head
  bool finalSeen = false;
  bool readingAhead = false;  // the body comes in before the worker starts
  bool discarding = false;
  size_t discarded = 0;

  // Under engine->mu.
  bool onWorker = false;
  bool answerReady = false;
  bool ended = false;
  bool abandoned = false;
  bool isSuspended = false;
  bool wantBody = false;
  bool bodyDone = false;
  bool bodyTooLarge = false;
  bool closeAfter = false;
  size_t bodyLimit = 0;
  std::string bodyData;
  std::optional<Result<std::string_view>> bodyResult;  // worker side: the answer of body()
  std::shared_ptr<Stream> stream;
  std::condition_variable changed;

  Result<std::string_view> body(size_t limit) override;
  bool onEventThread() const override { return runningInline; }
  bool aloneOnThread() const override {
    return runningInline && engine->perThread[engine->thisThread()].load() <= 1;
  }
  void runOnWorker() override {
    if (runningInline) moveToWorker = true;
  }
  HttpAnswerStream* beginStream(HttpAnswer& head) override;

  // Both under engine->mu. False when the engine no longer lets anything wait.
  bool suspendLocked();
  void resumeLocked();
};

// The body of a streamed answer between the handler's writes and MHD's reads.
struct Stream : HttpAnswerStream {
  // The request outlives every use: the writer's task holds it, and MHD reads
  // only while the request lasts.
  explicit Stream(Call* owner) : call(owner) {}
  bool write(std::string_view data) override;
  void fail() override;

  // Event thread, under the engine's lock.
  ssize_t read(char* buf, size_t max);
  void finish();

  Call* call;
  std::string buffer;
  bool finished = false;
  bool failed = false;
};

bool Call::suspendLocked() {
  if (engine->hardStopping) {
    abandoned = true;
    return false;
  }
  if (isSuspended || ended) return true;
  isSuspended = true;
  engine->suspended.insert(this);
  MHD_suspend_connection(connection);
  return true;
}

void Call::resumeLocked() {
  if (!isSuspended || ended) return;
  isSuspended = false;
  engine->suspended.erase(this);
  MHD_resume_connection(connection);
}

Result<std::string_view> Call::body(size_t limit) {
  if (runningInline) {
    if (!hasBody) return std::string_view();
    moveToWorker = true;
    return fail("o corpo é lido fora da linha de eventos");
  }
  std::unique_lock lock(engine->mu);
  if (bodyResult) {
    if (*bodyResult && (*bodyResult)->size() > limit) return fail(std::string(kBodyTooLarge));
    return *bodyResult;
  }
  if (!hasBody) return *(bodyResult = std::string_view());
  if (contentLength >= 0 && static_cast<uint64_t>(contentLength) > limit) {
    // Not read at all: the connection ends after the answer.
    bodyTooLarge = true;
    closeAfter = true;
    return *(bodyResult = fail(std::string(kBodyTooLarge)));
  }
  if (ended || abandoned) return fail(std::string(kConnectionEnded));
  if (bodyDone) return *(bodyResult = std::string_view(bodyData));
  wantBody = true;
  bodyLimit = limit;
  conn->deadline = ticksAfter(engine->options.bodyTimeout);
  resumeLocked();
  changed.wait(lock, [&] { return bodyDone || bodyTooLarge || ended; });
  if (bodyTooLarge) {
    closeAfter = true;
    return *(bodyResult = fail(std::string(kBodyTooLarge)));
  }
  if (!bodyDone) return *(bodyResult = fail(std::string(kConnectionEnded)));
  return *(bodyResult = std::string_view(bodyData));
}

HttpAnswerStream* Call::beginStream(HttpAnswer& head) {
  if (runningInline) return nullptr;
  std::lock_guard lock(engine->mu);
  if (stream) return stream.get();
  answer.status = head.status;
  answer.headers = head.headers;
  stream = std::make_shared<Stream>(this);
  answerReady = true;
  resumeLocked();
  return stream.get();
}

bool Stream::write(std::string_view data) {
  std::unique_lock lock(call->engine->mu);
  while (!data.empty()) {
    call->changed.wait(lock, [&] { return buffer.size() < kStreamBuffer || call->ended || call->abandoned; });
    if (call->ended || call->abandoned || failed) return false;
    const size_t n = std::min(data.size(), kStreamBuffer - buffer.size());
    buffer.append(data.data(), n);
    data.remove_prefix(n);
    call->resumeLocked();
  }
  return true;
}

void Stream::fail() {
  std::lock_guard lock(call->engine->mu);
  failed = true;
  call->resumeLocked();
}

void Stream::finish() {
  finished = true;
  call->resumeLocked();
}

ssize_t Stream::read(char* buf, size_t max) {
  if (call->abandoned || failed) {
    // MHD closes the socket only once its thread wakes again, which may be
    // at the idle sweep, seconds later: the client learns of the broken
    // answer now.
    if (failed && call->conn) ::shutdown(call->conn->fd, SHUT_RDWR);
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  if (!buffer.empty()) {
    const size_t n = std::min(max, buffer.size());
    std::memcpy(buf, buffer.data(), n);
    buffer.erase(0, n);
    call->changed.notify_all();
    return static_cast<ssize_t>(n);
  }
  if (finished) return MHD_CONTENT_READER_END_OF_STREAM;
  return call->suspendLocked() ? 0 : MHD_CONTENT_READER_END_WITH_ERROR;
}

ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  auto& stream = **static_cast<std::shared_ptr<Stream>*>(cls);
  std::lock_guard lock(stream.call->engine->mu);
  return stream.read(buf, max);
}

void freeStream(void* cls) { delete static_cast<std::shared_ptr<Stream>*>(cls); }

void freeString(void* cls) { delete static_cast<std::string*>(cls); }

bool hopByHopAnswerHeader(std::string_view name) {
  const std::string n = lowerASCII(name);
  return n == "content-length" || n == "transfer-encoding";
}

void freeShared(void* cls) { delete static_cast<std::shared_ptr<const void>*>(cls); }

bool statusHasNoBody(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Sent from where the bytes are: with the head in one write, as much of them
// as the socket takes.
MHD_Response* sharedResponse(const SharedBytes& shared) {
  if (shared.bytes.empty()) return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  return MHD_create_response_from_buffer_with_free_callback_cls(shared.bytes.size(),
                                                                const_cast<char*>(shared.bytes.data()), freeShared,
                                                                new std::shared_ptr<const void>(shared.owner));
}

// MHD's response for an answer, its body taken from it, without the headers.
MHD_Response* makeResponse(HttpAnswer& a, const std::shared_ptr<Stream>& stream) {
  if (statusHasNoBody(a.status)) return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (stream)
    return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readStream,
                                             new std::shared_ptr<Stream>(stream), freeStream);
  if (a.file()) {
    const uint64_t length = a.fileLength(), offset = a.fileOffset();
    return MHD_create_response_from_fd_at_offset64(length, a.takeFile().release(), offset);
  }
  if (!a.shared().bytes.empty()) return sharedResponse(a.shared());
  if (a.body.empty()) return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  // The text moves to MHD as it is, no copy.
  auto* text = new std::string(std::move(a.body));
  return MHD_create_response_from_buffer_with_free_callback_cls(text->size(), text->data(), freeString, text);
}

void addHeaders(MHD_Response* response, const HttpAnswer& a, const State& engine, bool closeAfter) {
  for (const auto& [name, value] : a.headers)
    if (!hopByHopAnswerHeader(name)) MHD_add_response_header(response, name.c_str(), value.c_str());
  for (const auto& [name, value] : engine.options.defaultHeaders)
    if (!a.headers.has(name)) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (closeAfter && !a.headers.has("Connection")) MHD_add_response_header(response, "Connection", "close");
}

// A kept answer as MHD's response, body and headers; the connection ends
// after it when asked to.
MHD_Response* makeKeptResponse(const HttpAnswer& kept, const State& engine, bool closeAfter) {
  MHD_Response* response = sharedResponse(statusHasNoBody(kept.status) ? SharedBytes() : kept.shared());
  if (response) addHeaders(response, kept, engine, closeAfter);
  return response;
}

// The answer as MHD's response; the connection ends after it when asked to.
MHD_Result queueAnswer(MHD_Connection* connection, Call& call) {
  HttpAnswer& a = call.answer;
  MHD_Response* response = nullptr;
  int status = a.status;
  if (HttpKeptAnswer* kept = call.stream ? nullptr : a.kept().get()) {
    status = kept->answer().status;
    if (!call.closeAfter) {
      // Built at its first send and queued again after: MHD counts the
      // connections sending it.
      const std::shared_ptr<void> built = kept->built([&]() -> std::shared_ptr<void> {
        MHD_Response* made = makeKeptResponse(kept->answer(), *call.engine, false);
        if (!made) return nullptr;
        return std::shared_ptr<MHD_Response>(made, MHD_destroy_response);
      });
      if (!built) return MHD_NO;
      return MHD_queue_response(connection, static_cast<unsigned>(status), static_cast<MHD_Response*>(built.get()));
    }
    response = makeKeptResponse(kept->answer(), *call.engine, true);
  } else {
    response = makeResponse(a, call.stream);
    if (response) addHeaders(response, a, *call.engine, call.closeAfter);
  }
  if (!response) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result refuse(MHD_Connection* connection, unsigned status, std::string_view text, const HttpHeaders& extra) {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  for (const auto& [name, value] : extra) MHD_add_response_header(response, name.c_str(), value.c_str());
  // Queued on the head, so the connection ends after it: nothing more on it is read.
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

void runHandler(const std::shared_ptr<Call>& call) {
  State& engine = *call->engine;
  try {
    engine.handler(call->request, call->answer, *call);
  } catch (const std::exception& e) {
    call->answer = HttpAnswer();
    call->answer.status = 500;
    call->answer.setContent(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
  }
}

void runOnWorker(const std::shared_ptr<Call>& call) {
  runHandler(call);
  std::lock_guard lock(call->engine->mu);
  if (call->stream) {
    call->stream->finish();
  } else {
    call->answerReady = true;
    call->resumeLocked();
  }
}

// The head is in and the answer is ready: whether it goes out now (the
// connection then ends, the body unread) or after the body, read and dropped.
MHD_Result answerAfterHead(MHD_Connection* connection, Call& call) {
  call.moveToWorker = false;
  if (!call.hasBody) {
    call.headDone = true;
    return MHD_YES;
  }
  const bool drainable = !call.closeAfter && !call.expectsContinue && call.contentLength >= 0 &&
                         static_cast<size_t>(call.contentLength) <= call.engine->options.discardLimit;
  if (drainable) {
    call.discarding = true;
    call.headDone = true;
    // Dropped bytes are owed in time as much as read ones.
    call.conn->deadline = ticksAfter(call.engine->options.bodyTimeout);
    return MHD_YES;
  }
  call.closeAfter = true;
  return queueAnswer(connection, call);
}

struct HeadScan {
  HttpHeaders* headers;
  size_t lines = 0;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  auto* scan = static_cast<HeadScan*>(cls);
  ++scan->lines;
  scan->headers->add(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

// The framing of the body, told by one Content-Length or by chunks and never
// both: a request that could be read two ways is refused, since the rest of
// it might otherwise be taken for another request.
bool framingIsSound(Call& call) {
  const HttpHeaders& h = call.request.headers;
  const size_t lengths = h.count("Content-Length"), codings = h.count("Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths && codings)) return false;
  if (lengths) {
    const std::string_view v = trimSpace(h.get("Content-Length"));
    if (!isDigits(v) || v.size() > 15) return false;
    call.contentLength = std::stoll(std::string(v));
    call.hasBody = call.contentLength > 0;
  } else if (codings) {
    if (call.request.http10 || lowerASCII(trimSpace(h.get("Transfer-Encoding"))) != "chunked") return false;
    call.contentLength = -1;
    call.hasBody = true;
  }
  call.expectsContinue = h.has("Expect");
  return true;
}

// The handler runs again from its start on a worker; the connection waits.
MHD_Result handToWorker(State& engine, Call& call) {
  {
    std::lock_guard lock(engine.mu);
    if (!call.suspendLocked()) return MHD_NO;
    call.onWorker = true;
    call.keepEngine = engine.shared_from_this();
    ++engine.workerCalls;
  }
  // Handed on after the lock is let go: the worker's first step takes it.
  engine.workers->enqueue([keep = call.self] { runOnWorker(keep); });
  return MHD_YES;
}

MHD_Result onHead(State& engine, MHD_Connection* connection, const char* method, const char* version,
                  void** context) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  Conn* conn = info ? static_cast<Conn*>(info->socket_context) : nullptr;
  if (!conn) return MHD_NO;
  if (engine.stopping) return MHD_NO;
  conn->deadline = 0;

  auto call = std::make_shared<Call>();
  call->engine = &engine;
  call->connection = connection;
  call->conn = conn;
  HeadScan scan{&call->request.headers};
  call->request.headers.reserve(16);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collectHeader, &scan);
  const MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (scan.lines + 1 > engine.options.headLines || (size && size->header_size > engine.options.headBytes))
    return refuse(connection, 431, "431 Request Header Fields Too Large\n", engine.options.defaultHeaders);

  HttpRequest& r = call->request;
  r.method = method;
  r.target = conn->rawTarget;
  r.path = decodeTargetPath(r.rawPath());
  r.remoteAddress = conn->remoteAddress;
  r.http10 = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
  if (!framingIsSound(*call)) return refuse(connection, 400, "400 Bad Request\n", engine.options.defaultHeaders);

  call->self = call;
  *context = call.get();
  call->runningInline = true;
  runHandler(call);
  call->runningInline = false;
  if (!call->moveToWorker) return answerAfterHead(connection, *call);

  call->answer = HttpAnswer();
  if (call->hasBody && call->contentLength >= 0 && !call->expectsContinue &&
      static_cast<size_t>(call->contentLength) <= kReadAhead) {
    call->readingAhead = true;
    call->wantBody = true;
    call->bodyLimit = static_cast<size_t>(call->contentLength);
    call->headDone = true;
    conn->deadline = ticksAfter(engine.options.bodyTimeout);
    return MHD_YES;
  }
  return handToWorker(engine, *call);
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                     const char* upload, size_t* uploadSize, void** context) {
  State& engine = *static_cast<State*>(cls);
  if (!*context) return onHead(engine, connection, method, version, context);
  Call& call = *static_cast<Call*>(*context);

  if (!call.headDone) {
    // Back from a worker, still on the head.
    std::unique_lock lock(engine.mu);
    if (call.abandoned) return MHD_NO;
    if (call.answerReady) {
      lock.unlock();
      return answerAfterHead(connection, call);
    }
    if (call.wantBody) {
      call.headDone = true;
      return MHD_YES;
    }
    return call.suspendLocked() ? MHD_YES : MHD_NO;
  }

  if (*uploadSize > 0) {
    const size_t n = *uploadSize;
    *uploadSize = 0;
    if (call.discarding) {
      call.discarded += n;
      // Too much to drop; without the whole body read, no answer can follow.
      return call.discarded > engine.options.discardLimit ? MHD_NO : MHD_YES;
    }
    std::lock_guard lock(engine.mu);
    if (call.bodyTooLarge) {
      call.discarded += n;
      return call.discarded > engine.options.discardLimit ? MHD_NO : MHD_YES;
    }
    if (call.bodyData.size() + n > call.bodyLimit) {
      call.bodyTooLarge = true;
      call.changed.notify_all();
      return MHD_YES;
    }
    call.bodyData.append(upload, n);
    return MHD_YES;
  }

  {
    // A request answered where it came in is this thread's alone.
    std::unique_lock lock(engine.mu, std::defer_lock);
    if (call.onWorker) lock.lock();
    if (!call.finalSeen) {
      call.finalSeen = true;
      call.conn->deadline = 0;
      if (call.wantBody && !call.bodyTooLarge) {
        call.bodyDone = true;
        call.changed.notify_all();
      }
    }
    if (call.abandoned) return MHD_NO;
    if (call.onWorker && !call.answerReady) return call.suspendLocked() ? MHD_YES : MHD_NO;
  }
  if (call.readingAhead) {
    call.readingAhead = false;
    return handToWorker(engine, call);
  }
  // Ready answers change no more; a stream's buffer has its own lock.
  return queueAnswer(connection, call);
}

void onRequestEnded(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
  State& engine = *static_cast<State*>(cls);
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
    if (auto* conn = static_cast<Conn*>(info->socket_context)) conn->deadline = ticksAfter(engine.options.idleTimeout);
  auto* call = static_cast<Call*>(*context);
  if (!call) return;
  *context = nullptr;
  std::shared_ptr<Call> keep;
  {
    std::unique_lock lock(engine.mu, std::defer_lock);
    if (call->onWorker) lock.lock();
    call->ended = true;
    call->connection = nullptr;
    if (call->isSuspended) engine.suspended.erase(call);
    call->isSuspended = false;
    call->changed.notify_all();
    if (call->onWorker && --engine.workerCalls == 0) engine.drained.notify_all();
    keep = std::move(call->self);
  }
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
  State& engine = *static_cast<State*>(cls);
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
    if (auto* conn = static_cast<Conn*>(info->socket_context)) {
      conn->rawTarget = uri;
      conn->deadline = ticksAfter(engine.options.headTimeout);
    }
  return nullptr;
}

// Before MHD takes a connection: none while stopping, none from another
// user's process, and room made near the cap.
MHD_Result allowConnection(void* cls, const sockaddr* address, socklen_t length) {
  State& engine = *static_cast<State*>(cls);
  if (engine.stopping) return MHD_NO;
  if (engine.options.ownUserOnly && !peerIsOwnUser(engine.local, address, length)) return MHD_NO;
  engine.makeRoom();
  engine.yieldToIdlerThreads();
  return MHD_YES;
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  State& engine = *static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    *socketContext = conn;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
      conn->fd = info->connect_fd;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      char text[INET6_ADDRSTRLEN] = "";
      if (info->client_addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
      conn->remoteAddress = text;
    }
    conn->deadline = ticksAfter(engine.options.headTimeout);
    conn->thread = engine.thisThread();
    ++engine.perThread[conn->thread];
    std::lock_guard lock(engine.connMu);
    engine.conns.insert(conn);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* conn = static_cast<Conn*>(*socketContext);
    if (!conn) return;
    {
      std::lock_guard lock(engine.connMu);
      engine.conns.erase(conn);
    }
    --engine.perThread[conn->thread];
    *socketContext = nullptr;
    delete conn;
  }
}

}  // namespace

// Ends, from outside MHD, the connections whose time ran out. The socket is
// shut down under connMu, which MHD's close notice takes before the socket
// is closed, so the number cannot belong to another connection yet.
void HttpEngine::State::sweep() {
  std::unique_lock wait(sweepMu);
  while (!sweepStop) {
    sweepWake.wait_for(wait, kSweepEvery);
    const int64_t now = nowTicks();
    std::lock_guard lock(connMu);
    for (Conn* c : conns) {
      const int64_t d = c->deadline.load();
      if (d != 0 && d < now) {
        c->deadline = 0;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
}

unsigned HttpEngine::State::thisThread() {
  thread_local const State* owner = nullptr;
  thread_local unsigned index = 0;
  if (owner != this) {
    owner = this;
    index = std::min(threadsSeen++, options.threads - 1);
  }
  return index;
}

// A thread ahead of the least busy one by more than a connection pauses a
// moment after taking this one, so that the others, woken by the same
// burst, take the rest of it.
void HttpEngine::State::yieldToIdlerThreads() {
  if (options.threads < 2) return;
  const int mine = perThread[thisThread()].load();
  int fewest = mine;
  for (unsigned i = 0; i < options.threads; ++i) fewest = std::min(fewest, perThread[i].load());
  if (mine > fewest + 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Near the cap: the connections longest without a request make way.
void HttpEngine::State::makeRoom() {
  std::lock_guard lock(connMu);
  const size_t keep = options.maxConnections - options.spareConnections;
  if (conns.size() < keep) return;
  std::vector<std::pair<int64_t, Conn*>> waiting;
  for (Conn* c : conns)
    if (int64_t d = c->deadline.load(); d != 0) waiting.emplace_back(d, c);
  const size_t excess = std::min(waiting.size(), conns.size() - keep + options.spareConnections / 4);
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess), waiting.end());
  for (size_t i = 0; i < excess; ++i) {
    waiting[i].second->deadline = 0;
    ::shutdown(waiting[i].second->fd, SHUT_RDWR);
  }
}

// Idle connections end at once. With no request under way on a worker MHD
// stops here and the port is free on return; else those requests get their
// answers first, for a while, and new ones are turned away meanwhile.
void HttpEngine::State::stop() {
  bool drainedNow = false;
  {
    std::lock_guard lock(mu);
    if (!daemon || stopping) return;
    stopping = true;
    drainedNow = workerCalls == 0;
  }
  {
    std::lock_guard lock(connMu);
    for (Conn* c : conns)
      if (c->deadline.load() != 0) {
        c->deadline = 0;
        ::shutdown(c->fd, SHUT_RDWR);
      }
  }
  if (drainedNow) {
    finishStop();
    // The workers go now too, idle but for a task's last step: a process that
    // ends once its server has gone must not find them, or the stopper's
    // thread, still letting go of what the handler held.
    workers->shutdown();
    return;
  }
  stopper.post([self = shared_from_this()] {
    self->finishStop();
    // A handler may still be at work for a request that has ended.
    self->workers->shutdown();
  });
}

void HttpEngine::State::finishStop() {
  {
    std::unique_lock lock(mu);
    drained.wait_for(lock, kStopGrace, [&] { return workerCalls == 0; });
    // Suspended connections must be back in MHD's hands before it stops.
    hardStopping = true;
    for (Call* call : suspended) {
      call->abandoned = true;
      call->isSuspended = false;
      MHD_resume_connection(call->connection);
      call->changed.notify_all();
    }
    suspended.clear();
  }
  MHD_stop_daemon(daemon);
  {
    std::lock_guard lock(sweepMu);
    sweepStop = true;
  }
  sweepWake.notify_all();
  if (sweeper.joinable()) sweeper.join();
}

Result<std::unique_ptr<HttpEngine>> HttpEngine::start(UniqueFd listener, HttpEngineOptions options, Handler handler) {
  if (!listener) return fail("http: no listening socket");
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  HttpEngineOptions& o = state->options;
  if (o.threads == 0) o.threads = defaultEventThreads();
  o.spareConnections = std::min(o.spareConnections, o.maxConnections / 2);
  raiseOpenFileLimit(o.maxConnections);
  state->perThread = std::make_unique<std::atomic<int>[]>(o.threads);
  state->port = boundPort(listener.get());

  // The connection's memory: the head and the answer's head. MHD clears all
  // of it for every request, so it is no bigger than a head needs.
  const size_t pool = std::max<size_t>(16 * 1024, o.headBytes + 4096);
  const auto stallSeconds = static_cast<unsigned>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(o.stallTimeout).count()));
  std::vector<MHD_OptionItem> items{
      {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(pool), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(o.maxConnections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(stallSeconds), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onRequestEnded), state.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), state.get()},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), state.get()},
  };
  if (o.threads > 1) items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(o.threads), nullptr});
  items.push_back({MHD_OPTION_END, 0, nullptr});
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
  socklen_t localLength = sizeof state->local;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&state->local), &localLength);
  state->daemon = MHD_start_daemon(flags, 0, &allowConnection, state.get(), &onRequest, state.get(),
                                   MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!state->daemon) return fail("http: o servidor não pôde começar a servir");
  listener.release();  // MHD's now
  state->sweeper = std::thread([raw = state.get()] { raw->sweep(); });
  return std::unique_ptr<HttpEngine>(new HttpEngine(std::move(state)));
}

HttpEngine::~HttpEngine() { stop(); }

void HttpEngine::stop() { state_->stop(); }

int HttpEngine::port() const { return state_->port; }

size_t HttpEngine::openConnections() const { return state_->openConnections(); }

unsigned defaultEventThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1u, 4u);
}

Result<UniqueFd> listenLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError(errno));
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(systemError(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(systemError(errno));
  return fd;
}

int boundPort(int socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace quorvel
