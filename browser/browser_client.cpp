/*
 * Sends commands to the internal browser's own process over HTTP, starting that process when none
 * answers. Commands go through sendRemoteCommand, which first has ensureRemoteSession find or
 * create a working launch-state record, then posts the encoded request and decodes the reply. The
 * client learns of a started process through the launch-state file: it is read again at each look,
 * and a record counts only once a status probe succeeds. A lock file, where it can be taken, keeps
 * two starters from launching at once.
 */
#include "browser/browser_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/http_client.h"
#include "base/http_message.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/url.h"
#include "browser/launch_state.h"
#include "core/launch/launch_args.h"
#include "platform/port_owner.h"
#include "platform/process.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Added to the command's own time limit, so that a reply the browser sends just as that limit ends
// can still arrive: a 20 s command gets 25 s on the connection.
constexpr auto kReplyGrace = 5s;
constexpr auto kFixedCommandLimit = 20s;
// How long a process whose connection broke gets to be seen gone.
constexpr auto kEndedGrace = 2s;
constexpr std::size_t kRefusalBodyLimit = 8192;
// A reply carries captured pages whole; past this it is no reply of ours.
constexpr std::size_t kReplyBodyLimit = std::size_t{1} << 30;

std::string commandURL(std::string_view controlURL) {
  // All final slashes go, so the path is joined with exactly one.
  std::string_view base = trimSpace(controlURL);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/command";
}

Result<HttpResponse> postCommand(const InternalBrowserLaunchState& record, const std::string& body,
                                 milliseconds limit, std::size_t bodyLimit) {
  HttpClient http(limit);
  // The token goes to this address only, never to one it points to.
  http.setFollowRedirects(false);
  return http.post(commandURL(record.controlURL), body,
                   {{"Content-Type", "application/json"}, {"X-Quorvel-Token", std::string(trimSpace(record.token))}},
                   bodyLimit);
}

