/*
 * Checks how published version documents are fetched, read and compared, and how the result leads
 * to an offered update, a required one or the start of a separate updater program. The small tests
 * cover the text and number handling first. The fixture tests then put documents on a local HTTP
 * site, call checkProductUpdate with a context that collects log lines, and compare the resulting
 * status. The launch tests go one step further and look at what a fake launcher was asked to
 * start. Environment variables carry the site's addresses, so the site has to be running before
 * they are set.
 */
#include "core/launch/product_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/file_io.h"
#include "tests/support/fakes.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NormalizeVersionString, StripsBlanksQuotesAndOneLeadingV) {
  // Outer blanks and both kinds of quotes go first, then one lower-case v, then one upper-case V,
  // and blanks again at the end. That order explains the uneven pair: vV1.2 loses both letters,
  // while Vv1.2 loses only the V and stays v1.2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" 1.0.136\n", "1.0.136"}, {"v1.2", "1.2"},    {"V1.2", "1.2"},    {"vV1.2", "1.2"},
      {"Vv1.2", "v1.2"},         {"\"'v 2.0'\"", "2.0"}, {" \" v3 \" ", "3"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeVersionString(in), want) << in;
}

TEST(ParseComparableVersion, NeedsWholeNonNegativeParts) {
  auto v = parseComparableVersion("v1. 10 .0");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<long long>{1, 10, 0}));
  // The last entry has twenty digits and does not fit in a long long, so it has to be refused
  // rather than wrapped. Signs are refused in both directions, while blanks around a part are
  // accepted, as the 10 above shows.
  for (std::string_view bad : {"", "v", "1..2", "1.0-beta", "1.-1", "1.+1", "1.x", ".1", "1.", "99999999999999999999"}) {
    EXPECT_FALSE(parseComparableVersion(bad)) << bad;
  }
}

