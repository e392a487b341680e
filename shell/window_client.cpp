#include "shell/window_client.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/paths.h"
#include "shell/host_paths.h"
#include "shell/protocol.h"
#include "shell/web_host.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using webhost::encodeMessage;

constexpr const char* kLostText = "conexão com o host de janelas perdida";

std::string base64Encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string base64Decode(const std::string& text) {
  gsize len = 0;
  guchar* data = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(data), len);
  g_free(data);
  return out;
}

Result<int> connectOnce(const std::filesystem::path& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  return fd;
}

std::string selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Starts the host detached from this process (its own session, no zombie
// left behind): the host outlives the window that started it.
void spawnHost(const std::string& exe, const std::filesystem::path& logPath) {
  std::string log = logPath.string();
  // The host serves this data root even when this process overrides it.
  std::string root = productRootDir().string();
  const char* argv[] = {exe.c_str(), kWebHostOption, root.c_str(), nullptr};
  long openMax = ::sysconf(_SC_OPEN_MAX);
  int fdLimit = openMax > 0 && openMax < (1 << 20) ? static_cast<int>(openMax) : (1 << 20);
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (logFd < 0) logFd = devnull;
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    // The host outlives this process: whatever else this process has open
    // (pipes of the program that started it, listening sockets) must not stay
    // open in the host and its web processes for their whole life.
    if (::close_range(3, ~0u, 0) != 0)
      for (int fd = 3; fd < fdLimit; ++fd) ::close(fd);
    ::execv(exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<int> connectOrStartHost() {
  auto paths = webhost::hostPaths();
  if (!paths) return std::unexpected(paths.error());
  if (auto fd = connectOnce(paths->socket)) return *fd;
  std::string exe = selfExecutable();
  if (exe.empty()) return fail("executável do programa não encontrado");
  // A host that lost the start race exits at once and the winner answers;
  // one that died while starting is started once more.
  auto start = std::chrono::steady_clock::now();
  auto lastSpawn = start - 1h;
  std::string lastError;
  while (std::chrono::steady_clock::now() - start < 40s) {
    if (std::chrono::steady_clock::now() - lastSpawn > 6s) {
      spawnHost(exe, paths->log);
      lastSpawn = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
    auto fd = connectOnce(paths->socket);
    if (fd) return *fd;
    lastError = fd.error().text();
  }
  return fail(fmt::format("não foi possível iniciar o host de janelas ({}); veja {}", lastError,
                          paths->log.string()));
}

Json menuToJson(const AppMenu& menu, std::map<int, std::function<void()>>& actions, int& nextId) {
  Json out = Json::array();
  for (const auto& item : menu) {
    Json j{{"label", item.label}};
    if (item.separator) {
      j["separator"] = true;
    } else if (!item.items.empty()) {
      j["items"] = menuToJson(item.items, actions, nextId);
    } else {
      int id = nextId++;
      actions[id] = item.action;
      j["id"] = id;
    }
    out.push_back(std::move(j));
  }
  return out;
}

Json dialogToJson(const FileDialogOptions& o) {
  Json filters = Json::array();
  for (const auto& f : o.filters) filters.push_back({{"name", f.displayName}, {"pattern", f.pattern}});
  return {{"title", o.title}, {"directory", o.defaultDirectory}, {"filename", o.defaultFilename},
          {"filters", filters}};
}

const char* kindName(MessageBoxKind k) {
  switch (k) {
    case MessageBoxKind::info: return "info";
    case MessageBoxKind::warning: return "warning";
    case MessageBoxKind::error: return "error";
    case MessageBoxKind::question: return "question";
  }
  return "info";
}

Json messageBoxToJson(const MessageBoxOptions& o) {
  return {{"title", o.title}, {"message", o.message}, {"kind", kindName(o.kind)},
          {"buttons", o.buttons}, {"alwaysOnTop", o.alwaysOnTop}};
}

struct Pending {
  std::promise<Result<Json>> promise;
};

// Everything the reader thread and the tasks share. Tasks hold it by
// shared_ptr, so a task that outlives the client finds a closed connection
// instead of freed memory.
class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core() { stop(); }

  Status ensureConnected() {
    std::lock_guard lock(connectMu_);
    {
      std::lock_guard l(mu_);
      if (fd_ >= 0) return ok();
      if (lost_) return fail(kLostText);
    }
    auto fd = connectOrStartHost();
    if (!fd) return std::unexpected(fd.error());
    {
      std::lock_guard l(mu_);
      fd_ = *fd;
    }
    if (auto s = sendRaw({{"type", "hello"}, {"v", webhost::kProtocolVersion}, {"pid", ::getpid()},
                          {"version", settings::kProductVersion}});
        !s)
      return s;
    reader_ = std::thread([this] { readLoop(); });
    events_ = std::thread([this] { eventLoop(); });
    return ok();
  }

  void stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    cv_.notify_all();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    if (events_.joinable() && events_.get_id() != std::this_thread::get_id()) events_.join();
    std::lock_guard l(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Status sendRaw(const Json& message) {
    std::string line = encodeMessage(message);
    std::lock_guard w(writeMu_);
    int fd;
    {
      std::lock_guard l(mu_);
      fd = fd_;
    }
    if (fd < 0) return fail(kLostText);
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(kLostText);
      off += static_cast<std::size_t>(n);
    }
    return ok();
  }

  Result<Json> request(const std::string& op, const Json& args = Json::object()) {
    if (auto s = ensureConnected(); !s) return std::unexpected(s.error());
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    std::int64_t id;
    {
      std::lock_guard l(mu_);
      if (lost_) return fail(kLostText);
      id = nextId_++;
      pending_[id] = pending;
    }
    if (auto s = sendRaw({{"type", "request"}, {"id", id}, {"op", op}, {"args", args}}); !s) {
      std::lock_guard l(mu_);
      pending_.erase(id);
      return std::unexpected(s.error());
    }
    return future.get();
  }

  // Window calls whose answer nobody waits for.
  void post(const std::string& op, const Json& args = Json::object()) {
    if (!ensureConnected()) return;
    (void)sendRaw({{"type", "request"}, {"id", 0}, {"op", op}, {"args", args}});
  }

  void bind(const std::string& name, BoundOperation op) {
    bool announce;
    {
      std::lock_guard l(mu_);
      ops_[name] = std::move(op);
      announce = opened_;
    }
    if (announce) post("bind", {{"names", boundNames()}});
  }

  Json boundNames() {
    std::lock_guard l(mu_);
    Json names = Json::array();
    for (const auto& [name, _] : ops_) names.push_back(name);
    return names;
  }

  std::uint64_t on(const std::string& event, EventHandler handler) {
    std::lock_guard l(mu_);
    auto id = nextSub_++;
    subs_[id] = {event, std::move(handler)};
    return id;
  }

  void off(std::uint64_t id) {
    std::lock_guard l(mu_);
    subs_.erase(id);
  }

  Json menuJson(const AppMenu& menu) {
    std::lock_guard l(mu_);
    menuActions_.clear();
    return menuToJson(menu, menuActions_, nextMenuId_);
  }

  Status run(const WindowOptions& o, const WindowCallbacks& callbacks) {
    if (auto s = ensureConnected(); !s) return s;
    {
      std::lock_guard l(mu_);
      if (opened_) return fail("a janela deste processo já foi aberta");
      callbacks_ = callbacks;
    }
    Json options{{"title", o.title},
                 {"width", o.width},
                 {"height", o.height},
                 {"minWidth", o.minWidth},
                 {"minHeight", o.minHeight},
                 {"startHidden", o.startHidden},
                 {"background", {o.background.red, o.background.green, o.background.blue, o.background.alpha}},
                 {"lightTheme", o.lightTheme},
                 {"menu", menuJson(o.menu)},
                 {"url", o.startURL}};
    auto opened = request("open", {{"options", options}, {"bindings", boundNames()}});
    if (!opened) return fail(opened.error().wrap("não foi possível abrir a janela"));
    {
      std::lock_guard l(mu_);
      opened_ = true;
    }
    if (callbacks.startup) task(callbacks.startup);
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || lost_ || stopping_; });
    }
    if (callbacks.shutdown) callbacks.shutdown();
    return ok();
  }

  void quit() {
    bool already;
    {
      std::lock_guard l(mu_);
      already = quitting_;
      quitting_ = true;
    }
    if (already) return;
    task([self = shared_from_this()] {
      std::function<bool()> beforeClose;
      {
        std::lock_guard l(self->mu_);
        beforeClose = self->callbacks_.beforeClose;
      }
      bool keep = beforeClose ? beforeClose() : false;
      {
        std::lock_guard l(self->mu_);
        self->quitting_ = false;
      }
      if (!keep) self->post("destroy");
    });
  }

  void registerHidden(std::int64_t view, std::function<void(const std::string&)> onMessage) {
    std::lock_guard l(mu_);
    hiddenHandlers_[view] = std::move(onMessage);
  }
  void forgetHidden(std::int64_t view) {
    std::lock_guard l(mu_);
    hiddenHandlers_.erase(view);
  }

 private:
  template <class F>
  void task(F fn) {
    std::thread([fn = std::move(fn)]() mutable { fn(); }).detach();
  }

  void readLoop() {
    webhost::MessageReader reader;
    char buf[65536];
    for (;;) {
      int fd;
      {
        std::lock_guard l(mu_);
        fd = fd_;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      bool broken = false;
      for (;;) {
        auto msg = reader.next();
        if (!msg) {
          std::fprintf(stderr, "web host: %s\n", msg.error().text().c_str());
          broken = true;
          break;
        }
        if (!*msg) break;
        handle(**msg);
      }
      if (broken) break;
    }
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    {
      std::lock_guard l(mu_);
      lost_ = true;
      pending.swap(pending_);
    }
    std::string why;
    {
      std::lock_guard l(mu_);
      why = refusal_.empty() ? kLostText : "o host de janelas recusou a conexão: " + refusal_;
    }
    for (auto& [_, p] : pending) p->promise.set_value(fail(why));
    cv_.notify_all();
    eventsCv_.notify_all();
  }

  void handle(const Json& m) {
    const std::string type = m.value("type", "");
    if (type == "reply") {
      std::shared_ptr<Pending> p;
      {
        std::lock_guard l(mu_);
        auto it = pending_.find(m.value("id", std::int64_t{0}));
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
      }
      if (m.value("ok", false))
        p->promise.set_value(m.contains("value") ? m["value"] : Json());
      else
        p->promise.set_value(fail(m.value("error", std::string("falha no host de janelas"))));
    } else if (type == "call") {
      task([self = shared_from_this(), m] { self->runCall(m); });
    } else if (type == "event" || type == "hiddenMessage") {
      {
        std::lock_guard l(mu_);
        events_queue_.push_back(m);
      }
      eventsCv_.notify_one();
    } else if (type == "domReady") {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        fn = callbacks_.domReady;
      }
      if (fn) task(fn);
    } else if (type == "closeRequested") {
      auto id = m.value("id", std::int64_t{0});
      task([self = shared_from_this(), id] {
        std::function<bool()> beforeClose;
        {
          std::lock_guard l(self->mu_);
          beforeClose = self->callbacks_.beforeClose;
        }
        bool keep = beforeClose ? beforeClose() : false;
        (void)self->sendRaw({{"type", "result"}, {"id", id}, {"ok", true}, {"value", keep}});
      });
    } else if (type == "refused") {
      std::lock_guard l(mu_);
      refusal_ = m.value("error", "");
    } else if (type == "quitRequested") {
      quit();
    } else if (type == "closed") {
      {
        std::lock_guard l(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    } else if (type == "menu") {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        auto it = menuActions_.find(m.value("item", 0));
        if (it != menuActions_.end()) fn = it->second;
      }
      if (fn) task(fn);
    }
  }

  void runCall(const Json& m) {
    auto id = m.value("id", std::int64_t{0});
    std::string name = m.value("name", "");
    BoundOperation op;
    {
      std::lock_guard l(mu_);
      auto it = ops_.find(name);
      if (it != ops_.end()) op = it->second;
    }
    Json answer{{"type", "result"}, {"id", id}};
    if (!op) {
      answer["ok"] = false;
      answer["error"] = "operação não encontrada: " + name;
    } else {
      Result<Json> r = fail("falha interna");
      try {
        r = op(m.contains("args") ? m["args"] : Json::array());
      } catch (const std::exception& e) {
        r = fail(e.what());
      }
      answer["ok"] = r.has_value();
      if (r)
        answer["value"] = *r;
      else
        answer["error"] = r.error().text();
    }
    (void)sendRaw(answer);
  }

  // Events are handed to the subscribers in the order they were sent.
  void eventLoop() {
    for (;;) {
      Json m;
      {
        std::unique_lock l(mu_);
        eventsCv_.wait(l, [&] { return !events_queue_.empty() || lost_ || stopping_; });
        if (events_queue_.empty()) return;
        m = std::move(events_queue_.front());
        events_queue_.pop_front();
      }
      if (m.value("type", "") == "hiddenMessage") {
        std::function<void(const std::string&)> fn;
        {
          std::lock_guard l(mu_);
          auto it = hiddenHandlers_.find(m.value("view", std::int64_t{0}));
          if (it != hiddenHandlers_.end()) fn = it->second;
        }
        if (fn) fn(m.value("text", ""));
        continue;
      }
      std::string event = m.value("event", "");
      Json data = m.contains("data") && m["data"].is_array() ? m["data"] : Json::array();
      std::vector<EventHandler> handlers;
      {
        std::lock_guard l(mu_);
        for (const auto& [_, sub] : subs_)
          if (sub.first == event) handlers.push_back(sub.second);
      }
      for (auto& h : handlers) {
        try {
          h(data);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "event %s: %s\n", event.c_str(), e.what());
        }
      }
    }
  }

  std::mutex connectMu_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable eventsCv_;
  int fd_ = -1;
  bool lost_ = false, closed_ = false, opened_ = false, stopping_ = false, quitting_ = false;
  std::thread reader_, events_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, BoundOperation> ops_;
  std::map<std::uint64_t, std::pair<std::string, EventHandler>> subs_;
  std::uint64_t nextSub_ = 1;
  WindowCallbacks callbacks_;
  std::map<int, std::function<void()>> menuActions_;
  int nextMenuId_ = 1;
  std::deque<Json> events_queue_;
  std::string refusal_;
  std::map<std::int64_t, std::function<void(const std::string&)>> hiddenHandlers_;
};

