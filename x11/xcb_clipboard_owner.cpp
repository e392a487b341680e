/*
 * Puts content on the X clipboard by handing it to a detached process, since an X selection lasts
 * only as long as the client that answers for it. The parent side makes a socket pair, launches
 * the executable with one end and sends the encoded forms, then half-closes its end and waits for
 * an answer. The owner side reads to the end of input, decodes, connects to the display and takes
 * the selection before it answers "ok" and closes its end. After that it serves requests from
 * memory and has no tie to the parent.
 */
#include "x11/xcb_clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "platform/process.h"

namespace quorvel {
namespace {

// What the owner takes from its parent at most: a paste's text or file list.
constexpr size_t kOffersLimit = 8u << 20;

// xcb allocates replies and events with malloc, so they must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The 0 asks the server to create the atom if it does not exist. Each call waits for a full round
// trip, and a lost connection gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = readSome(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return fail(systemError(errno).wrap("read"));
    out.append(buf, static_cast<size_t>(n));
    // The limit covers the encoded stream, names and sizes included. It is tested after appending,
    // so the buffer can pass 8388608 bytes by at most one read of 65536 before it is refused.
    if (out.size() > kOffersLimit) return fail("conteúdo grande demais para a área de transferência");
  }
}

struct Offered {
  xcb_atom_t target;
  xcb_atom_t type;  // what the property says it holds (TEXT is answered as UTF8_STRING)
  std::string data;
};

// Borrows the connection, which must outlive it. take() has to succeed before serve(), because it
// sets the window and the time that the answers depend on.
class Owner {
 public:
  Owner(xcb_connection_t* c, std::vector<Offered> offers) : c_(c), offers_(std::move(offers)) {
    // A selection belongs to the whole display, so the first screen will do for the window that
    // holds it.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    clipboard_ = atom(c_, "CLIPBOARD");
    targets_ = atom(c_, "TARGETS");
    timestamp_ = atom(c_, "TIMESTAMP");
    // The largest property one request carries, less the request's own header.
    maxData_ = static_cast<size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
  }

  Status take() {
    window_ = xcb_generate_id(c_);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped; it only identifies the owner. Its event mask is set at creation,
    // so the property change that follows is sure to be reported.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // A selection is taken at a server time, never CurrentTime: an empty
    // append to our own property brings one back.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    // xcb_wait_for_event does not send buffered requests; without the flush the loop would wait
    // for an event the server was never asked to produce.
    xcb_flush(c_);
    while (auto* e = xcb_wait_for_event(c_)) {
      XcbReply<xcb_generic_event_t> event(e);
      // The mask drops the bit that marks events sent by another client, leaving the plain event
      // type.
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        time_ = reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
        break;
      }
    }
    if (xcb_connection_has_error(c_)) return fail("a conexão com o servidor X terminou", ErrorKind::Closed);
    xcb_set_selection_owner(c_, window_, clipboard_, time_);
    // The server ignores a request with an outdated time without an error, so asking who the owner
    // is now is the way to learn whether it worked.
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!owner || owner->owner != window_) return fail("outro programa ficou com a área de transferência");
    return ok();
  }

  // Until another program owns the selection or the display ends.
  void serve() {
    // A null event means that the connection has ended.
    while (auto* e = xcb_wait_for_event(c_)) {
      XcbReply<xcb_generic_event_t> event(e);
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_CLEAR:
          return;
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
          break;
        default:
          break;
      }
    }
  }

 private:
  // Sends one notification per request, refusals included, with no property named: a requestor
  // left without an answer would wait for its own timeout.
  void answer(const xcb_selection_request_event_t& req) {
    // Old clients name no property: the target's name serves as one.
    xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    // fill comes last in the condition, so nothing is written to the requestor's window unless the
    // selection and the time fit. Its property change goes out before the notification, so the
    // data is in place when the requestor hears of it.
    if (req.selection != clipboard_ || (req.time != XCB_CURRENT_TIME && req.time < time_) || !fill(req, property))
      property = XCB_ATOM_NONE;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = property;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
  }

  bool fill(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    if (req.target == targets_) {
      // The list names what can be asked for, the two built-in targets included: three text forms
      // make five atoms.
      std::vector<xcb_atom_t> list{targets_, timestamp_};
      for (const auto& o : offers_) list.push_back(o.target);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      return true;
    }
    if (req.target == timestamp_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time_);
      return true;
    }
    for (const auto& o : offers_) {
      if (o.target != req.target) continue;
      // Bigger than one request: refused rather than sent in pieces.
      if (o.data.size() > maxData_) return false;
      // The target says what was asked for and the type what the bytes are, so a request for TEXT
      // gets a property marked UTF8_STRING. With format 8 the count is in bytes.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, o.type, 8,
                          static_cast<uint32_t>(o.data.size()), o.data.data());
      return true;
    }
    return false;
  }

  xcb_connection_t* c_;
  std::vector<Offered> offers_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, timestamp_ = XCB_ATOM_NONE;
  // Set by take(); it is both the answer to TIMESTAMP and the earliest request time accepted.
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
  size_t maxData_ = 0;
};

