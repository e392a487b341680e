// The scripts the host runs in the page: their fixed texts, and what they
// send when run in node against a stand-in page (execute values, the roads of
// the send helper, uploads).
#include "browser/bridge_scripts.h"

#include "browser/bridge_inbox.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The base ends in a slash, as the URL builders must cope with; the expected URLs have just one
// before the route.
const PageBridgeEndpoints kEndpoints{"http://127.0.0.1:41234/", "0123456789abcdef0123"};

std::string helper() { return pageSendHelperScript(kEndpoints); }

// Runs `script` in node with the stand-in page `page` and gives what it sent.
Json runInNode(const std::string& script, const Json& page) {
  // Shared by all calls in the run; the counter below keeps their files apart, as script1.js with
  // page1.json, then script2.js with page2.json.
  static TempDir dir;
  static int n = 0;
  const fs::path scriptFile = dir.path() / ("script" + std::to_string(++n) + ".js");
  const fs::path pageFile = dir.path() / ("page" + std::to_string(n) + ".json");
  std::ofstream(scriptFile) << script;
  std::ofstream(pageFile) << page.dump();
  // stderr is joined to the output on purpose: when node fails, its message breaks the JSON parse
  // below and is printed with the failure.
  const std::string command = std::string("node ") + QUORVEL_SOURCE_DIR +
                              "/tests/browser/fixtures/page_script_harness.mjs '" + scriptFile.string() + "' '" +
                              pageFile.string() + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    // One read gives at most 65536 bytes, and a capture's output can be several times that, so it
    // reads until nothing more comes.
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, got);
    ::pclose(p);
  }
  auto parsed = parseJson(output);
  EXPECT_TRUE(parsed.has_value()) << output.substr(0, 2000);
  // An empty object lets the caller go on to its own checks instead of reading a missing value.
  return parsed ? *parsed : Json::object();
}

// Every message the script sent by whichever road, pieces left out.
std::vector<Json> messagesOf(const Json& out) {
  std::vector<Json> all;
  // The order is by road, not by time, so callers should count on it only when a single message is
  // expected. Uploads are listed elsewhere in the output and are not looked at here.
  for (const char* road : {"emitted", "beacons", "posts"})
    for (const auto& m : out[road])
      if (m["message"].value("kind", "") != "capturePiece") all.push_back(m["message"]);
  return all;
}

class PageScriptsInNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no test has to check for node itself.
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  }
};

