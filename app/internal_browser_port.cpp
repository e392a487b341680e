/*
 * Adapts the process's browser client to the interface the skill's jobs call. Commands that carry
 * a window have it copied into the client's own options first; the client then runs the command,
 * and its typed record becomes JSON or its error passes through. The two normalising calls need no
 * client and go straight to the browser's rules.
 */
#include "app/internal_browser_port.h"

#include <utility>

namespace quorvel {
namespace {

using std::chrono::milliseconds;

InternalBrowserWindowOptions windowOf(const InternalBrowserSkillWindow& w) {
  InternalBrowserWindowOptions o;
  o.url = w.url;
  o.windowState = w.windowState;
  // The has flags travel with the numbers, so a position of 0 that was given stays distinct from
  // one left out.
  o.x = w.x, o.y = w.y, o.width = w.width, o.height = w.height;
  o.hasX = w.hasX, o.hasY = w.hasY, o.hasWidth = w.hasWidth, o.hasHeight = w.hasHeight;
  return o;
}

// The error is wrapped again because the two Result types differ; toJson must accept T.
template <class T>
Result<OrderedJson> recordOf(Result<T> r) {
  if (!r) return fail(r.error());
  return toJson(*r);
}

class ClientPort : public InternalBrowserPort {
 public:
  explicit ClientPort(std::shared_ptr<const InternalBrowserClient> client) : client_(std::move(client)) {}

  Result<std::string> normalizeURL(std::string_view text, bool allowEmpty) const override {
    return normalizeInternalBrowserURL(text, allowEmpty);
  }
  std::string normalizeWindowState(const std::vector<std::string>& texts) const override {
    return normalizeInternalBrowserWindowState(texts);
  }
  Result<OrderedJson> open(const InternalBrowserSkillWindow& w, milliseconds t, milliseconds s) override {
    return recordOf(client_->open(windowOf(w), t, s));
  }
  Result<OrderedJson> navigate(const InternalBrowserSkillWindow& w, milliseconds t, milliseconds s) override {
    return recordOf(client_->navigate(windowOf(w), t, s));
  }
  Result<OrderedJson> reload(milliseconds t, milliseconds s) override { return recordOf(client_->reload(t, s)); }
  Result<OrderedJson> goBack(milliseconds t, milliseconds s) override { return recordOf(client_->goBack(t, s)); }
  Result<OrderedJson> goForward(milliseconds t, milliseconds s) override { return recordOf(client_->goForward(t, s)); }
  Result<OrderedJson> execute(std::string_view script, milliseconds t, milliseconds s) override {
    return recordOf(client_->execute(script, t, s));
  }
  Result<OrderedJson> capture(milliseconds t, milliseconds s) override { return recordOf(client_->capture(t, s)); }
  Result<OrderedJson> exportCalibration(milliseconds t, milliseconds s) override {
    return recordOf(client_->exportCalibration(t, s));
  }
  // Success answers with a default-constructed status, not with anything the client returned.
  Result<OrderedJson> close() override {
    if (auto closed = client_->close(); !closed) return fail(closed.error());
    return toJson(InternalBrowserStatus{});
  }

 private:
  // Shared ownership keeps the client alive while a job still holds the port.
  std::shared_ptr<const InternalBrowserClient> client_;
};

}  // namespace

std::shared_ptr<InternalBrowserPort> internalBrowserSkillPort(std::shared_ptr<const InternalBrowserClient> client) {
  return std::make_shared<ClientPort>(std::move(client));
}

}  // namespace quorvel