// Sends the forms, then reads the owner's answer until it closes its end.
Result<std::string> exchange(int fd, std::string_view out, std::chrono::steady_clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string in;
  bool writing = true;
  for (;;) {
    // Closing just the writing half gives the owner its end of input, without which readAll would
    // never return, and keeps the other half open for the answer.
    if (writing && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    // Rounded up, so that a remainder of 0.3 ms waits 1 ms instead of polling with zero in a tight
    // loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail("o dono da área de transferência não respondeu a tempo", ErrorKind::Timeout);
    // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable and
    // poll would return at once. Reading is watched from the start because the owner may refuse
    // before it has read everything.
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return fail(systemError(errno).wrap("poll"));
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail("o dono da área de transferência terminou");
      if (n > 0) out.remove_prefix(static_cast<size_t>(n));
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // The end of the stream, not the text "ok", completes the answer, so the owner must close
      // its end promptly.
      if (n == 0) return in;
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      // A broken connection yields what has arrived so far; the caller takes anything but "ok" as
      // a failure.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return in;
    }
  }
}

Status own(int fd) {
  auto bytes = readAll(fd);
  if (!bytes) return fail(bytes.error());
  auto offers = decodeClipboardOffers(*bytes);
  if (!offers) return fail(offers.error());
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // Wrapped before the error check because xcb_connect returns a connection object even on
  // failure, and that too must be passed to xcb_disconnect.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return fail("não foi possível abrir a tela X", ErrorKind::NotFound);
  xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  std::vector<Offered> offered;
  for (auto& o : *offers) {
    xcb_atom_t target = atom(c, o.target);
    offered.push_back({target, o.target == "TEXT" ? utf8 : target, std::move(o.data)});
  }
  Owner owner(c, std::move(offered));
  // The answer must follow take(), since the parent reports success on it. Closing the descriptor
  // then ends the parent's read; left open through serve(), it would hold the parent until its
  // deadline.
  if (auto s = owner.take(); !s) return s;
  (void)writeAll(fd, "ok");
  ::close(fd);
  owner.serve();
  return ok();
}

}  // namespace

std::string encodeClipboardOffers(const std::vector<ClipboardOffer>& offers) {
  std::string out;
  // Sizes count bytes, so TEXT with "olá" in UTF-8 becomes "TEXT", "4" and the four bytes. The
  // data may hold line feeds because its length is known; a target name may not.
  for (const auto& o : offers) out += o.target + '\n' + std::to_string(o.data.size()) + '\n' + o.data;
  return out;
}

Result<std::vector<ClipboardOffer>> decodeClipboardOffers(std::string_view bytes) {
  std::vector<ClipboardOffer> out;
  const auto bad = [] { return fail("conteúdo da área de transferência malformado", ErrorKind::Invalid); };
  while (!bytes.empty()) {
    auto nameEnd = bytes.find('\n');
    if (nameEnd == std::string_view::npos || nameEnd == 0) return bad();
    auto sizeEnd = bytes.find('\n', nameEnd + 1);
    if (sizeEnd == std::string_view::npos) return bad();
    size_t size = 0;
    auto digits = bytes.substr(nameEnd + 1, sizeEnd - nameEnd - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // The whole field must be a number: "12x", "-1" and a value too large for size_t are all
    // refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return bad();
    // Compared by subtraction, which cannot wrap because sizeEnd lies inside the text, whereas
    // adding a huge size to the offset could. For the 11 bytes of TEXT with "olá", sizeEnd is 6
    // and 11 - 6 - 1 leaves exactly the 4 needed.
    if (size > bytes.size() - sizeEnd - 1) return bad();
    out.push_back({std::string(bytes.substr(0, nameEnd)), std::string(bytes.substr(sizeEnd + 1, size))});
    bytes.remove_prefix(sizeEnd + 1 + size);
  }
  // An empty list encodes to no bytes at all and is refused here, so a clipboard owner with
  // nothing to offer never starts serving.
  if (out.empty()) return bad();
  return out;
}

Status startClipboardOwner(ProcessLauncher& launcher, const std::filesystem::path& exe,
                           const std::vector<ClipboardOffer>& offers, std::chrono::steady_clock::time_point deadline) {
  std::filesystem::path program = exe;
  if (program.empty()) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(systemError(ec.value()).wrap("/proc/self/exe"));
  }
  int pair[2];
  // Close-on-exec keeps both ends out of other child processes; a stray copy of the owner's end
  // would keep the answer from ever ending.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(systemError(errno).wrap("socketpair"));
  auto pid = launcher.launchDetached({.exe = program,
                                      .args = {std::string(kClipboardOwnerArgument)},
                                      .workdir = "/",
                                      .logFd = -1,
                                      .keptFd = pair[1],
                                      .keptFdAs = 3});
  ::close(pair[1]);
  // The parent's copy of the owner's end is already closed here, so the owner holds the last one
  // and its exit shows up as the end of the stream.
  if (!pid) {
    ::close(pair[0]);
    return fail(pid.error());
  }
  auto answer = exchange(pair[0], encodeClipboardOffers(offers), deadline);
  ::close(pair[0]);
  if (!answer) {
    // The check matters because kill with 0 or a negative number signals a whole group of
    // processes.
    if (*pid > 0) ::kill(*pid, SIGKILL);  // an owner that never answered would hold nothing
    return fail(answer.error());
  }
  // An empty answer means the owner ended without a word; any other text is the reason it sent.
  if (*answer != "ok") return fail(answer->empty() ? "o dono da área de transferência terminou" : *answer);
  return ok();
}

int runXcbClipboardOwner(int fd) {
  // Its own session already; the parent's end going away must not end it.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  auto s = own(fd);
  // own() closes the descriptor only after the selection is taken, and from there it returns
  // success, so on failure it is still open to carry the reason.
  if (!s) {
    (void)writeAll(fd, s.error().text());
    return 1;
  }
  return 0;
}

}  // namespace quorvel
