/*
 * Tests the steps that make sure a web view runtime is present: check, install if missing, then
 * check again until it appears. The first tests drive ensureWebViewPrerequisite through a scripted
 * probe, a fake installer and a recorded sleep, so no real waiting or installing takes place. The
 * later ones work on the real BootstrapperInstaller, which finds or downloads its setup file, has
 * it verified and only then runs it; verifying and running are replaced by functions of
 * InstallerRig, while downloads come from a local HTTP server. The last test covers the separate
 * WebKit version rule.
 */
#include "core/launch/webview_prerequisite.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/file_io.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Answers from a script of results; the last one repeats.
struct ScriptedProbe : WebViewRuntimeProbe {
  std::deque<Result<bool>> answers;
  int calls = 0;
  Result<bool> installed() override {
    ++calls;
    // Copied before the pop, since a reference to the front would dangle. answers must hold at
    // least one entry, because front() on an empty deque is undefined; the last entry stays, so a
    // single false means the runtime never appears.
    auto r = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return r;
  }
};

struct RecordingProgress : PrerequisiteProgress {
  std::vector<std::string>* log;
  explicit RecordingProgress(std::vector<std::string>* l) : log(l) {}
  void setStatus(std::string_view text) override { log->push_back(std::string(text)); }
  void close() override { log->push_back("<close>"); }
};

struct FakeInstaller : WebViewInstaller {
  Status result = ok();
  int calls = 0;
  Status install(PrerequisiteProgress& p) override {
    ++calls;
    p.setStatus("<install>");
    return result;
  }
};

struct Flow {
  ScriptedProbe probe;
  FakeInstaller installer;
  std::vector<std::string> log;
  std::vector<std::chrono::milliseconds> sleeps;
  Status run() {
    // The environment points into this Flow and its callbacks capture it, so it is valid only for
    // this call. Sleeps are recorded instead of waited for, which keeps the long retry case fast.
    PrerequisiteEnvironment env{
        .probe = &probe,
        .installer = &installer,
        .startProgress = [&] { return std::make_unique<RecordingProgress>(&log); },
        .sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); },
    };
    return ensureWebViewPrerequisite(env);
  }
};

TEST(EnsureWebViewPrerequisite, PresentRuntimeOpensNothing) {
  Flow f;
  f.probe.answers = {true};
  EXPECT_TRUE(f.run());
  EXPECT_EQ(f.installer.calls, 0);
  EXPECT_TRUE(f.log.empty());
}

TEST(EnsureWebViewPrerequisite, CheckErrorEndsAtOnce) {
  Flow f;
  f.probe.answers = {fail("acesso negado")};
  auto s = f.run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nao foi possivel verificar o Microsoft Edge WebView2 Runtime: acesso negado");
  EXPECT_EQ(f.installer.calls, 0);
}

TEST(EnsureWebViewPrerequisite, InstallsThenFindsTheRuntimeLate) {
  Flow f;
  // Four answers: one for the first check and three for the re-checks, with a sleep before the
  // second and third re-check only, which makes two.
  f.probe.answers = {false, false, false, true};
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.probe.calls, 4);
  // The first re-check comes at once, the next ones a second apart.
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"Preparando o instalador do WebView2...", "<install>",
                                             "Verificando se a instalação foi concluída...", "<close>"}));
}

TEST(EnsureWebViewPrerequisite, FailuresCloseTheProgressWindow) {
  {
    Flow f;
    f.probe.answers = {false};
    f.installer.result = fail("sem rede");
    auto s = f.run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "sem rede");
    EXPECT_EQ(f.log.back(), "<close>");
  }
  {
    Flow f;
    f.probe.answers = {false};
    auto s = f.run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "o Microsoft Edge WebView2 Runtime nao ficou disponivel apos a instalacao");
    // One first check plus twenty re-checks make 21 calls, and nineteen sleeps lie between the
    // twenty re-checks. Changing the number of retries changes both figures.
    EXPECT_EQ(f.probe.calls, 21);
    EXPECT_EQ(f.sleeps.size(), 19u);
    EXPECT_EQ(f.log.back(), "<close>");
  }
  {
    Flow f;
    // The second answer fails during the re-check, whose text differs from that of the first
    // check, so a reader can tell at which stage it went wrong.
    f.probe.answers = {false, fail("chave ilegível")};
    auto s = f.run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "nao foi possivel revalidar o Microsoft Edge WebView2 Runtime: chave ilegível");
    EXPECT_EQ(f.log.back(), "<close>");
  }
}

