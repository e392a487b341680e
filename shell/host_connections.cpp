// The web host's connections: accepting window processes, reading and
// writing their lines, the greeting, and the dispatch of every request
// through the one operation table.
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "shell/host_state.h"
#include "shell/webkit_version.h"

namespace quorvel::webhost {
namespace {

void closeConn(Conn* c);

// Sends as much of the queue as the socket takes. It runs both as a main loop callback and
// straight from sendEncoded, which ignores the return value and looks at the connection's state
// instead.
gboolean onWritable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  return boundary("writing to a window process", G_SOURCE_REMOVE, [&]() -> gboolean {
    while (!c->out.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here; without it SIGPIPE would
      // by default end the whole host.
      ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n <= 0) {
        // Cleared before closeConn so that it does not remove the source that this return value
        // already removes.
        c->outWatch = 0;
        closeConn(c);
        return G_SOURCE_REMOVE;
      }
      c->out.erase(0, static_cast<std::size_t>(n));
    }
    c->outWatch = 0;
    return G_SOURCE_REMOVE;
  });
}

// Fills the table on the first lookup and keeps pointers into the operation lists, so those lists
// must stay in place as long as the host does. A name found in two lists would resolve to the
// later one.
const Operation* operationNamed(Host* h, std::string_view name) {
  if (h->operations.empty())
    for (const auto* list : {&windowOperations(), &dialogOperations(), &hiddenViewOperations(), &testOperations(),
                              &pageChannelOperations(), &appSecretOperations()})
      for (const auto& op : *list) h->operations[op.name] = &op;
  auto it = h->operations.find(name);
  return it == h->operations.end() ? nullptr : it->second;
}

void handleRequest(Conn* c, const Message& m) {
  Host* h = c->host;
  std::int64_t id = m["id"].get<std::int64_t>();
  const std::string& name = m["op"].get_ref<const std::string&>();
  static const Message kNoArgs = Message::object();
  const Message& args = m.contains("args") && m["args"].is_object() ? m["args"] : kNoArgs;

  // The checks run from the broadest to the narrowest, and an operation relies on them: one marked
  // Needs::window may use call.window without testing it, and its arguments have already passed
  // its field list.
  const Operation* op = operationNamed(h, name);
  if (!op) return reply(c, id, fail("operação desconhecida: " + name));
  if (op->needs == Needs::testChannel && !c->test) return reply(c, id, fail("canal de teste desligado"));
  if (op->needs == Needs::window && !c->window) return reply(c, id, fail("a janela deste processo não está aberta"));
  if (auto s = checkFields(args, op->fields); !s) {
    logLine(fmt::format("dropped {} from pid {}: {}", name, c->pid, s.error().text()));
    return reply(c, id, std::unexpected(s.error()));
  }
  // An empty answer, such as kRepliesLater, means the operation has kept the connection's serial
  // and the request id and will reply through them later.
  Answer answer = op->run(Call{h, c, c->window, id, args});
  if (answer) reply(c, id, *answer);
}

void handleResult(Conn* c, const Message& m) {
  Win* w = c->window;
  if (!w) return;
  std::int64_t id = m["id"].get<std::int64_t>();
  bool okay = m["ok"].get<bool>();
  // Zero stands for no pending question, so it never matches. The close is allowed only by a
  // successful result whose value is the boolean true; an error, a missing value or another type
  // counts as no.
  if (id != 0 && id == w->closeAsk) {
    auto v = m.find("value");
    answerCloseRequest(w, okay && v != m.end() && v->is_boolean() && v->get<bool>());
    return;
  }
  if (auto text = m.find("valueText"); okay && text != m.end())
    answerPageCallText(w, id, text->get_ref<const std::string&>());
  else if (okay)
    answerPageCall(w, id, m.contains("value") ? m["value"] : Message());
  else
    answerPageCall(w, id, fail(errorOf(m, "falha")));
}

