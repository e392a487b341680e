/*
 * Makes sure the web view runtime is there before a window needs it. ensureWebViewPrerequisite
 * drives a probe and an installer: it asks the probe, runs the installer if needed, then asks
 * again until the runtime shows up or the attempts run out. For WebView2, BootstrapperInstaller
 * finds or downloads the bootstrapper, has its signature verified and only then runs it. For
 * WebKitGTK the same flow gets a probe with fixed versions and an installer that only explains
 * which package to install.
 */
#include "core/launch/webview_prerequisite.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/descriptor.h"
#include "base/paths.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Stands in when no progress window is wanted or none could be made, so the installers can use
// their progress reference without testing it.
class NoProgress : public PrerequisiteProgress {
 public:
  void setStatus(std::string_view) override {}
  void close() override {}
};

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::unexpected<Error> wrapped(std::string_view context, const Error& cause) {
  return std::unexpected(cause.wrap(context));
}

// One download into an open temporary file; the body is written only once the
// final answer is known to be a success.
struct Download {
  // Lies beside the final path, so the closing rename stays within one directory and the final
  // name appears in a single step.
  fs::path tmp;
  int fd = -1;
  long status = 0;
  CURL* curl = nullptr;
  std::string createError;
  std::string writeError;

  // libcurl takes any return value other than n as a failure and aborts the transfer. The cause is
  // therefore kept in createError or writeError, where the caller finds it after
  // curl_easy_perform.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Download*>(self);
    size_t n = size * count;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &d->status);
    // Claiming the bytes of an error page lets the transfer end normally, so the caller reports
    // the HTTP status and not a write error.
    if (d->status < 200 || d->status > 299) return n;  // discarded; the status decides
    if (!d->open()) return 0;
    if (const int code = writeAll(d->fd, std::string_view(data, n)); code != 0) {
      d->writeError = std::strerror(code);
      return 0;
    }
    return n;
  }

  // May be called again once the file is open; fd >= 0 means it already is. O_TRUNC drops what an
  // interrupted download left under the temporary name.
  bool open() {
    if (fd >= 0) return true;
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) createError = fmt::format("open {}: {}", tmp.string(), std::strerror(errno));
    return fd >= 0;
  }
};

}  // namespace

// probe and installer must be set; startProgress and sleep may be empty. A probe that fails is not
// taken for a missing runtime: its error is returned and nothing is installed.
Status ensureWebViewPrerequisite(const PrerequisiteEnvironment& env) {
  auto present = env.probe->installed();
  if (!present) return wrapped("nao foi possivel verificar o Microsoft Edge WebView2 Runtime", present.error());
  if (*present) return ok();

  std::unique_ptr<PrerequisiteProgress> progress;
  if (env.startProgress) progress = env.startProgress();
  if (!progress) progress = std::make_unique<NoProgress>();
  // Every way out below closes the progress window first.
  auto finish = [&](Status s) {
    progress->close();
    return s;
  };

  progress->setStatus("Preparando o instalador do WebView2...");
  if (auto s = env.installer->install(*progress); !s) return finish(s);

  progress->setStatus("Verificando se a instalação foi concluída...");
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The first look comes at once and each later one after a second, so 20 attempts wait 19
    // seconds in total. A failing probe ends the loop early.
    if (attempt > 0 && env.sleep) env.sleep(std::chrono::seconds(1));
    auto again = env.probe->installed();
    if (!again) return finish(wrapped("nao foi possivel revalidar o Microsoft Edge WebView2 Runtime", again.error()));
    if (*again) return finish(ok());
  }
  return finish(fail("o Microsoft Edge WebView2 Runtime nao ficou disponivel apos a instalacao"));
}

// XDG_CACHE_HOME goes first, then .cache in HOME, then the temporary folder. A variable set to an
// empty string counts as unset, since it would otherwise give a relative path.
fs::path webView2CacheDir() {
  fs::path base;
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) base = v;
  else if (const char* h = std::getenv("HOME"); h && *h) base = fs::path(h) / ".cache";
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "ostrane" / "quorvel" / "webview2";
}