TEST(CompareVersionStrings, ComparesPartByPart) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero. If either
  // side does not parse the answer is 0, which keeps a malformed version from counting as newer:
  // 1..2 against 1.0 gives 0, not 1.
  const Case cases[] = {
      {"1.0", "1.0.0", 0},     {"1.10", "1.9", 1},   {"1.9", "1.10", -1}, {"1.0.136", "1.0.135", 1},
      {"v1.0.135", "1.0.135", 0}, {"2", "1.99.99", 1}, {"1.0.0.1", "1.0", 1}, {"1..2", "1.0", 0},
      {"1.0", "1.0-beta", 0},  {"", "1", 0},
  };
  for (auto c : cases) EXPECT_EQ(compareVersionStrings(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(FirstStringFromMap, TakesTheFirstUsableKey) {
  // The order of the requested keys decides, not their order in the document: asking for e before
  // d gives true, although d comes first. Null, blank text, the literal nil marker and absent keys
  // are passed over; numbers and booleans count and are turned into text.
  Json doc = Json::parse(R"({"a":null,"b":"  ","c":"<nil>","d":1.1,"e":true,"f":" x ","g":7})");
  EXPECT_EQ(firstStringFromMap(doc, "fb", {"a", "b", "c", "d", "e"}), "1.1");
  EXPECT_EQ(firstStringFromMap(doc, "fb", {"e", "d"}), "true");
  EXPECT_EQ(firstStringFromMap(doc, "fb", {"zz", "f"}), "x");
  EXPECT_EQ(firstStringFromMap(doc, "fb", {"g"}), "7");
  EXPECT_EQ(firstStringFromMap(doc, "fb", {"a", "b", "c", "missing"}), "fb");
  EXPECT_EQ(firstStringFromMap(Json::array(), "fb", {"a"}), "fb");
}

// Serves fixed documents by path; other paths answer 404.
class DocumentSite {
 public:
  DocumentSite() {
    // Looks the path up at request time under the lock, so a document put after the server has
    // started is served on the next fetch, and a repeated put replaces the earlier body.
    server_.get(R"(/.*)", [this](const TestRequest& req, HttpAnswer& res) {
      std::lock_guard lock(mu_);
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      res.setContent(it->second, "application/json");
    });
    server_.start();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    docs_[path] = std::move(body);
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  int requests() const { return server_.requests(); }

 private:
  LoopbackHttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
};

TEST(FetchRemoteProductVersion, ReadsEveryAcceptedForm) {
  DocumentSite site;
  struct Case {
    std::string body;
    bool minimum;
    std::string version, download;
  };
  // The flag picks which keys are read: the same body with version 3.0 and min_version 0.9 yields
  // 3.0 when it is false and 0.9 when it is true. A minimum document gives no download address
  // even if it contains one. Within one kind the first usable key wins, so a null version and an
  // empty product_version lead on to latest_version.
  const Case cases[] = {
      {"v1.0.136\n", false, "1.0.136", ""},
      {"\"v1.0.136\"", false, "1.0.136", ""},
      {R"({"version":"1.2","download_url":" https://x.example/q "})", false, "1.2", "https://x.example/q"},
      {R"({"version":null,"product_version":"","latest_version":"v2.1","url":"u"})", false, "2.1", "u"},
      {R"({"current_version":1.5,"download":"d"})", false, "1.5", "d"},
      {R"({"min_version":"1.1","version":"9"})", true, "1.1", ""},
      {R"({"minimum_version":"<nil>","minversion":"1.0.140","download_url":"ignored"})", true, "1.0.140", ""},
      {R"({"version":"3.0","min_version":"0.9"})", false, "3.0", ""},
      {R"({"version":"3.0","min_version":"0.9"})", true, "0.9", ""},
  };
  HttpClient client(2s);
  for (const auto& c : cases) {
    site.put("/doc", c.body);
    auto got = fetchRemoteProductVersion(&client, site.url("/doc"), c.minimum);
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(got->version, c.version) << c.body;
    EXPECT_EQ(got->downloadURL, c.download) << c.body;
  }
}

TEST(FetchRemoteProductVersion, UnusableDocumentsFail) {
  DocumentSite site;
  HttpClient client(2s);
  for (std::string body : {"", "  \n", "1..2", "1.0-beta", R"({"name":"x"})", R"({})", "[1,2]", "<html>oops</html>"}) {
    site.put("/doc", body);
    EXPECT_FALSE(fetchRemoteProductVersion(&client, site.url("/doc"), false)) << body;
  }
  // Keys of the other document do not count.
  site.put("/doc", R"({"min_version":"1.1"})");
  EXPECT_FALSE(fetchRemoteProductVersion(&client, site.url("/doc"), false));
  site.put("/doc", R"({"latest_version":"1.1"})");
  EXPECT_FALSE(fetchRemoteProductVersion(&client, site.url("/doc"), true));

  EXPECT_FALSE(fetchRemoteProductVersion(&client, site.url("/absent"), false));
  EXPECT_FALSE(fetchRemoteProductVersion(nullptr, site.url("/doc"), false));
  EXPECT_FALSE(fetchRemoteProductVersion(&client, "  ", false));
}

TEST(FetchRemoteProductVersion, ReadsOnlyTheFirst64KiB) {
  DocumentSite site;
  HttpClient client(2s);
  // The body is 70007 bytes long, but the cut at 65536 loses only trailing blanks, so the version
  // is still found.
  site.put("/doc", "1.0.136" + std::string(70000, ' '));
  auto got = fetchRemoteProductVersion(&client, site.url("/doc"), false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->version, "1.0.136");
  // Here the version starts at offset 65536, the first byte past the limit, so what is read is
  // blank and fails like an empty document.
  site.put("/doc", std::string(65536, ' ') + "1.0.136");
  EXPECT_FALSE(fetchRemoteProductVersion(&client, site.url("/doc"), false));
}

// Points the build settings' addresses at a loopback site for one test.
class ProductUpdateTest : public ::testing::Test {
 protected:
  // site_ is declared before the three ScopedEnv members, so it is already started when url() is
  // called in this list; moving it below them would use an unbuilt object.
  ProductUpdateTest()
      : versionURL_("QUORVEL_PRODUCT_VERSION_DOCUMENT_URL", site_.url("/download/version.json")),
        minimumURL_("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", site_.url("/download/minversion.json")),
        downloadURL_("QUORVEL_PRODUCT_DOWNLOAD_URL", "https://downloads.test/quorvel") {}

  // Leaves mode and distribution at their defaults, which allow a check. The log function holds
  // this, so a context must not outlive the fixture, and lines from repeated checks in one test
  // add up in logs_.
  ProductUpdateContext context() {
    ProductUpdateContext c;
    c.log = [this](std::string_view line) { logs_.emplace_back(line); };
    c.launcher = &launcher_;
    return c;
  }

  DocumentSite site_;
  ScopedEnv versionURL_, minimumURL_, downloadURL_;
  std::vector<std::string> logs_;
  FakeProcessLauncher launcher_;
};

TEST_F(ProductUpdateTest, NewerVersionIsOffered) {
  site_.put("/download/version.json", "v1.0.136");
  site_.put("/download/minversion.json", R"({"min_version":"1.0.100"})");
  auto s = checkProductUpdate(context());
  // 136 is above our 135, so an update is available, and the minimum's 100 is below it, so it is
  // not required. The plain-text document has no address, hence the one from the download setting.
  // The literal 1.0.135 is the program's own version: the context does not supply it, so these
  // tests change together with it.
  EXPECT_EQ(s, (ProductUpdateStatus{.checked = true,
                                    .available = true,
                                    .required = false,
                                    .current_version = "1.0.135",
                                    .latest_version = "1.0.136",
                                    .minimum_version = "1.0.100",
                                    .download_url = "https://downloads.test/quorvel",
                                    .message = "Foi detectada uma versão 1.0.136 mais nova."}));
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"checked":true,"available":true,"required":false,"current_version":"1.0.135",)"
            R"("latest_version":"1.0.136","minimum_version":"1.0.100",)"
            R"("download_url":"https://downloads.test/quorvel","message":"Foi detectada uma versão 1.0.136 mais nova."})");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ProductUpdateTest, CurrentVersionOffersNothing) {
  site_.put("/download/version.json", R"({"version":"1.0.135","download_url":"https://x.test/q"})");
  auto s = checkProductUpdate(context());
  EXPECT_TRUE(s.checked);
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.required);
  EXPECT_EQ(s.latest_version, "1.0.135");
  EXPECT_EQ(s.minimum_version, "");
  EXPECT_EQ(s.download_url, "https://x.test/q");
  EXPECT_EQ(s.message, "");
  // The missing minimum document is only logged.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], ::testing::StartsWith("product update: minimum version: GET "));
  EXPECT_THAT(logs_[0], ::testing::HasSubstr("status 404"));
}

TEST_F(ProductUpdateTest, MinimumAboveOursRequiresTheUpdate) {
  site_.put("/download/minversion.json", R"({"min_version":"1.1"})");
  auto s = checkProductUpdate(context());
  // No version document exists yet, so latest_version is taken from the minimum. Being below the
  // minimum is enough for both available and required: 1.1 against 1.0.135 is decided in the
  // second part, 1 against 0.
  EXPECT_EQ(s, (ProductUpdateStatus{.checked = true,
                                    .available = true,
                                    .required = true,
                                    .current_version = "1.0.135",
                                    .latest_version = "1.1",
                                    .minimum_version = "1.1",
                                    .download_url = "https://downloads.test/quorvel",
                                    .message = "A versão atual 1.0.135 não pode mais ser utilizada."}));

  // A latest version below the minimum is raised to it; one above it stays.
  site_.put("/download/version.json", "1.0.200");
  EXPECT_EQ(checkProductUpdate(context()).latest_version, "1.1");
  site_.put("/download/version.json", "2.0");
  s = checkProductUpdate(context());
  EXPECT_TRUE(s.required);
  EXPECT_EQ(s.latest_version, "2.0");
  EXPECT_EQ(s.message, "A versão atual 1.0.135 não pode mais ser utilizada.");
}

TEST_F(ProductUpdateTest, UnreachableSiteGivesNothingAndLogsWhy) {
  ScopedEnv v("QUORVEL_PRODUCT_VERSION_DOCUMENT_URL", "http://127.0.0.1:1/download/version.json");
  ScopedEnv m("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", "http://127.0.0.1:1/download/minversion.json");
  auto s = checkProductUpdate(context());
  EXPECT_EQ(s, ProductUpdateStatus{.current_version = "1.0.135"});
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_THAT(logs_[0], ::testing::StartsWith("product update: latest version: GET http://127.0.0.1:1/download/version.json: "));
  EXPECT_THAT(logs_[1], ::testing::StartsWith("product update: minimum version: GET http://127.0.0.1:1/download/minversion.json: "));
}

TEST_F(ProductUpdateTest, SlowSiteIsGivenUpAtTheRequestLimit) {
  site_.put("/download/version.json", "2.0");
  LoopbackHttpServer slow;
  slow.get("/v", [&slow](const TestRequest&, HttpAnswer& res) {
    slow.holdUntilReleased();
    res.setContent("9.0", "text/plain");
  });
  slow.start();
  ScopedEnv m("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", slow.url("/v"));
  auto c = context();
  c.requestLimit = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto s = checkProductUpdate(c);
  // Seven seconds leaves ample room above the 1.5 second limit, so a busy machine does not fail
  // the test, while still showing that the held request was abandoned.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  slow.release();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.required);
  EXPECT_EQ(s.minimum_version, "");
  EXPECT_EQ(logs_.size(), 1u);
}

TEST_F(ProductUpdateTest, OnlyTheManagerOutsideADistributionChecks) {
  site_.put("/download/version.json", "2.0");
  DistributionRuntime dist;
  auto c = context();
  c.distribution = &dist;
  EXPECT_EQ(checkProductUpdate(c), ProductUpdateStatus{.current_version = "1.0.135"});
  for (auto mode : {LaunchMode::App, LaunchMode::AI, LaunchMode::InternalBrowser, LaunchMode::RemoteApp,
                    LaunchMode::Distributed}) {
    // A fresh context drops the distribution pointer, so the mode alone has to stop the check.
    c = context();
    c.launchMode = mode;
    EXPECT_EQ(checkProductUpdate(c), ProductUpdateStatus{.current_version = "1.0.135"}) << mode;
  }
  // No request at all shows that the check is declined before the network is touched; the last
  // line proves that the same documents do give an update when it is allowed.
  EXPECT_EQ(site_.requests(), 0);
  EXPECT_TRUE(checkProductUpdate(context()).available);
}

class ProductUpdaterLaunchTest : public ProductUpdateTest {
 protected:
  ProductUpdateContext launchContext(fs::path exe) {
    auto c = context();
    c.executablePath = [exe]() -> Result<fs::path> { return exe; };
    return c;
  }
  fs::path placeUpdater(const fs::path& dir) {
    fs::create_directories(dir);
    auto p = dir / "update_quorvel";
    EXPECT_TRUE(writeFile(p, "#!/bin/sh\n"));
    return p;
  }
  TempDir tmp_;
};

TEST_F(ProductUpdaterLaunchTest, StartsTheUpdaterWithTheUpdateDetails) {
  site_.put("/download/version.json", R"({"version":"1.0.140","download_url":"https://cdn.test/q-1.0.140"})");
  auto exe = tmp_.path() / "app" / "quorvel";
  auto updater = placeUpdater(tmp_.path() / "app");
  ASSERT_TRUE(launchProductUpdater(launchContext(exe), ""));
  ASSERT_EQ(launcher_.starts().size(), 1u);
  auto start = launcher_.starts()[0];
  EXPECT_EQ(start.exe, updater);
  EXPECT_EQ(start.workdir, tmp_.path() / "app");
  // Later checks read these by position: index 5 is the target version and index 7 the download
  // address.
  EXPECT_EQ(start.args, (std::vector<std::string>{"--app-exe", exe.string(), "--current-version", "1.0.135",
                                                  "--target-version", "1.0.140", "--download-url",
                                                  "https://cdn.test/q-1.0.140"}));

  // An explicit version is normalised and wins over the check's.
  ASSERT_TRUE(launchProductUpdater(launchContext(exe), " v2.0 "));
  EXPECT_EQ(launcher_.starts().at(1).args.at(5), "2.0");
}

TEST_F(ProductUpdaterLaunchTest, UnreadSiteFallsBackToTheDownloadSetting) {
  auto exe = tmp_.path() / "quorvel";
  placeUpdater(tmp_.path());
  ASSERT_TRUE(launchProductUpdater(launchContext(exe), ""));
  auto args = launcher_.starts().at(0).args;
  EXPECT_EQ(args.at(5), "");
  EXPECT_EQ(args.at(7), "https://downloads.test/quorvel");
}

TEST_F(ProductUpdaterLaunchTest, FindsTheUpdaterInTheBuildFolders) {
  // The search goes beside the program, then build/bin under its folder, then build/bin under the
  // parent. Files are added from the last place to the first, so each new one must win over those
  // already there.
  auto exe = tmp_.path() / "a" / "quorvel";
  fs::create_directories(tmp_.path() / "a");
  // A folder of that name does not count.
  fs::create_directories(tmp_.path() / "a" / "update_quorvel");
  auto above = placeUpdater(tmp_.path() / "build" / "bin");
  EXPECT_EQ(locateProductUpdaterExecutable(exe), above);
  auto inside = placeUpdater(tmp_.path() / "a" / "build" / "bin");
  EXPECT_EQ(locateProductUpdaterExecutable(exe), inside);
  fs::remove(tmp_.path() / "a" / "update_quorvel");
  auto beside = placeUpdater(tmp_.path() / "a");
  EXPECT_EQ(locateProductUpdaterExecutable(exe), beside);
}

TEST_F(ProductUpdaterLaunchTest, RefusesWithoutAnUpdaterAndReportsStartErrors) {
  auto exe = tmp_.path() / "quorvel";
  auto s = launchProductUpdater(launchContext(exe), "2.0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "o arquivo update_quorvel não foi encontrado ao lado do Quorvel");
  EXPECT_TRUE(launcher_.starts().empty());

  auto c = launchContext(exe);
  // No updater has been placed yet, so getting this text instead of the not-found one shows that
  // the program's path is resolved before the search.
  c.executablePath = []() -> Result<fs::path> { return fail("readlink /proc/self/exe: gone"); };
  s = launchProductUpdater(c, "2.0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "readlink /proc/self/exe: gone");

  placeUpdater(tmp_.path());
  launcher_.onStart([](const FakeProcessLauncher::Start&) -> Status { return fail("fork/exec: permission denied"); });
  s = launchProductUpdater(launchContext(exe), "2.0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "fork/exec: permission denied");
}

}  // namespace
}  // namespace quorvel