TEST(EnsureWebViewPrerequisite, WorksWithoutProgressWindow) {
  Flow f;
  f.probe.answers = {false, true};
  // An empty startProgress is allowed, yet install() takes its progress by reference, so an object
  // still has to be passed to it. The empty sleep is not reached: the first re-check succeeds at
  // once.
  PrerequisiteEnvironment env{.probe = &f.probe, .installer = &f.installer, .startProgress = {}, .sleep = {}};
  EXPECT_TRUE(ensureWebViewPrerequisite(env));
  EXPECT_EQ(f.installer.calls, 1);
}

// A loopback server standing in for the official download link.
class DownloadServer {
 public:
  DownloadServer() {
    server_.get("/fwlink/p/", [](const TestRequest&, HttpAnswer& res) {
      res.status = 302;
      res.setHeader("Location", "/files/setup.exe");
    });
    server_.get("/files/setup.exe", [](const TestRequest&, HttpAnswer& res) {
      res.setContent("MZ-bootstrapper", "application/octet-stream");
    });
    server_.get("/missing", [](const TestRequest&, HttpAnswer& res) {
      res.status = 404;
      res.setContent("not here", "text/plain");
    });
    server_.start();
  }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  LoopbackHttpServer server_;
};

TEST(DownloadWebView2Bootstrapper, FollowsRedirectsAndRenamesIntoPlace) {
  DownloadServer server;
  TempDir tmp;
  auto target = tmp.path() / "setup.exe";
  ASSERT_TRUE(downloadWebView2Bootstrapper(server.url("/fwlink/p/?LinkId=2124703"), target, std::chrono::seconds(5)));
  EXPECT_EQ(*readFile(target), "MZ-bootstrapper");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(DownloadWebView2Bootstrapper, ErrorsLeaveNoTemporaryFile) {
  DownloadServer server;
  TempDir tmp;
  auto target = tmp.path() / "setup.exe";
  auto s = downloadWebView2Bootstrapper(server.url("/missing"), target, std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "download do bootstrapper oficial do WebView2 falhou com HTTP 404");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // The remaining cases fail at connecting, at reading the address and at creating the temporary
  // file, each with its own opening words; only the beginning is compared because the rest comes
  // from the underlying error.
  s = downloadWebView2Bootstrapper("http://127.0.0.1:1/x", target, std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("nao foi possivel baixar o bootstrapper oficial do WebView2: ")) << s.error().text();

  s = downloadWebView2Bootstrapper("::not a url::", target, std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("nao foi possivel preparar o download do WebView2: ")) << s.error().text();

  // The folders are missing and the download does not create them, so the caller has to. The
  // server does have this file, so only the local path can be the cause.
  s = downloadWebView2Bootstrapper(server.url("/files/setup.exe"), tmp.path() / "no" / "such" / "x.exe",
                                   std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("nao foi possivel criar o bootstrapper temporario do WebView2: "));
}

// Member order matters: exeDir is built from tmp, and progress holds a pointer to log. The seams
// capture this, so an installer must not outlive its rig; in return verdict and outcome are read
// at call time and can be changed between runs.
struct InstallerRig {
  TempDir tmp;
  fs::path exeDir = tmp.path() / "bin";
  std::vector<fs::path> verified;
  std::vector<std::pair<fs::path, std::vector<std::string>>> ran;
  Status verdict = ok();
  InstallerRun outcome;
  std::vector<std::string> log;
  RecordingProgress progress{&log};

  BootstrapperSeams seams(std::string url) {
    fs::create_directories(exeDir);
    BootstrapperSeams s;
    s.executablePath = [this]() -> Result<fs::path> { return exeDir / "quorvel"; };
    s.cacheDir = tmp.path() / "cache" / "ostrane" / "quorvel" / "webview2";
    s.downloadURL = std::move(url);
    s.downloadLimit = std::chrono::seconds(5);
    s.verify = [this](const fs::path& p) {
      verified.push_back(p);
      return verdict;
    };
    s.run = [this](const fs::path& p, const std::vector<std::string>& args, std::chrono::seconds limit) {
      EXPECT_EQ(limit, std::chrono::minutes(8));
      ran.emplace_back(p, args);
      return outcome;
    };
    return s;
  }
};

TEST(BootstrapperInstaller, PrefersTheFileBesideTheExecutable) {
  InstallerRig rig;
  // Nothing is expected to answer at this address, so an attempted download would fail the test.
  auto seams = rig.seams("http://127.0.0.1:1/unused");
  fs::create_directories(rig.exeDir / "webview2");
  ASSERT_TRUE(writeFile(rig.exeDir / "webview2" / "MicrosoftEdgeWebView2Setup.exe", "sub"));
  auto got = resolveWebView2Bootstrapper(seams, rig.progress);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, rig.exeDir / "webview2" / "MicrosoftEdgeWebView2Setup.exe");
  ASSERT_TRUE(writeFile(rig.exeDir / "MicrosoftEdgeWebView2Setup.exe", "beside"));
  EXPECT_EQ(*resolveWebView2Bootstrapper(seams, rig.progress), rig.exeDir / "MicrosoftEdgeWebView2Setup.exe");
  EXPECT_TRUE(rig.log.empty());  // no download needed
}