TEST(PageScripts, SendHelperFixesTheAddressesAndTheInlineLimit) {
  struct Case {
    PageBridgeEndpoints endpoints;
    std::string bridge, upload;
  };
  // The second case has a base with two trailing slashes, both removed, and a token that must be
  // percent-encoded: left as it is, "a&b=c" would end the token at "a" and add a parameter b.
  const Case cases[] = {
      {{"http://127.0.0.1:41234/", "0123abcd"},
       "http://127.0.0.1:41234/bridge?token=0123abcd",
       "http://127.0.0.1:41234/capture-upload?token=0123abcd"},
      {{"http://127.0.0.1:9//", "a&b=c"},
       "http://127.0.0.1:9/bridge?token=a%26b%3Dc",
       "http://127.0.0.1:9/capture-upload?token=a%26b%3Dc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageBridgeURL(c.endpoints), c.bridge);
    EXPECT_EQ(pageUploadURL(c.endpoints), c.upload);
    const std::string h = pageSendHelperScript(c.endpoints);
    // Matches the statement letter for letter, so a change of quotes or spacing in the script
    // fails here as well as a wrong address.
    EXPECT_NE(h.find("var bridgeURL = \"" + c.bridge + "\";"), std::string::npos) << h;
    EXPECT_NE(h.find("var uploadURL = \"" + c.upload + "\";"), std::string::npos) << h;
    EXPECT_NE(h.find("var inlineLimit = 131072;"), std::string::npos);
  }
}

TEST(PageScripts, OnlyARemoteAppWindowGetsTheNoToolbarStatement) {
  const std::string statement = "window.__quorvelNoToolbar = true;";
  const std::string remote = pageBridgeScript(helper(), true);
  const std::string internal = pageBridgeScript(helper(), false);
  // Stops the test when the statement is missing, because the position checks below would then
  // compare against npos, the largest value, and the first could pass for nothing.
  ASSERT_NE(remote.find(statement), std::string::npos);
  EXPECT_EQ(internal.find(statement), std::string::npos);
  // It comes after the attach flag is set and before anything is built.
  EXPECT_LT(remote.find("window.__quorvelInternalBrowserBridgeAttached = true;"), remote.find(statement));
  EXPECT_LT(remote.find(statement), remote.find("var ensureToolbar"));
}

TEST(PageScripts, TheBridgeCarriesTheToolbarAndHomeTexts) {
  const std::string bridge = pageBridgeScript(helper(), false);
  // These are pieces of the script's source, not of what the page shows. The long home text even
  // includes the line break and the indent between its two halves, so reformatting the script
  // breaks the match.
  const char* texts[] = {
      "'Voltar'", "'Avançar'", "'Atualizar'", "'Abrir'", "'Digite uma URL'", "'Navegador Interno'",
      "'Digite a URL desejada na barra acima ou use o menu Arquivo. Esta janela continua no mesmo ' +\n"
      "    'Quorvel e aceita navegacao, execucao de JavaScript e extracao de fonte, HTML renderizado e texto.'",
      "top:12px;left:12px;right:12px;min-height:52px;z-index:2147483647",
      "body.style.paddingTop = '74px'", "scrollPaddingTop = '90px'", "address.autocomplete = 'off'",
      "address.spellcheck = false", "history.back()", "history.forward()", "location.reload()",
      "['pushState', 'replaceState']", "scheduleInfo(60)", "kind: 'toolbarNavigate'", "location.href === 'about:blank'",
  };
  for (const char* t : texts) EXPECT_NE(bridge.find(t), std::string::npos) << t;
}

TEST(PageScripts, EveryScriptIsFilledInAndParses) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  const std::string h = helper();
  // One of each kind of script, and both forms of the bridge, so every template is filled in at
  // least once.
  const std::vector<std::string> scripts = {
      pageBridgeScript(h, false), pageBridgeScript(h, true), pageExecuteScript(h, "id1", "1 + 1"),
      pageCaptureScript(h, "id2", fullPageCapture()), pageCaptureScript(h, "id3", targetedPageCapture("calibration")),
  };
  TempDir dir;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // A marker left over would mean a value was not put in. The search is case-sensitive, so the
    // script's own __quorvel names do not trip it.
    EXPECT_EQ(scripts[i].find("__QUORVEL_"), std::string::npos) << i;
    const fs::path file = dir.path() / ("s" + std::to_string(i) + ".js");
    std::ofstream(file) << scripts[i];
    // The --check option only parses: the scripts need a page, which plain node does not have.
    EXPECT_EQ(std::system(("node --check '" + file.string() + "'").c_str()), 0) << scripts[i];
  }
}

TEST(PageScripts, TargetedKindsTakeTheirFieldsOnly) {
  // Blanks around a kind are trimmed but its case counts, so " html " works and "Source" asks for
  // nothing. An unknown kind gives an empty set of fields, not an error.
  const std::pair<std::string_view, PageCaptureFields> cases[] = {
      {"source", {.source = true}},
      {" html ", {.html = true}},
      {"text", {.text = true}},
      {"calibration", {.source = true, .text = true, .htmlAsSource = true}},
      {"Source", {}},
      {"screenshot", {}},
  };
  for (auto [kind, want] : cases) EXPECT_EQ(targetedPageCapture(kind), want) << kind;
}