// The exclusive lock a starter holds from its last look at the launch-state
// file until the process it started answers (or the wait ends). It is not the
// launch-state file's own lock, which the started process needs to write it.
class LaunchLock {
 public:
  LaunchLock() {
    const auto path = productSysDir() / "internal-browser-launch.lock";
    // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
    // for as long as that program lives. The file is left in place after use: if it were deleted,
    // two starters could lock two different files of the same name.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~LaunchLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;

  // Without a lock file to take, starting goes on unserialised rather than not at all.
  bool tryTake() {
    if (fd_ < 0) return true;
    // Returns at once. Another holder or an interrupting signal means try again later; any other
    // error, such as a file system without locks, counts as taken and does not stop the start.
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  int fd_ = -1;
};

// A browser process listens on the loopback interface only; a record naming
// any other place would hand it the token and the page's scripts.
bool loopbackControlURL(std::string_view controlURL) {
  auto url = parseUrl(trimSpace(controlURL));
  // User information is refused because it can make an address look local while its host is
  // another. The whole parsed host is compared in lower case, so LOCALHOST passes and a longer
  // name beginning with localhost does not.
  if (!url || url->scheme != "http" || url->userinfo) return false;
  const std::string host = lowerASCII(url->hostname());
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<InternalBrowserLaunchState> liveRecord(milliseconds probeLimit) {
  // An unreadable file, no record and a record that does not answer all give none; a caller that
  // must tell them apart reads the file itself.
  auto read = readInternalBrowserLaunchState();
  if (read && *read && probeInternalBrowserLaunchState(*read, probeLimit)) return **read;
  return std::nullopt;
}

InternalBrowserRemoteRequest windowCommand(std::string action, const InternalBrowserWindowOptions& w, std::string url,
                                           milliseconds timeout, milliseconds settle) {
  InternalBrowserRemoteRequest r;
  r.action = std::move(action);
  r.url = std::move(url);
  r.timeoutMs = timeout.count();
  r.waitMs = settle.count();
  r.windowState = w.windowState;
  r.x = w.x, r.y = w.y, r.width = w.width, r.height = w.height;
  // The flags travel with the values so that a given 0 can be told from a value left unset.
  r.hasX = w.hasX, r.hasY = w.hasY, r.hasWidth = w.hasWidth, r.hasHeight = w.hasHeight;
  return r;
}

InternalBrowserRemoteRequest timedCommand(std::string action, milliseconds timeout, std::optional<milliseconds> settle) {
  InternalBrowserRemoteRequest r;
  r.action = std::move(action);
  r.timeoutMs = timeout.count();
  if (settle) r.waitMs = settle->count();
  return r;
}

// The member pointer picks the part, so one function serves execute, capture and
// exportCalibration. A successful reply that lacks its part is an error, which is what makes the
// final dereference valid.
template <class T>
Result<T> required(Result<InternalBrowserRemoteResponse> reply, std::optional<T> InternalBrowserRemoteResponse::*part) {
  if (!reply) return fail(reply.error());
  auto& value = (*reply).*part;
  if (!value) return fail(std::string(kBrowserInvalidReply));
  return std::move(*value);
}

Result<InternalBrowserStatus> statusOf(Result<InternalBrowserRemoteResponse> reply) {
  if (!reply) return fail(reply.error());
  return std::move(reply->status);
}

}  // namespace

bool probeInternalBrowserLaunchState(const std::optional<InternalBrowserLaunchState>& record, milliseconds limit) {
  // Incomplete and non-local records fail before any connection is made, so no token is sent for
  // them.
  if (!record || trimSpace(record->controlURL).empty() || trimSpace(record->token).empty()) return false;
  if (!loopbackControlURL(record->controlURL)) return false;
  InternalBrowserRemoteRequest status;
  status.action = "status";
  // The body is never read: a zero limit ends the transfer at its first byte.
  auto answer = postCommand(*record, encodeRemoteRequest(status), limit, 0);
  return answer && answer->status == 200;
}

Status launchInternalBrowserWindow(ProcessLauncher& launcher,
                                   const std::function<Result<std::filesystem::path>()>& executable,
                                   std::string_view url) {
  auto exe = executable ? executable() : currentExecutablePath();
  if (!exe) return fail(exe.error());
  std::vector<std::string> args{std::string(kOptOpenInternalBrowser)};
  if (!trimSpace(url).empty()) args.push_back(encodeLaunchValue(url));
  return launcher.startDetached(DetachedRun{.exe = *exe, .args = std::move(args), .workdir = exe->parent_path()});
}

InternalBrowserClient::InternalBrowserClient(BrowserClientDeps deps) : deps_(std::move(deps)) {}

Result<InternalBrowserLaunchState> InternalBrowserClient::ensureRemoteSession(std::string_view freshURL,
                                                                              milliseconds waitLimit) const {
  // With a window already answering, neither the lock nor freshURL is used.
  if (auto live = liveRecord(deps_.probeLimit)) return *live;

  // Another command may be starting one already: wait for its process or for the lock.
  LaunchLock lock;
  // The lock wait and the later start wait each get the full limit: with 10 s, a lock taken after
  // 9 s still leaves 10 s for the start.
  const auto lockDeadline = Clock::now() + waitLimit;
  while (!lock.tryTake()) {
    if (Clock::now() >= lockDeadline) return fail(std::string(kBrowserStartTimedOut), ErrorKind::Timeout);
    std::this_thread::sleep_for(deps_.pollInterval);
    // The holder's process may answer before the holder lets go of the lock; there is then nothing
    // left to wait for.
    if (auto live = liveRecord(deps_.probeLimit)) return *live;
  }

  // Looked at again under the lock, since another starter may have finished between the last probe
  // and taking it. Skipping this could launch a second window.
  auto read = readInternalBrowserLaunchState();
  if (read && *read) {
    if (probeInternalBrowserLaunchState(*read, deps_.probeLimit)) return **read;
    // Removed only while it still names the process that did not answer.
    (void)clearInternalBrowserLaunchState((*read)->pid);
  }
  if (!deps_.launch) return fail(std::string(kBrowserClientNoApp));
  if (auto started = deps_.launch(freshURL); !started) return fail(started.error());

  // Look, then test the deadline, then sleep: at least one look is made, and one follows the last
  // sleep. The lock is held throughout and released on return.
  const auto deadline = Clock::now() + waitLimit;
  while (true) {
    if (auto live = liveRecord(deps_.probeLimit)) return *live;
    if (Clock::now() >= deadline) return fail(std::string(kBrowserStartTimedOut), ErrorKind::Timeout);
    std::this_thread::sleep_for(deps_.pollInterval);
  }
}

Result<InternalBrowserRemoteResponse> InternalBrowserClient::sendRemoteCommand(
    std::string_view freshURL, milliseconds timeLimit, const InternalBrowserRemoteRequest& command) const {
  // freshURL matters only if a process has to be started; a running one gets its address from the
  // command alone.
  auto record = ensureRemoteSession(freshURL, deps_.startWait);
  if (!record) return fail(record.error());
  auto answer = postCommand(*record, encodeRemoteRequest(command), timeLimit + kReplyGrace, kReplyBodyLimit);
  if (!answer) {
    // A window killed mid-command only drops the connection; what the
    // caller hears is that the window ended, not the transport's words.
    std::function<bool(std::int64_t, milliseconds)> ends = deps_.processEnds;
    if (!ends)
      ends = [](std::int64_t pid, milliseconds within) {
        return processEndsWithin(static_cast<int>(pid), static_cast<int>(within.count()));
      };
    // A record without a process id skips this check, which may wait up to 2 s. If the process
    // lives on, the transport error is returned instead.
    if (record->pid > 0 && ends(record->pid, kEndedGrace))
      return fail(std::string(kBrowserEndedDuringCommand), ErrorKind::Closed);
    return fail(answer.error());
  }
  if (answer->status == 200) {
    auto reply = decodeRemoteResponse(answer->body);
    if (!reply) return fail(reply.error());
    // Status 200 only means the command was answered; its own failure is in ok and error.
    if (!reply->ok) return fail(std::string(trimSpace(reply->error)));
    return reply;
  }
  // Cut to 8192 bytes before trimming. A blank body gives the status instead, such as 404 Not
  // Found.
  std::string text(trimSpace(std::string_view(answer->body).substr(0, kRefusalBodyLimit)));
  if (text.empty()) {
    text = std::to_string(answer->status);
    if (auto reason = httpStatusText(static_cast<int>(answer->status)); !reason.empty()) text += " " + std::string(reason);
  }
  return fail(std::move(text));
}

Result<InternalBrowserStatus> InternalBrowserClient::open(const InternalBrowserWindowOptions& window,
                                                          milliseconds timeout, milliseconds settle) const {
  return statusOf(sendRemoteCommand(window.url, timeout, windowCommand("open", window, window.url, timeout, settle)));
}

Result<InternalBrowserStatus> InternalBrowserClient::navigate(const InternalBrowserWindowOptions& window,
                                                              milliseconds timeout, milliseconds settle) const {
  const std::string url(trimSpace(window.url));
  // Refused before ensureRemoteSession runs, so a blank address does not start a window.
  if (url.empty()) return fail(std::string(kBrowserNavigateNeedsURL));
  return statusOf(sendRemoteCommand(url, timeout, windowCommand("navigate", window, url, timeout, settle)));
}

Result<InternalBrowserStatus> InternalBrowserClient::reload(milliseconds timeout, milliseconds settle) const {
  // The empty first argument means that a window started for this command is given no address.
  return statusOf(sendRemoteCommand("", timeout, timedCommand("reload", timeout, settle)));
}

Result<InternalBrowserStatus> InternalBrowserClient::goBack(milliseconds timeout, milliseconds settle) const {
  return statusOf(sendRemoteCommand("", timeout, timedCommand("back", timeout, settle)));
}

Result<InternalBrowserStatus> InternalBrowserClient::goForward(milliseconds timeout, milliseconds settle) const {
  return statusOf(sendRemoteCommand("", timeout, timedCommand("forward", timeout, settle)));
}

Result<InternalBrowserScriptResult> InternalBrowserClient::execute(std::string_view script, milliseconds timeout,
                                                                   milliseconds settle) const {
  auto command = timedCommand("execute", timeout, settle);
  command.script = std::string(script);
  return required(sendRemoteCommand("", timeout, command), &InternalBrowserRemoteResponse::execution);
}

Result<InternalBrowserCaptureResult> InternalBrowserClient::capture(milliseconds timeout, milliseconds settle) const {
  return required(sendRemoteCommand("", timeout, timedCommand("capture", timeout, settle)),
                  &InternalBrowserRemoteResponse::capture);
}

Result<InternalBrowserCalibrationResult> InternalBrowserClient::exportCalibration(milliseconds timeout,
                                                                                  milliseconds settle) const {
  return required(sendRemoteCommand("", timeout, timedCommand("calibration", timeout, settle)),
                  &InternalBrowserRemoteResponse::calibration);
}

Status InternalBrowserClient::close() const {
  // The fixed 20 s is both sent to the browser and, with the grace added, used for the connection.
  // The reply's contents are dropped; just success or failure is returned.
  auto reply = sendRemoteCommand("", kFixedCommandLimit, timedCommand("close", kFixedCommandLimit, std::nullopt));
  if (!reply) return fail(reply.error());
  return ok();
}

Result<InternalBrowserStatus> InternalBrowserClient::status() const {
  return statusOf(sendRemoteCommand("", kFixedCommandLimit, timedCommand("status", kFixedCommandLimit, std::nullopt)));
}

}  // namespace quorvel
