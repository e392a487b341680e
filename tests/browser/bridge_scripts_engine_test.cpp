// The bridge in a real page (chromium and WebKitGTK): reports that go out
// only on a change, the wrapped history calls, the toolbar with its texts and
// sizes (and none in a remote-app window), and a hostile page that watches
// everything the scripts hand it without learning an operation's name.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "browser/bridge_scripts.h"
#include "tests/browser/page_engine.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Records everything handed to the page's own functions before our scripts
// run: the sources of the callbacks and every new global name. It also counts
// the timers not yet run and the reports posted, for the probe to wait on.
constexpr std::string_view kHostilePrelude = R"JS(
  window.seen = [];
  window.globalsBefore = Object.getOwnPropertyNames(window);
  var keep = function (f) { try { if (typeof f === 'function') seen.push(String(f)); } catch (e) {} };
  var add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (t, f, o) { keep(f); return add.call(this, t, f, o); };
  var st = window.setTimeout, ct = window.clearTimeout, pending = new Set(), posts = 0;
  window.setTimeout = function (f, d) {
    keep(f);
    var id = st(function () { pending.delete(id); return f.apply(this, arguments); }, d);
    pending.add(id);
    return id;
  };
  window.clearTimeout = function (id) { pending.delete(id); return ct(id); };
  var beacon = Navigator.prototype.sendBeacon;
  Navigator.prototype.sendBeacon = function () { var queued = beacon.apply(this, arguments); if (queued) posts++; return queued; };
  var fe = window.fetch;
  window.fetch = function () { posts++; return fe.apply(this, arguments); };
  var then = Promise.prototype.then;
  Promise.prototype.then = function (a, b) { keep(a); keep(b); return then.call(this, a, b); };
  var MO = window.MutationObserver;
  window.MutationObserver = function (f) { keep(f); return new MO(f); };
)JS";

// What the page shows after our scripts ran, sent as one more report.
// It waits for the load, the history step and every timer of the page and of
// the bridge (its delayed checks) to have run, looking on a timer of its own
// that is not counted; the name it looks for is put together so that its own
// source does not hold it. `posted` is how many reports went out before it.
constexpr std::string_view kProbe = R"JS(
  new Promise(function (done) {
    var look = function () {
      if (document.readyState === 'complete' && location.pathname === '/page/two' && pending.size === 0) done();
      else st(look, 20);
    };
    look();
  }).then(function () {
    var bar = document.getElementById('quorvel-internal-browser-toolbar');
    var input = bar && bar.querySelector('input');
    var style = bar && getComputedStyle(bar);
    var fresh = Object.getOwnPropertyNames(window).filter(function (k) { return globalsBefore.indexOf(k) < 0; });
    return {
      buttons: bar ? Array.prototype.map.call(bar.querySelectorAll('button'), function (b) { return b.textContent; }) : [],
      placeholder: input ? input.placeholder : '', value: input ? input.value : '',
      autocomplete: input ? input.autocomplete : '', spellcheck: input ? input.spellcheck : null,
      top: style ? style.top : '', left: style ? style.left : '', minHeight: style ? style.minHeight : '',
      position: style ? style.position : '',
      padding: document.body.style.paddingTop, scrollPadding: document.documentElement.style.scrollPaddingTop,
      home: !!document.getElementById('quorvel-internal-browser-home'),
      leaked: seen.filter(function (s) { return s.indexOf('InternalBrowser' + 'BridgeEvent') >= 0; }).length,
      handed: seen.length,
      posted: posts,
      fresh: fresh.filter(function (k) {
        return ['seen', 'globalsBefore', 'keep', 'add', 'st', 'ct', 'pending', 'posts', 'beacon', 'fe', 'then', 'MO'].indexOf(k) < 0;
      })
    };
  })
)JS";

class BridgeInAnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!test::engineInstalled(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    server_.post("/bridge", [this](const TestRequest& req, HttpAnswer& res) {
      if (req.queryValue("token") == "tok") {
        std::lock_guard lock(mu_);
        if (auto m = parseJson(req.body)) messages_.push_back(*m);
      }
      res.status = 204;
    });
    server_.start();
  }

  void serve(bool noToolbar) {
    const std::string helper = pageSendHelperScript({server_.base(), "tok"});
    const std::string bridge = pageBridgeScript(helper, noToolbar);
    page_ = fmt::format(
        "<!doctype html><html><head><title>Primeira</title><script>{}</script></head><body><p>conteudo</p>"
        "<script>{}{}setTimeout(function () {{ history.pushState(null, '', '/page/two'); }}, 300);{}</script>"
        "</body></html>",
        kHostilePrelude, bridge, bridge, pageExecuteScript(helper, "probe", kProbe));
    server_.get("/page.*", [this](const TestRequest&, HttpAnswer& res) { res.setContent(page_, "text/html; charset=utf-8"); });
  }

  // The messages once the probe's has come and, when it counted them, every
  // report posted before it (a report may arrive after a later one). The
  // limit bounds a failure: an engine starting on a loaded machine is slow.
  std::vector<Json> waitForProbe() {
    const bool came = test::waitFor(
        [this] {
          std::lock_guard lock(mu_);
          for (const auto& m : messages_)
            if (m.value("requestId", "") == "probe") {
              const Json probe = parseJson(m.value("resultJson", "{}")).value_or(Json::object());
              return !probe.contains("posted") || messages_.size() - 1 >= probe["posted"].get<std::size_t>();
            }
          return false;
        },
        std::chrono::seconds(90));
    std::lock_guard lock(mu_);
    EXPECT_TRUE(came) << messages_.size() << " messages and no probe (or not all before it)";
    return messages_;
  }

  static Json probeOf(const std::vector<Json>& messages) {
    for (const auto& m : messages)
      if (m.value("requestId", "") == "probe") return parseJson(m.value("resultJson", "{}")).value_or(Json::object());
    return Json::object();
  }

  LoopbackHttpServer server_;
  std::mutex mu_;
  std::vector<Json> messages_;
  std::string page_;
  TempDir profile_;
};