TEST_F(PageScriptsInNode, ExecuteTypesEachValueAsThePageSeesIt) {
  struct Case {
    const char* script;
    const char* type;
    const char* text;
    const char* json;
  };
  // The type is finer than typeof, which would call both null and [1] "object". A promise is
  // waited for and its value reported. The JSON is empty where JSON has no form for the value, as
  // for undefined and 10n, while the text is still given. The parentheses in ({a: 1}) make it an
  // expression and not a block.
  const Case cases[] = {
      {"1+1", "number", "2", "2"},
      {"'abc'", "string", "abc", "\"abc\""},
      {"null", "null", "null", "null"},
      {"undefined", "undefined", "undefined", ""},
      {"[1]", "array", "[1]", "[1]"},
      {"({a: 1})", "object", "{\"a\":1}", "{\"a\":1}"},
      {"Promise.resolve(true)", "boolean", "true", "true"},
      {"10n", "bigint", "10", ""},
      // Our own names stay out of the page's global scope.
      {"typeof send + typeof requestId + typeof bridgeURL", "string", "undefinedundefinedundefined",
       "\"undefinedundefinedundefined\""},
      // A marker inside the script text is the script's own.
      {"'__QUORVEL_REQUEST_ID__'", "string", "__QUORVEL_REQUEST_ID__", "\"__QUORVEL_REQUEST_ID__\""},
  };
  for (const auto& c : cases) {
    Json out = runInNode(pageExecuteScript(helper(), "req-1", c.script),
                         {{"api", "channel"}, {"href", "https://site.test/a"}, {"title", "A"}});
    ASSERT_EQ(out["emitted"].size(), 1u) << c.script << out.dump();
    EXPECT_EQ(out["emitted"][0]["event"], "internal-browser:message");
    const Json& m = out["emitted"][0]["message"];
    EXPECT_EQ(m["kind"], "scriptResult") << c.script;
    EXPECT_EQ(m["requestId"], "req-1");
    EXPECT_EQ(m["url"], "https://site.test/a");
    EXPECT_EQ(m["title"], "A");
    EXPECT_EQ(m["resultType"], c.type) << c.script;
    EXPECT_EQ(m["resultText"], c.text) << c.script;
    EXPECT_EQ(m["resultJson"], c.json) << c.script;
    // A result and an error exclude each other; the next test checks the other side.
    EXPECT_FALSE(m.contains("error")) << c.script;
  }
}

TEST_F(PageScriptsInNode, ExecuteSendsTheFailureAndNeverAnEmptyOne) {
  // The text is the error's message, or the thrown value itself when that is no Error. With an
  // empty message an Error still gives its name, and a bare '' gets a fixed text, so the host can
  // tell a failure by a non-empty error.
  const std::pair<const char*, const char*> cases[] = {
      {"throw new Error('boom')", "boom"},
      {"Promise.reject('nope')", "nope"},
      {"(", nullptr},  // a syntax error: the engine's own message
      {"throw ''", "erro sem mensagem"},
      {"throw new Error('')", "Error"},
  };
  for (auto [script, want] : cases) {
    Json out = runInNode(pageExecuteScript(helper(), "r", script), {{"api", "channel"}});
    ASSERT_EQ(out["emitted"].size(), 1u) << script;
    const Json& m = out["emitted"][0]["message"];
    ASSERT_TRUE(m.contains("error")) << script;
    EXPECT_FALSE(m.contains("resultType"));
    // A syntax error's wording belongs to the engine, so that case only asks that some text is
    // there.
    if (want) {
      EXPECT_EQ(m["error"], want) << script;
    } else {
      EXPECT_FALSE(m["error"].get<std::string>().empty());
    }
  }
}

// The script has no time limit of its own and reports nothing while the promise is open, so ending
// such a wait is up to the deadline on the host's side.
TEST_F(PageScriptsInNode, ANeverSettlingPromiseSendsNothing) {
  Json out = runInNode(pageExecuteScript(helper(), "r", "new Promise(function () {})"), {{"api", "channel"}});
  EXPECT_TRUE(out["emitted"].empty());
}