// Looks beside the executable, then in its webview2 folder, then in the cache, and goes to the
// network only when all three lack the file. It does not judge what it finds:
// BootstrapperInstaller::install verifies the file whichever way it came.
Result<fs::path> resolveWebView2Bootstrapper(const BootstrapperSeams& seams, PrerequisiteProgress& progress) {
  auto exe = seams.executablePath ? seams.executablePath() : Result<fs::path>(fail("caminho desconhecido"));
  if (!exe) return wrapped("nao foi possivel localizar o executavel atual", exe.error());
  auto dir = exe->parent_path();
  for (const auto& candidate : {dir / kWebView2BootstrapperName, dir / "webview2" / kWebView2BootstrapperName})
    if (fileExists(candidate)) return candidate;

  if (auto s = makeDirs(seams.cacheDir); !s)
    return wrapped("nao foi possivel preparar a pasta do WebView2", s.error());
  auto cached = seams.cacheDir / kWebView2BootstrapperName;
  // The download takes this name only after it is complete, so a transfer cut short is not picked
  // up here on the next start.
  if (fileExists(cached)) return cached;

  progress.setStatus(
      "Baixando o instalador do WebView2 da Microsoft...\n(Aguarde, dependendo da sua internet pode demorar)");
  if (auto s = downloadWebView2Bootstrapper(seams.downloadURL, cached, seams.downloadLimit); !s) return fail(s.error());
  return cached;
}

Status downloadWebView2Bootstrapper(std::string_view url, const fs::path& path, std::chrono::seconds limit) {
  // The local static runs curl_global_init once per process, even if several threads arrive here
  // together, and remembers the outcome for later calls.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURLU* parsed = curl_url();
  // With no flags, curl_url_set does not guess a scheme, so an address such as "example.com/file"
  // is refused here, before any connection.
  bool good = curlReady && parsed && curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  CURL* curl = good ? curl_easy_init() : nullptr;
  if (!curl) {
    if (parsed) curl_url_cleanup(parsed);
    return fail(Error(fmt::format("endereço inválido: {}", url)).wrap("nao foi possivel preparar o download do WebView2"));
  }

  Download d;
  d.tmp = path.string() + ".tmp";
  d.curl = curl;
  curl_easy_setopt(curl, CURLOPT_CURLU, parsed);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer and not a single wait: 120 seconds become 120000. libcurl reads 0 as
  // no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limit).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(curl);
  // Needed for answers without a body, for which onBody never ran and status would still be 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &d.status);
  // The easy handle goes first because it refers to the parsed address for as long as it lives.
  curl_easy_cleanup(curl);
  curl_url_cleanup(parsed);

  // Common way out after a failure: closes the descriptor if it is still open and removes the
  // temporary file. The removal's own error is ignored so that the first cause is what gets
  // reported.
  auto discard = [&](std::unexpected<Error> e) -> Status {
    if (d.fd >= 0) ::close(d.fd);
    std::error_code ec;
    fs::remove(d.tmp, ec);
    return e;
  };
  // The errors kept by onBody are tested before rc, because a stopped transfer shows up in rc only
  // as a general write error.
  if (!d.createError.empty())
    return discard(fail(Error(d.createError).wrap("nao foi possivel criar o bootstrapper temporario do WebView2")));
  if (!d.writeError.empty())
    return discard(fail(Error(d.writeError).wrap("nao foi possivel salvar o bootstrapper do WebView2")));
  if (rc != CURLE_OK)
    return discard(fail(Error(curl_easy_strerror(rc)).wrap("nao foi possivel baixar o bootstrapper oficial do WebView2")));
  if (d.status < 200 || d.status > 299)
    return discard(fail(fmt::format("download do bootstrapper oficial do WebView2 falhou com HTTP {}", d.status)));
  // A success without a body has not opened the file yet, and the close and rename below need one.
  if (!d.open())
    return discard(fail(Error(d.createError).wrap("nao foi possivel criar o bootstrapper temporario do WebView2")));
  // close can be the first call to report a failed write, so its result counts. fd is reset in
  // either case, since closing the same number twice could hit a descriptor opened elsewhere in
  // the meantime.
  if (::close(d.fd) != 0) {
    d.fd = -1;
    return discard(fail(Error(std::strerror(errno)).wrap("nao foi possivel finalizar o bootstrapper do WebView2")));
  }
  d.fd = -1;
  std::error_code ec;
  fs::rename(d.tmp, path, ec);
  if (ec) return discard(fail(Error(ec.message()).wrap("nao foi possivel disponibilizar o bootstrapper do WebView2")));
  return ok();
}