// The first message on a connection must be a valid hello; until then nothing else is looked at.
// Later messages are checked for their fields and then go to handleRequest, handleResult or the
// event delivery below.
void handleMessage(Conn* c, const Message& m) {
  if (!c->greeted) {
    if (auto s = checkHello(m); !s) {
      logLine("refused a client: " + s.error().text());
      // Nothing is queued yet, so sendTo tries to write at once. That matters because closeConn
      // drops whatever is still waiting in the queue.
      sendTo(c, {{"type", "refused"}, {"error", s.error().text()}});
      closeConn(c);
      return;
    }
    c->greeted = true;
    c->pid = m.contains("pid") ? m["pid"].get<long>() : 0;
    // Copied at the greeting, so a later change of the host's flag does not affect connections
    // already greeted.
    c->test = c->host->testChannel;
    // The window processes load no WebKitGTK of their own: the host's is the one to check.
    const RuntimeVersion webKit = loadedWebKitVersion();
    sendTo(c, {{"type", "welcome"},
               {"v", kProtocolVersion},
               {"version", settings::kProductVersion},
               {"valueText", true},
               {"rawText", true},
               {"webkit", {webKit.major, webKit.minor, webKit.micro}}});
    return;
  }
  // A line of the right frame but the wrong fields is dropped, not obeyed
  // halfway; a request still gets its error so its caller does not wait.
  if (auto s = checkMessage(m); !s) {
    logLine(fmt::format("dropped a message of pid {}: {}", c->pid, s.error().text()));
    if (m["type"] == "request" && m.contains("id") && m["id"].is_number_integer())
      reply(c, m["id"].get<std::int64_t>(), std::unexpected(s.error()));
    return;
  }
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (type == "request") return handleRequest(c, m);
  if (type == "result") return handleResult(c, m);
  if (type == "emit") {
    static const Message kNoData = Message::array();
    const Message& data = m.contains("data") ? m["data"] : kNoData;
    Host* h = c->host;
    // "all" reaches every live window showing a front end page; any other value, or none, reaches
    // only the sender's own window, under the same condition.
    if (textField(m, "windows") == "all") {
      for (auto& [serial, w] : h->windows)
        if (!w->gone && isFrontEndPage(w.get())) deliverEvent(w.get(), m["event"].get<std::string>(), data);
    } else if (Win* w = c->window; w && isFrontEndPage(w)) {
      deliverEvent(w, m["event"].get<std::string>(), data);
    }
    return;
  }
  logLine("unknown message type " + type);
}

gboolean freeConn(gpointer data) {
  delete static_cast<Conn*>(data);
  return G_SOURCE_REMOVE;
}

// Tears a connection down once; later calls return at the dead flag. The object itself is freed
// from an idle callback, because callers up the stack, such as onReadable, still read c->dead
// after this returns.
void closeConn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  Host* h = c->host;
  if (c->inWatch) g_source_remove(c->inWatch);
  if (c->outWatch) g_source_remove(c->outWatch);
  c->inWatch = c->outWatch = 0;
  if (Win* w = c->window) {
    // The two are unlinked from each other first, so that while the window is destroyed neither
    // side can reach the other through these pointers.
    w->conn = nullptr;
    c->window = nullptr;
    destroyWindow(w);
  }
  // Hidden views and dialogs belong to the connection by serial. The dialogs are answered on the
  // way out, but connBySerial refuses a dead connection, so those answers are not sent.
  destroyHiddenViewsOf(h, c->serial);
  finishDialogsOfConnection(h, c->serial);
  ::close(c->fd);
  h->conns.erase(c->serial);
  // Must follow the erase above, since the timer starts only when no connection is left.
  armLinger(h);
  g_idle_add(freeConn, c);
}

gboolean onReadable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  return boundary("reading from a window process", G_SOURCE_CONTINUE, [&]() -> gboolean {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      c->inWatch = 0;
      closeConn(c);
      return G_SOURCE_REMOVE;
    }
    c->reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    // One read may hold several messages, or only part of one. The loop stops when the reader has
    // no complete message left, or when handling one has closed the connection.
    while (!c->dead) {
      auto m = c->reader.next();
      if (!m) {
        // A line that is not a message at all ends this connection only.
        logLine(fmt::format("closing the connection of pid {}: {}", c->pid, m.error().text()));
        c->inWatch = 0;
        closeConn(c);
        return G_SOURCE_REMOVE;
      }
      if (!*m) break;
      // One message that fails is logged; the next ones still run.
      boundary("a message of a window process", [&] { handleMessage(c, **m); });
    }
    return c->dead ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  });
}