TEST_F(PageScriptsInNode, SendTakesTheFirstRoadThePageOffers) {
  const std::string bridgeURL = pageBridgeURL(kEndpoints);
  struct Case {
    Json page;
    std::size_t emitted, called, beacons, posts;
  };
  const Case cases[] = {
      // The window's page channel, in a page of any origin.
      {{{"api", "channel"}, {"href", "https://site.test/"}, {"beacon", true}}, 1, 0, 0, 0},
      {{{"api", "channel"}, {"href", "quorvel://app/"}, {"beacon", true}}, 1, 0, 0, 0},
      // A channel that refuses the message: the next road.
      {{{"api", "channel-throws"}, {"beacon", true}}, 0, 0, 1, 0},
      // The program's own page without the channel: its event function.
      {{{"api", "emit"}, {"href", "quorvel://app/index.html"}, {"beacon", true}}, 1, 0, 0, 0},
      // An outside page's own object of that name never gets our messages.
      {{{"api", "emit"}, {"href", "https://evil.test/"}, {"beacon", true}}, 0, 0, 1, 0},
      // The program's own page: its bound operation.
      {{{"api", "call"}, {"href", "quorvel://app/"}, {"beacon", true}}, 0, 1, 0, 0},
      // Refused: the same text goes to the bridge route after all.
      {{{"api", "call-rejects"}, {"href", "quorvel://app/"}, {"beacon", true}}, 0, 1, 1, 0},
      // An outside page's own object of that name never learns an operation's name.
      {{{"api", "call"}, {"href", "https://evil.test/"}, {"beacon", true}}, 0, 0, 1, 0},
      {{{"beacon", true}}, 0, 0, 1, 0},
      {{{"beacon", false}}, 0, 0, 0, 1},
      {Json::object(), 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // The script "7" gives the resultText that is looked for on each road below.
    Json out = runInNode(pageExecuteScript(helper(), "r", "7"), c.page);
    EXPECT_EQ(out["emitted"].size(), c.emitted) << c.page.dump();
    EXPECT_EQ(out["called"].size(), c.called) << c.page.dump();
    EXPECT_EQ(out["beacons"].size(), c.beacons) << c.page.dump();
    EXPECT_EQ(out["posts"].size(), c.posts) << c.page.dump();
    for (const auto& call : out["called"]) EXPECT_EQ(call["name"], "InternalBrowserBridgeEvent");
    for (const auto& e : out["emitted"]) {
      EXPECT_EQ(e["event"], "internal-browser:message");
      EXPECT_EQ(e["message"]["resultText"], "7");
      // Other frames of the page have the channel too: the message carries the bridge token.
      if (c.page["api"] == "channel") {
        EXPECT_EQ(e["token"], kEndpoints.bridgeToken);
      }
    }
    // The loops for the other roads run no checks when a road is unused; the counts above are what
    // prove it was.
    for (const auto& b : out["beacons"]) {
      EXPECT_EQ(b["url"], bridgeURL);
      // The comparison is exact and the beacon's charset is in lower case, unlike the plain
      // request's below, so the two are not interchangeable.
      EXPECT_EQ(b["type"], "text/plain;charset=utf-8");
      EXPECT_EQ(b["message"]["resultText"], "7");
    }
    for (const auto& p : out["posts"]) {
      EXPECT_EQ(p["url"], bridgeURL);
      // With no-cors the page may send to another origin but cannot read the answer, and only a
      // few body types such as text/plain are allowed.
      EXPECT_EQ(p["mode"], "no-cors");
      EXPECT_EQ(p["cache"], "no-store");
      // Lets the request outlive the page, as when a message goes out just before the page is
      // left.
      EXPECT_EQ(p["keepalive"], true);
      EXPECT_EQ(p["type"], "text/plain;charset=UTF-8");
      EXPECT_EQ(p["message"]["resultText"], "7");
    }
    // The scripts share the page's global scope with its own code, so a run must leave no new
    // names there.
    EXPECT_TRUE(out["globals"].empty()) << out["globals"].dump();
  }
}

std::string repeated(std::size_t n) { return std::string(n, 'x'); }

TEST_F(PageScriptsInNode, CaptureUploadsSourceAndDocumentAndOnlyALongText) {
  // The last length that travels inside the message and the first that does not. At 131072 there
  // are two uploads and the message, now large, goes as a plain request although a beacon is on
  // offer. At 131073 the text is a third upload and the small message goes by beacon.
  for (std::size_t length : {std::size_t{131072}, std::size_t{131073}}) {
    const bool inline_ = length <= kBridgeInlineTextLimit;
    Json page = {{"beacon", true},         {"href", "https://site.test/p?q=1"}, {"title", "P"},
                 {"source", "<p>served</p>"}, {"html", "<html>rendered</html>"},    {"text", repeated(length)}};
    // The blank in the id shows that it is encoded in the upload address, as cap%201, but left as
    // it is in the message.
    Json out = runInNode(pageCaptureScript(helper(), "cap 1", fullPageCapture()), page);
    auto sent = messagesOf(out);
    ASSERT_EQ(sent.size(), 1u) << out.dump().substr(0, 500);
    // Too large for a beacon: a plain request, not kept alive, so never refused.
    ASSERT_EQ(out["posts"].size(), inline_ ? 1u : 0u);
    if (inline_) {
      EXPECT_EQ(out["posts"][0]["keepalive"], false);
    }
    const Json& m = sent[0];
    EXPECT_EQ(m["kind"], "capture");
    EXPECT_EQ(m["requestId"], "cap 1");
    EXPECT_EQ(m["url"], "https://site.test/p?q=1");
    // Uploaded fields stay in the message as empty strings, which keeps its form the same however
    // each field travelled.
    EXPECT_EQ(m["source"], "");
    EXPECT_EQ(m["html"], "");
    EXPECT_EQ(m["sourceError"], "");
    // Fetched with the page's cookies and past the cache, so the source is what the server gives
    // this visitor now.
    EXPECT_EQ(out["sourceOptions"]["credentials"], "include");
    EXPECT_EQ(out["sourceOptions"]["cache"], "no-store");
    EXPECT_EQ(m["text"].get<std::string>().size(), inline_ ? length : 0) << length;
    ASSERT_EQ(out["uploads"].size(), inline_ ? 2u : 3u) << length;
    // The upload address already has its token parameter, so the rest is joined with '&'.
    const std::string base = pageUploadURL(kEndpoints) + "&request_id=cap%201&field=";
    EXPECT_EQ(out["uploads"][0]["url"], base + "source");
    EXPECT_EQ(out["uploads"][0]["body"], "<p>served</p>");
    EXPECT_EQ(out["uploads"][1]["url"], base + "html");
    EXPECT_EQ(out["uploads"][1]["body"], "<html>rendered</html>");
    for (const auto& u : out["uploads"]) {
      EXPECT_EQ(u["mode"], "cors");
      EXPECT_EQ(u["cache"], "no-store");
      EXPECT_EQ(u["type"], "text/plain;charset=UTF-8");
    }
    if (!inline_) {
      EXPECT_EQ(out["uploads"][2]["body"].get<std::string>().size(), length);
    }
  }
}

TEST_F(PageScriptsInNode, ASourceThatCannotBeFetchedIsNoFailure) {
  // A source that fails to load, as a site may refuse the second request. Its reason goes in
  // sourceError and not in error, so the capture still counts and brings the document and the
  // text.
  Json page = {{"source", nullptr}, {"sourceError", "Load failed"}, {"html", "<html></html>"}, {"text", "hi"}};
  Json out = runInNode(pageCaptureScript(helper(), "r", fullPageCapture()), page);
  auto sent = messagesOf(out);
  ASSERT_EQ(sent.size(), 1u);
  const Json& m = sent[0];
  EXPECT_FALSE(m.contains("error"));
  EXPECT_EQ(m["sourceError"], "Load failed");
  EXPECT_EQ(m["text"], "hi");
  ASSERT_EQ(out["uploads"].size(), 1u);  // the document only: an empty source is not uploaded
  EXPECT_NE(out["uploads"][0]["url"].get<std::string>().find("&field=html"), std::string::npos);
}

TEST_F(PageScriptsInNode, AnUploadRefusedIsTriedOnceMoreWithoutAccessChecks) {
  struct Case {
    Json answers;
    std::size_t uploads;
    const char* error;  // null: the capture succeeds
  };
  // The answers are used in order, one for each upload. In the first row the retry gets through
  // and html follows, three in all. In the others source fails twice and html is never tried, so
  // two. The reason reported is the first answer's trimmed text, so "grande demais" wins over the
  // later rejection; a blank one becomes a fixed text naming the field.
  const Case cases[] = {
      {Json::array({{{"status", 400}, {"text", " campo de captura invalido\n"}}}), 3, nullptr},
      {Json::array({{{"status", 500}, {"text", "  "}}, "reject"}), 2, "falha ao enviar source"},
      {Json::array({{{"status", 413}, {"text", "grande demais"}}, "reject"}), 2, "grande demais"},
      {Json::array({"reject", "reject"}), 2, "network down"},
  };
  for (const auto& c : cases) {
    Json page = {{"source", "s"}, {"html", "h"}, {"uploadAnswers", c.answers}};
    Json out = runInNode(pageCaptureScript(helper(), "r", fullPageCapture()), page);
    auto sent = messagesOf(out);
    ASSERT_EQ(sent.size(), 1u) << c.answers.dump();
    const Json& m = sent[0];
    ASSERT_EQ(out["uploads"].size(), c.uploads) << c.answers.dump();
    // The second upload is the retry of source. Its answer cannot be read in this mode, so it
    // counts as sent unless the request itself fails.
    EXPECT_EQ(out["uploads"][1]["mode"], "no-cors");
    if (c.error) {
      EXPECT_EQ(m["error"], c.error);
      EXPECT_EQ(m.size(), 3u) << m.dump();  // kind, requestId and error only
    } else {
      EXPECT_FALSE(m.contains("error")) << m.dump();
    }
  }
}

TEST_F(PageScriptsInNode, CalibrationTakesTheDocumentForAnEmptySource) {
  Json page = {{"source", ""}, {"html", "<html>doc</html>"}, {"text", "t"}};
  // The document stands in for the empty source and is uploaded under the name source. It is not
  // sent as html as well, so there is one upload and the html field stays empty.
  Json out = runInNode(pageCaptureScript(helper(), "r", targetedPageCapture("calibration")), page);
  ASSERT_EQ(out["uploads"].size(), 1u);
  EXPECT_NE(out["uploads"][0]["url"].get<std::string>().find("&field=source"), std::string::npos);
  EXPECT_EQ(out["uploads"][0]["body"], "<html>doc</html>");
  auto sent = messagesOf(out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["html"], "");
  EXPECT_EQ(sent[0]["text"], "t");

  Json htmlOnly = runInNode(pageCaptureScript(helper(), "r", targetedPageCapture("html")), page);
  // A kind that does not want the source must not ask the server for the page again.
  EXPECT_EQ(htmlOnly["fetchedSource"], 0);
  ASSERT_EQ(htmlOnly["uploads"].size(), 1u);
  ASSERT_EQ(messagesOf(htmlOnly).size(), 1u);
  EXPECT_EQ(messagesOf(htmlOnly)[0]["text"], "");
}

TEST_F(PageScriptsInNode, WithTheEventChannelFieldsTravelInPiecesTheHostPutsTogether) {
  // A document of three pieces whose first boundary would split a surrogate pair.
  std::string html = std::string(262143, 'a') + "\xF0\x9F\x98\x80" + std::string(300000, 'b');
  // The text is one over the inline limit, so it too must travel in pieces.
  Json page = {{"api", "channel"}, {"source", "<p>src</p>"}, {"html", html}, {"text", std::string(131073, 't')}};
  Json out = runInNode(pageCaptureScript(helper(), "r7", fullPageCapture()), page);
  EXPECT_TRUE(out["uploads"].empty());
  // A real inbox puts the pieces together, so this test fails if the page and the host stop
  // agreeing on the form of a piece.
  BridgeInbox inbox;
  inbox.await("r7");
  int pieces = 0;
  for (const auto& e : out["emitted"]) {
    EXPECT_EQ(e["event"], "internal-browser:message");
    pieces += e["message"]["kind"] == "capturePiece";
    // As the page sent it: a piece's text follows its head unescaped.
    inbox.handle(e["text"].get<std::string>());
  }
  // One piece for the source, three for the document and one for the text. In the page's UTF-16
  // units the document is 262143 + 2 + 300000 = 562145 long; a cut at 262144 would fall inside the
  // emoji, so it has to move, and the rest still needs two more pieces.
  EXPECT_EQ(pieces, 1 + 3 + 1);
  // Everything was handled in the loop above, so the answer must be there already and a deadline
  // of now is enough.
  auto m = inbox.waitAnswer("r7", BridgeInbox::Clock::now());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "<p>src</p>");
  // Compared as a bool so that a mismatch prints the size and not half a megabyte of text.
  EXPECT_TRUE(m->html == html) << m->html.size();
  EXPECT_EQ(m->text.size(), 131073u);
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
}

}  // namespace
}  // namespace quorvel
