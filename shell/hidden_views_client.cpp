/*
 * Drives hidden web views that live in the web host process, by sending it requests over a
 * HostLink. RemoteHiddenViews owns the link and asks for new views; each RemoteHiddenView then
 * sends its own navigate, script and close requests under the id the host gave it. Messages from
 * pages come back through the link's onMessage, which finds the view's handler in the shared
 * Listeners table. Views share ownership of both link and table, so neither is freed while a view
 * still refers to it.
 */
#include "shell/hidden_views_client.h"

#include <map>
#include <mutex>

#include "shell/host_link.h"

namespace quorvel {
namespace {

using webhost::HostLink;
using webhost::Message;

// The handlers of every view of one link, by the host's view id.
struct Listeners {
  // Guards byView, which the link's message callback reads while views are being created and
  // closed.
  std::mutex mu;
  std::map<std::int64_t, std::function<void(const std::string&)>> byView;
};

class RemoteHiddenView final : public HiddenWebView {
 public:
  RemoteHiddenView(std::shared_ptr<HostLink> link, std::shared_ptr<Listeners> listeners, std::int64_t id,
                   std::uint64_t generation)
      : link_(std::move(link)), listeners_(std::move(listeners)), id_(id), generation_(generation) {}
  // Closing again after an explicit close() does nothing, and a failure here has no caller to go
  // to, so it is dropped.
  ~RemoteHiddenView() override { (void)close(); }

  Status navigate(const std::string& url) override {
    if (auto s = alive(); !s) return s;
    auto r = link_->request("hiddenNavigate", {{"view", id_}, {"url", url}});
    if (!r) return std::unexpected(r.error());
    return ok();
  }
  Result<Json> runScript(const std::string& js) override {
    if (auto s = alive(); !s) return std::unexpected(s.error());
    auto r = link_->request("hiddenRunScript", {{"view", id_}, {"js", js}});
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  }
  Status close() override {
    if (closed_) return ok();
    // Set before the request goes out, so a close that fails is not tried again and later calls on
    // the view are refused by alive().
    closed_ = true;
    {
      std::lock_guard l(listeners_->mu);
      listeners_->byView.erase(id_);
    }
    if (link_->generation() != generation_) return ok();  // its host is gone, and the view with it
    auto r = link_->request("hiddenClose", {{"view", id_}});
    if (!r) return std::unexpected(r.error());
    return ok();
  }

 private:
  // A view lives on the host that made it; a later host has another of that id.
  Status alive() {
    if (closed_ || link_->generation() != generation_) return fail("visão oculta não encontrada");
    return ok();
  }

  std::shared_ptr<HostLink> link_;
  std::shared_ptr<Listeners> listeners_;
  std::int64_t id_;
  std::uint64_t generation_;
  bool closed_ = false;
};

class RemoteHiddenViews final : public HiddenViews {
 public:
  RemoteHiddenViews() : listeners_(std::make_shared<Listeners>()) {
    // The callback captures the table by shared pointer and not this object, so its handlers do
    // not depend on the object's lifetime.
    link_ = HostLink::make({.onMessage =
                                [listeners = listeners_](const Message& m, std::uint64_t) {
                                  if (m["type"] != "hiddenMessage") return;
                                  // The handler is copied under the lock and called after it is
                                  // released; a handler that closes its own view would otherwise
                                  // wait on the mutex its thread already holds.
                                  std::function<void(const std::string&)> fn;
                                  {
                                    std::lock_guard l(listeners->mu);
                                    auto it = listeners->byView.find(m["view"].get<std::int64_t>());
                                    if (it != listeners->byView.end()) fn = it->second;
                                  }
                                  if (fn) fn(m["text"].get<std::string>());
                                },
                            .onLost = nullptr});
  }
  ~RemoteHiddenViews() override { link_->stop(); }

  Result<std::unique_ptr<HiddenWebView>> create(const HiddenViewOptions& o) override {
    auto r = link_->request("hiddenCreate", {{"profileDir", o.profileDir.string()},
                                             {"script", o.documentStartScript},
                                             {"width", o.width},
                                             {"height", o.height}});
    if (!r) return std::unexpected(r.error());
    // The reply comes from another process, so the id is checked before use: get on a missing or
    // non-numeric value would not give a usable id.
    auto view = r->find("view");
    if (view == r->end() || !view->is_number_integer()) return fail("resposta inválida do host de janelas");
    auto id = view->get<std::int64_t>();
    // Messages are posted from the page's first load on; the handler is in
    // place before the page is given any address.
    if (o.onMessage) {
      std::lock_guard l(listeners_->mu);
      listeners_->byView[id] = o.onMessage;
    }
    return std::unique_ptr<HiddenWebView>(new RemoteHiddenView(link_, listeners_, id, link_->generation()));
  }

 private:
  std::shared_ptr<Listeners> listeners_;
  std::shared_ptr<HostLink> link_;
};

}  // namespace

std::unique_ptr<HiddenViews> makeHiddenViews() { return std::make_unique<RemoteHiddenViews>(); }

}  // namespace quorvel