Result<std::string> textOf(Result<Json> r) {
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Status statusOf(Result<Json> r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

class RemoteHiddenView final : public HiddenWebView {
 public:
  RemoteHiddenView(std::shared_ptr<Core> core, std::int64_t id) : core_(std::move(core)), id_(id) {}
  ~RemoteHiddenView() override { (void)close(); }
  Status navigate(const std::string& url) override {
    return statusOf(core_->request("hiddenNavigate", {{"view", id_}, {"url", url}}));
  }
  Result<Json> runScript(const std::string& js) override {
    return core_->request("hiddenRunScript", {{"view", id_}, {"js", js}});
  }
  Status close() override {
    if (closed_) return ok();
    closed_ = true;
    core_->forgetHidden(id_);
    return statusOf(core_->request("hiddenClose", {{"view", id_}}));
  }

 private:
  std::shared_ptr<Core> core_;
  std::int64_t id_;
  bool closed_ = false;
};

class WebHostClient final : public WindowShell {
 public:
  WebHostClient() : core_(std::make_shared<Core>()) {}
  ~WebHostClient() override { core_->stop(); }

  void bind(const std::string& name, BoundOperation op) override { core_->bind(name, std::move(op)); }
  std::uint64_t on(const std::string& event, EventHandler handler) override {
    return core_->on(event, std::move(handler));
  }
  void off(std::uint64_t id) override { core_->off(id); }
  void emit(const std::string& event, const Json& data) override {
    if (!core_->ensureConnected()) return;
    (void)core_->sendRaw({{"type", "emit"}, {"event", event}, {"data", data.is_array() ? data : Json::array({data})}});
  }

  Status run(const WindowOptions& options, const WindowCallbacks& callbacks) override {
    return core_->run(options, callbacks);
  }
  void quit() override { core_->quit(); }

  void setTitle(const std::string& title) override { core_->post("setTitle", {{"title", title}}); }
  void setSize(int width, int height) override { core_->post("setSize", {{"width", width}, {"height", height}}); }
  Result<WindowSize> getSize() override {
    auto r = core_->request("getSize");
    if (!r) return std::unexpected(r.error());
    return WindowSize{r->value("width", 0), r->value("height", 0)};
  }
  Result<bool> isMaximised() override { return boolOf(core_->request("isMaximised")); }
  Result<bool> isMinimised() override { return boolOf(core_->request("isMinimised")); }
  void minimise() override { core_->post("minimise"); }
  void unminimise() override { core_->post("unminimise"); }
  void maximise() override { core_->post("maximise"); }
  void unmaximise() override { core_->post("unmaximise"); }
  void toggleMaximise() override { core_->post("toggleMaximise"); }
  void setPosition(int x, int y) override { core_->post("setPosition", {{"x", x}, {"y", y}}); }
  void center() override { core_->post("center"); }
  void show() override { core_->post("show"); }
  void hide() override { core_->post("hide"); }
  void setMenu(const AppMenu& menu) override { core_->post("setMenu", {{"menu", core_->menuJson(menu)}}); }
  Status setIcon(const std::string& imageBytes) override {
    return statusOf(core_->request("setIcon", {{"data", base64Encode(imageBytes)}}));
  }

  Result<std::string> openFile(const FileDialogOptions& o) override {
    return textOf(core_->request("openFile", dialogToJson(o)));
  }
  Result<std::string> saveFile(const FileDialogOptions& o) override {
    return textOf(core_->request("saveFile", dialogToJson(o)));
  }
  Result<std::string> pickFolder(const FileDialogOptions& o) override {
    return textOf(core_->request("pickFolder", dialogToJson(o)));
  }
  Result<std::string> messageBox(const MessageBoxOptions& o) override {
    return textOf(core_->request("messageBox", messageBoxToJson(o)));
  }

  Result<std::string> clipboardGetText() override { return textOf(core_->request("clipboardGet")); }
  Status clipboardSetText(const std::string& text) override {
    return statusOf(core_->request("clipboardSet", {{"text", text}}));
  }
  Result<std::vector<ScreenInfo>> screens() override {
    auto r = core_->request("screens");
    if (!r) return std::unexpected(r.error());
    std::vector<ScreenInfo> out;
    auto rect = [](const Json& j) {
      return Rect{j.value("x", 0), j.value("y", 0), j.value("width", 0), j.value("height", 0)};
    };
    for (const auto& s : *r) {
      ScreenInfo info;
      info.isCurrent = s.value("isCurrent", false);
      info.isPrimary = s.value("isPrimary", false);
      info.width = s.value("width", 0);
      info.height = s.value("height", 0);
      info.logicalWidth = s.value("logicalWidth", 0);
      info.logicalHeight = s.value("logicalHeight", 0);
      if (s.contains("geometry")) info.geometry = rect(s["geometry"]);
      if (s.contains("workArea")) info.workArea = rect(s["workArea"]);
      out.push_back(info);
    }
    return out;
  }

  Result<Json> runScript(const std::string& js) override { return core_->request("runScript", {{"js", js}}); }
  Result<std::string> snapshot() override {
    auto r = textOf(core_->request("snapshot"));
    if (!r) return r;
    return base64Decode(*r);
  }

  Result<std::unique_ptr<HiddenWebView>> createHiddenView(const HiddenViewOptions& o) override {
    auto r = core_->request("hiddenCreate", {{"profileDir", o.profileDir.string()},
                                             {"script", o.documentStartScript},
                                             {"width", o.width},
                                             {"height", o.height}});
    if (!r) return std::unexpected(r.error());
    auto id = r->value("view", std::int64_t{0});
    if (o.onMessage) core_->registerHidden(id, o.onMessage);
    return std::unique_ptr<HiddenWebView>(new RemoteHiddenView(core_, id));
  }

 private:
  static Result<bool> boolOf(Result<Json> r) {
    if (!r) return std::unexpected(r.error());
    return r->is_boolean() && r->get<bool>();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<WindowShell> makeWindowShell() { return std::make_unique<WebHostClient>(); }

void showStandaloneMessageBox(const MessageBoxOptions& options) {
  WebHostClient client;
  if (auto r = client.messageBox(options); !r)
    std::fprintf(stderr, "%s: %s\n(%s)\n", options.title.c_str(), options.message.c_str(), r.error().text().c_str());
}

}  // namespace quorvel
