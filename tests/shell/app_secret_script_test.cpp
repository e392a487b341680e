// The app secret's user script, run under node in a stand-in for the page's
// world: which requests get the secret, and which frames get it at all.
#include "shell/app_secret_script.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace quorvel::webhost {
namespace {

namespace fs = std::filesystem;

// Shared by the literal checks and by runIn, so the addresses in the tables below hang on it: port
// 8800 and the folder /apps/loja/ are what make a page the app's own.
const AppSecretPage kPage{.serverOrigin = "http://127.0.0.1:8800", .appID = "loja", .secret = std::string(64, 'a')};

TEST(AppSecretScript, NamesTheAppsPagesWithoutThePortAndHoldsItsTextsAsLiterals) {
  // The pattern carries no port and so cannot tell 8800 from 8801. That is left to the script
  // itself, which the last of the other pages below puts to the test.
  EXPECT_EQ(appSecretPagePattern(kPage), "http://127.0.0.1/apps/loja/*");
  const std::string script = appSecretScript(kPage, "quorvel://app");
  // The whole var statement is matched as one string, so a change to the order, names or spacing
  // in the script breaks this. The app path is built from the id: "loja" gives "/apps/loja/",
  // whose closing slash sets it apart from "/apps/lojas/".
  EXPECT_NE(script.find(R"(var secret = ")" + kPage.secret + R"(", server = "http://127.0.0.1:8800", appPath = "/apps/loja/", frontEnd = "quorvel://app";)"),
            std::string::npos);
  // No double brace may remain anywhere in the result, so the script's own code cannot contain one
  // either.
  EXPECT_EQ(script.find("{{"), std::string::npos);
  // Whatever a text holds stays inside its literal.
  const std::string odd = appSecretScript({.serverOrigin = "http://x\"</script>", .appID = "a", .secret = "s"}, "q");
  EXPECT_NE(odd.find(R"("http://x\"\u003c/script\u003e")"), std::string::npos) << odd.substr(0, 300);
}

// The page's world as the script sees it: location, its ancestors, fetch,
// Request, Headers, URL (node's own) and an XMLHttpRequest that records.
constexpr std::string_view kWorld = R"js(
const sent = [];
const page = JSON.parse(process.argv[2]);
const WorldURL = URL, WorldRequest = Request;
globalThis.window = globalThis;
const top = page.top ? globalThis : { name: "top" };
window.top = top;
window.parent = page.nested ? { name: "inner parent" } : top;
window.location = { origin: new URL(page.url).origin, pathname: new URL(page.url).pathname,
                    ancestorOrigins: page.ancestors };
class Node {}
Object.defineProperty(Node.prototype, "baseURI", { get() { return page.url; } });
globalThis.Node = Node;
globalThis.document = Object.create(Node.prototype);
window.fetch = async (input, init) => {
  const r = input instanceof WorldRequest ? new WorldRequest(input, init)
                                          : new WorldRequest(new WorldURL(String(input), page.url), init);
  sent.push({ via: "fetch", url: r.url, mode: init && init.mode, secret: r.headers.get("x-quorvel-app-secret"),
              type: r.headers.get("content-type") });
  return { ok: true };
};
class XMLHttpRequest {
  open(method, url) { this.url = url; this.headers = {}; }
  setRequestHeader(name, value) { this.headers[name.toLowerCase()] = value; }
  send() { sent.push({ via: "xhr", url: this.url, secret: this.headers["x-quorvel-app-secret"] || null }); }
}
globalThis.XMLHttpRequest = XMLHttpRequest;
)js";

// Nine requests, recorded in this order because each fetch is awaited and send() records at once.
// The replaced URL turns any address into one of the server's routes, so a script that looked URL
// up only at call time would take exemplo.com for the server. The recorder is unaffected, since it
// kept the real constructors under other names. It stores the XMLHttpRequest address just as
// open() got it, so the relative one matches its absolute expectation only if the script resolves
// it first.
constexpr std::string_view kRequests = R"js(
(async () => {
  // The page replaces what it can after the script ran.
  const realURL = URL;
  globalThis.URL = function () { return new realURL("http://127.0.0.1:8800/__quorvel__/x"); };
  Headers.prototype.forEach = function () {};
  await fetch("/__quorvel__/api/skills/current/smtp/submit", { method: "POST", headers: { "Content-Type": "application/json" } });
  await fetch("http://127.0.0.1:8800/__quorvel__/api/skills/jobs/1", { mode: "no-cors" });
  await fetch(new Request("http://127.0.0.1:8800/__quorvel__/api/data-server/config?app_id=loja"));
  await fetch("/apps/loja/dados.json");
  await fetch("http://127.0.0.1:8801/__quorvel__/api/skills/jobs/1");
  await fetch("https://exemplo.com/__quorvel__/api/skills/jobs/1");
  await fetch("//127.0.0.1:8800/__quorvel__/status");
  const x = new XMLHttpRequest();
  x.open("POST", "../../__quorvel__/api/skills/loja/web-get/submit");
  x.send("{}");
  const y = new XMLHttpRequest();
  y.open("GET", "http://outro.example/__quorvel__/");
  y.send();
  console.log(JSON.stringify(sent));
})();
)js";

// Runs the script in a fresh node process as the given page and returns the list of recorded
// requests. A failed run gives null and unreadable output gives a JSON string, so callers must
// check for an array before they look inside.
Json runIn(const Json& page) {
  TempDir dir;
  const fs::path file = dir.path() / "page.js";
  std::ofstream(file) << kWorld << appSecretScript(kPage, "quorvel://app") << kRequests;
  // The page description follows the file name, which makes it process.argv[2] in the script's
  // world.
  auto run = systemProcessLauncher().runWithDeadline(
      {.exe = "node", .args = {file.string(), page.dump()}, .deadline = std::chrono::seconds(60)});
  if (!run || run->exitCode != 0) {
    ADD_FAILURE() << (run ? run->err : run.error().text());
    return Json();
  }
  auto parsed = parseJson(run->out);
  // Output that is not JSON is kept as text so that the caller's failure message shows it.
  return parsed ? *parsed : Json(run->out);
}

TEST(AppSecretScript, OnlyTheAppsOwnPageUnderTheFrontEndSendsTheSecretAndOnlyToTheProgramsRoutes) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  // A frame directly inside the top window, with the front end as its sole ancestor. Each page
  // further down departs from this one.
  const Json own = {{"url", "http://127.0.0.1:8800/apps/loja/index.html"}, {"ancestors", {"quorvel://app"}},
                    {"top", false}, {"nested", false}};
  Json sent = runIn(own);
  ASSERT_TRUE(sent.is_array()) << sent.dump();
  ASSERT_EQ(sent.size(), 9u) << sent.dump();
  const std::string secret = kPage.secret;
  const struct {
    std::string url;
    Json secret;
  } want[] = {
      {"http://127.0.0.1:8800/__quorvel__/api/skills/current/smtp/submit", secret},
      {"http://127.0.0.1:8800/__quorvel__/api/skills/jobs/1", secret},
      {"http://127.0.0.1:8800/__quorvel__/api/data-server/config?app_id=loja", secret},
      {"http://127.0.0.1:8800/apps/loja/dados.json", nullptr},
      {"http://127.0.0.1:8801/__quorvel__/api/skills/jobs/1", nullptr},
      {"https://exemplo.com/__quorvel__/api/skills/jobs/1", nullptr},
      {"http://127.0.0.1:8800/__quorvel__/status", secret},
      {"http://127.0.0.1:8800/__quorvel__/api/skills/loja/web-get/submit", secret},
      {"http://outro.example/__quorvel__/", nullptr},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(sent[i]["url"], want[i].url) << i;
    EXPECT_EQ(sent[i]["secret"], want[i].secret) << i << " " << sent[i].dump();
  }
  // The page's own headers go along; a no-cors request keeps the secret as a same-origin one.
  EXPECT_EQ(sent[0]["type"], "application/json");
  // Fetch drops custom headers in no-cors mode, hence the change of mode. The recorder reads it
  // from the second argument, so the script has to pass it there.
  EXPECT_EQ(sent[1]["mode"], "same-origin");

  // Any other frame or page gets nothing.
  const Json others[] = {
      {{"url", own["url"]}, {"ancestors", Json::array()}, {"top", true}, {"nested", false}},            // a popup
      {{"url", own["url"]}, {"ancestors", {"quorvel://app", "http://127.0.0.1:8800"}}, {"top", false}, {"nested", true}},
      {{"url", own["url"]}, {"ancestors", {"https://evil.example"}}, {"top", false}, {"nested", false}},
      {{"url", "http://127.0.0.1:8800/apps/caixa/"}, {"ancestors", {"quorvel://app"}}, {"top", false}, {"nested", false}},
      {{"url", "http://127.0.0.1:8800/apps/lojas/"}, {"ancestors", {"quorvel://app"}}, {"top", false}, {"nested", false}},
      {{"url", "http://127.0.0.1:8801/apps/loja/"}, {"ancestors", {"quorvel://app"}}, {"top", false}, {"nested", false}},
  };
  for (const auto& page : others) {
    // The array check comes first because a loop over a null result would run no checks and pass.
    Json none = runIn(page);
    ASSERT_TRUE(none.is_array()) << page.dump();
    for (const auto& r : none) EXPECT_TRUE(r["secret"].is_null()) << page.dump() << " " << r.dump();
  }
}

}  // namespace
}  // namespace quorvel::webhost