gboolean onAccept(gint fd, GIOCondition, gpointer data) {
  auto* h = static_cast<Host*>(data);
  return boundary("accepting a window process", G_SOURCE_CONTINUE, [&]() -> gboolean {
    // The new socket is non-blocking and close-on-exec, so one slow client cannot stall the main
    // loop and child programs do not inherit it.
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The folder already keeps others out; a peer of another user is refused anyway.
    if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(cfd);
      return G_SOURCE_CONTINUE;
    }
    auto* c = new Conn;
    c->host = h;
    c->serial = h->nextSerial++;
    c->fd = cfd;
    c->inWatch = g_unix_fd_add(cfd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, c);
    h->conns[c->serial] = c;
    stopLinger(h);
    return G_SOURCE_CONTINUE;
  });
}

gboolean onLinger(gpointer data) {
  auto* h = static_cast<Host*>(data);
  // This source ends with this call, so its id is forgotten first; stopLinger would otherwise try
  // to remove a source that no longer exists.
  h->lingerTimer = 0;
  if (h->conns.empty() && h->windows.empty()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Tries to write at once when the queue was empty and adds a watch only for what is left. If 60 of
// 100 bytes go out and the socket is then full, 40 stay queued and onWritable sends them later.
// With a queue already waiting, the bytes are only appended, which keeps messages in order.
void sendEncoded(Conn* c, const std::string& bytes) {
  bool idle = c->out.empty();
  c->out += bytes;
  if (idle && c->outWatch == 0) {
    onWritable(c->fd, G_IO_OUT, c);
    if (!c->dead && !c->out.empty() && c->outWatch == 0) c->outWatch = g_unix_fd_add(c->fd, G_IO_OUT, onWritable, c);
  }
}

}  // namespace

void logLine(const std::string& text) { std::fprintf(stderr, "web host: %s\n", text.c_str()); }

void sendTo(Conn* c, const Message& message) {
  if (!c || c->dead) return;
  sendEncoded(c, encodeMessage(message));
}

void sendToWithText(Conn* c, Message message, std::string_view key, std::string_view text) {
  if (!c || c->dead) return;
  // The head announces the byte length of the raw text that follows. Both go into the queue as one
  // piece, so no other message can land between them.
  std::string bytes = encodeMessageHead(std::move(message), key, text.size());
  bytes.append(text);
  sendEncoded(c, bytes);
}

// Work that finishes later keeps a serial instead of a Conn pointer, which may have been freed by
// then. Serials only count up, so an old one does not find a newer connection.
Conn* connBySerial(Host* h, std::uint64_t serial) {
  auto it = h->conns.find(serial);
  return it == h->conns.end() || it->second->dead ? nullptr : it->second;
}

Win* winBySerial(Host* h, std::uint64_t serial) {
  auto it = h->windows.find(serial);
  return it == h->windows.end() || it->second->gone ? nullptr : it->second.get();
}

void reply(Conn* c, std::int64_t id, const Result<Json>& r) {
  // A request with id 0 gets no reply, whether it worked or failed.
  if (id == 0) return;
  Message m{{"type", "reply"}, {"id", id}, {"ok", r.has_value()}};
  if (r)
    m["value"] = *r;
  else
    putError(m, r.error());
  sendTo(c, m);
}

void replyLater(Host* h, std::uint64_t connSerial, std::int64_t id, const Result<Json>& r) {
  if (Conn* c = connBySerial(h, connSerial)) reply(c, id, r);
}

// Starts the countdown to quitting once there are no connections and no windows. A countdown
// already running is left alone, not restarted, and a negative ms means the host's own default.
void armLinger(Host* h, int ms) {
  if (!h->conns.empty() || !h->windows.empty() || h->lingerTimer) return;
  h->lingerTimer = g_timeout_add(static_cast<guint>(ms < 0 ? h->lingerMs : ms), onLinger, h);
}

void stopLinger(Host* h) {
  if (h->lingerTimer) {
    g_source_remove(h->lingerTimer);
    h->lingerTimer = 0;
  }
}

Status listenOn(Host* h) {
  ::unlink(h->paths.socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", h->paths.socket.c_str());
  // A umask of 0177 leaves 0777 & ~0177 = 0600, so the socket is created for its owner only. The
  // mask applies to the whole process and is therefore put back right after bind.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    // Kept before close, which may overwrite errno and hide the real cause.
    int e = errno;
    ::close(fd);
    return fail(std::string("listen: ") + std::strerror(e));
  }
  h->listenFd = fd;
  g_unix_fd_add(fd, G_IO_IN, onAccept, h);
  return ok();
}

}  // namespace quorvel::webhost