TEST_P(BridgeInAnEngine, ReportsOnlyChangesAndShowsTheToolbar) {
  serve(false);
  test::PageEngine browser(GetParam(), server_.url("/page"), profile_.path());
  ASSERT_TRUE(browser.started());
  auto messages = waitForProbe();
  std::vector<std::string> reports;
  for (const auto& m : messages)
    if (m.value("kind", "") == "pageinfo") reports.push_back(m.value("url", "") + " | " + m.value("title", ""));
  // The attach report, one from the second run into the same page (a later
  // run always reports), the page's load, then the history step; the
  // checks now and then find nothing new.
  const std::vector<std::string> want = {server_.url("/page") + " | Primeira", server_.url("/page") + " | Primeira",
                                         server_.url("/page") + " | Primeira", server_.url("/page/two") + " | Primeira"};
  EXPECT_EQ(reports, want);

  Json probe = probeOf(messages);
  const Json looks = {
      {"buttons", {"Voltar", "Avançar", "Atualizar", "Abrir"}},
      {"placeholder", "Digite uma URL"}, {"value", server_.url("/page/two")},
      {"autocomplete", "off"}, {"spellcheck", false},
      {"position", "fixed"}, {"top", "12px"}, {"left", "12px"}, {"minHeight", "52px"},
      {"padding", "74px"}, {"scrollPadding", "90px"}, {"home", false},
  };
  for (const auto& [key, value] : looks.items()) EXPECT_EQ(probe[key], value) << key << " in " << probe.dump();
  EXPECT_GT(probe["handed"].get<int>(), 0);
  EXPECT_EQ(probe["leaked"], 0);
  EXPECT_EQ(probe["fresh"], Json::array({"__quorvelInternalBrowserBridgeAttached"}));
}

TEST_P(BridgeInAnEngine, ARemoteAppWindowGetsNoToolbarYetItsReports) {
  serve(true);
  test::PageEngine browser(GetParam(), server_.url("/page"), profile_.path());
  ASSERT_TRUE(browser.started());
  auto messages = waitForProbe();
  Json probe = probeOf(messages);
  EXPECT_EQ(probe["buttons"], Json::array()) << probe.dump();
  EXPECT_EQ(probe["padding"], "");
  EXPECT_EQ(probe["home"], false);
  int reports = 0;
  for (const auto& m : messages) reports += m.value("kind", "") == "pageinfo";
  // As with the toolbar: attach, second run, load, history step.
  EXPECT_EQ(reports, 4);
}

// A blank document (an empty frame's) gets the home panel below the toolbar;
// the page's own document, with an address of its own, does not.
TEST_P(BridgeInAnEngine, ABlankPageGetsTheHomePanel) {
  const std::string helper = pageSendHelperScript({server_.base(), "tok"});
  const std::string probe = pageExecuteScript(helper, "probe", R"JS(
    (function () {
      var home = document.getElementById('quorvel-internal-browser-home');
      var bar = document.getElementById('quorvel-internal-browser-toolbar');
      return { href: location.href, bar: !!bar, afterBar: !!(bar && bar.nextElementSibling === home),
               heading: home ? home.querySelector('h1').textContent : '',
               text: home ? home.querySelector('p').textContent : '' };
    })()
  )JS");
  page_ = fmt::format(
      "<!doctype html><html><head><title>Moldura</title></head><body><iframe id=\"f\"></iframe><script>"
      "var w = document.getElementById('f').contentWindow; w.eval({}); w.eval({});</script></body></html>",
      dumpJson(Json(pageBridgeScript(helper, false))), dumpJson(Json(probe)));
  server_.get("/page.*", [this](const TestRequest&, HttpAnswer& res) { res.setContent(page_, "text/html; charset=utf-8"); });
  test::PageEngine browser(GetParam(), server_.url("/page"), profile_.path());
  ASSERT_TRUE(browser.started());
  Json probed = probeOf(waitForProbe());
  EXPECT_EQ(probed["href"], "about:blank") << probed.dump();
  EXPECT_EQ(probed["bar"], true);
  EXPECT_EQ(probed["afterBar"], true);
  EXPECT_EQ(probed["heading"], "Navegador Interno");
  EXPECT_EQ(probed["text"],
            "Digite a URL desejada na barra acima ou use o menu Arquivo. Esta janela continua no mesmo Quorvel e "
            "aceita navegacao, execucao de JavaScript e extracao de fonte, HTML renderizado e texto.");
}

INSTANTIATE_TEST_SUITE_P(Engines, BridgeInAnEngine, ::testing::Values("chromium", "webkit"),
                         [](const auto& engine) { return engine.param; });

}  // namespace
}  // namespace quorvel