TEST(BootstrapperInstaller, DownloadsOnceThenReusesTheCache) {
  DownloadServer server;
  InstallerRig rig;
  // The cache folder does not exist yet, so this run also shows that the installer creates it.
  BootstrapperInstaller installer(rig.seams(server.url("/fwlink/p/?LinkId=2124703")));
  ASSERT_TRUE(installer.install(rig.progress));
  auto cached = rig.tmp.path() / "cache" / "ostrane" / "quorvel" / "webview2" / "MicrosoftEdgeWebView2Setup.exe";
  EXPECT_EQ(*readFile(cached), "MZ-bootstrapper");
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0].first, cached);
  EXPECT_EQ(rig.ran[0].second, std::vector<std::string>{"/install"});
  EXPECT_EQ(rig.verified, std::vector<fs::path>{cached});
  EXPECT_EQ(rig.log, (std::vector<std::string>{
                         "Baixando o instalador do WebView2 da Microsoft...\n(Aguarde, dependendo da sua internet pode demorar)",
                         "Instalando o WebView2 no Windows...\n(Isso pode levar alguns minutos)"}));

  // A later run finds the cached file: no second download (the server is not asked).
  BootstrapperInstaller offline(rig.seams("http://127.0.0.1:1/down"));
  rig.log.clear();
  ASSERT_TRUE(offline.install(rig.progress));
  EXPECT_EQ(rig.log.size(), 1u);
}

TEST(BootstrapperInstaller, NeverRunsAnUnverifiedFile) {
  DownloadServer server;
  InstallerRig rig;
  rig.verdict = fail("assinatura ausente");
  BootstrapperInstaller installer(rig.seams(server.url("/files/setup.exe")));
  auto s = installer.install(rig.progress);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().ends_with("não foi executado: assinatura ausente")) << s.error().text();
  EXPECT_TRUE(rig.ran.empty());

  auto seams = rig.seams(server.url("/files/setup.exe"));
  seams.verify = nullptr;  // no verifier at all is a refusal too
  // Set back to ok so that the refusal can only come from the missing verifier.
  rig.verdict = ok();
  EXPECT_FALSE(BootstrapperInstaller(seams).install(rig.progress));
  EXPECT_TRUE(rig.ran.empty());
}

TEST(BootstrapperInstaller, RunFailuresCarryTheirTexts) {
  InstallerRig rig;
  // Must come before rig.seams(), which creates the same folder: create_directories returns true
  // only when it made something, and the assertion relies on that.
  ASSERT_TRUE(fs::create_directories(rig.exeDir));
  ASSERT_TRUE(writeFile(rig.exeDir / "MicrosoftEdgeWebView2Setup.exe", "x"));
  rig.outcome = {.timedOut = true, .error = "killed"};
  auto s = BootstrapperInstaller(rig.seams("")).install(rig.progress);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "a instalacao silenciosa do Microsoft Edge WebView2 Runtime excedeu o tempo limite");
  rig.outcome = {.timedOut = false, .error = "exit status 3"};
  s = BootstrapperInstaller(rig.seams("")).install(rig.progress);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nao foi possivel instalar o Microsoft Edge WebView2 Runtime automaticamente: exit status 3");

  auto seams = rig.seams("");
  // The setup file is in place, yet the run stops here, because its folder is found through the
  // program's path.
  seams.executablePath = []() -> Result<fs::path> { return fail("readlink falhou"); };
  s = BootstrapperInstaller(seams).install(rig.progress);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "nao foi possivel localizar o executavel atual: readlink falhou");
}

TEST(EnsureWebKitPrerequisite, NamesThePackageWhenTooOld) {
  // The lower bound 2.40.0 itself passes, and parts compare from the left: 3.0.0 passes although
  // its minor 0 is below 40, and 2.38.6 fails although its patch 6 is above 0.
  EXPECT_TRUE(ensureWebKitPrerequisite({2, 40, 0}));
  EXPECT_TRUE(ensureWebKitPrerequisite({2, 50, 6}));
  EXPECT_TRUE(ensureWebKitPrerequisite({3, 0, 0}));
  auto s = ensureWebKitPrerequisite({2, 38, 6});
  ASSERT_FALSE(s);
  // Only the found version, the required one and the package name are pinned; the wording around
  // them may change.
  EXPECT_NE(s.error().text().find("2.38.6"), std::string::npos);
  EXPECT_NE(s.error().text().find("2.40.0"), std::string::npos);
  EXPECT_NE(s.error().text().find("libwebkit2gtk-4.1-0"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