// The order is fixed: resolve, verify, run. Verification covers a file found beside the program or
// in the cache as well as a new download, and without a verifier the installer is refused, not run
// unchecked. Success only means that the run reported no error; ensureWebViewPrerequisite then
// probes for the runtime itself.
Status BootstrapperInstaller::install(PrerequisiteProgress& progress) {
  auto path = resolveWebView2Bootstrapper(seams_, progress);
  if (!path) return fail(path.error());
  auto verified = seams_.verify ? seams_.verify(*path) : Status(fail("nenhum verificador de assinatura disponível"));
  if (!verified)
    return wrapped(fmt::format("o instalador do WebView2 em {} não tem uma assinatura válida da Microsoft e não foi executado",
                               path->string()),
                   verified.error());

  progress.setStatus("Instalando o WebView2 no Windows...\n(Isso pode levar alguns minutos)");
  // Without a runner, a result with timedOut false and an error text is made up, so the tests
  // below handle it like any failed run.
  InstallerRun run = seams_.run ? seams_.run(*path, {"/install"}, seams_.installLimit)
                                : InstallerRun{false, "nenhum executor disponível"};
  if (run.timedOut) return fail("a instalacao silenciosa do Microsoft Edge WebView2 Runtime excedeu o tempo limite");
  if (!run.error.empty())
    return fail(Error(run.error).wrap("nao foi possivel instalar o Microsoft Edge WebView2 Runtime automaticamente"));
  return ok();
}

namespace {

std::string versionText(RuntimeVersion v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.micro); }

class LoadedWebKit : public WebViewRuntimeProbe {
 public:
  LoadedWebKit(RuntimeVersion loaded, RuntimeVersion minimum) : loaded_(loaded), minimum_(minimum) {}
  Result<bool> installed() override { return loaded_ >= minimum_; }

 private:
  RuntimeVersion loaded_, minimum_;
};

// WebKitGTK comes from the distribution's packages; the program never fetches it.
class PackageHint : public WebViewInstaller {
 public:
  PackageHint(RuntimeVersion loaded, RuntimeVersion minimum) : loaded_(loaded), minimum_(minimum) {}
  // Always fails, so ensureWebViewPrerequisite returns this text as its error and never reaches
  // the loop that waits for the runtime.
  Status install(PrerequisiteProgress&) override {
    return fail(fmt::format(
        "o Quorvel precisa do WebKitGTK {} ou mais novo, mas a versão carregada é {}; instale ou atualize o pacote "
        "{} (por exemplo: sudo apt install {}) e abra o Quorvel novamente",
        versionText(minimum_), versionText(loaded_), kWebKitPackage, kWebKitPackage));
  }

 private:
  RuntimeVersion loaded_, minimum_;
};

}  // namespace

// Reuses the general flow with both versions already known. env holds plain pointers to the two
// locals, which is enough because it is used only within this call; sleep can stay empty because
// the waiting loop is not reached.
Status ensureWebKitPrerequisite(RuntimeVersion loaded, RuntimeVersion minimum) {
  LoadedWebKit probe(loaded, minimum);
  PackageHint hint(loaded, minimum);
  PrerequisiteEnvironment env{.probe = &probe, .installer = &hint, .startProgress = {}, .sleep = {}};
  return ensureWebViewPrerequisite(env);
}

}  // namespace quorvel
