#pragma once
// The web-view runtime every window needs, checked before the first window opens.
// The decision (present, fetch, verify, install, check again) runs against seams;
// on Linux the runtime is WebKitGTK, a package dependency, so the only installer
// there is a hint naming the package.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kPrerequisiteCaption = "Quorvel - prerequisito do sistema";
inline constexpr std::string_view kStartupErrorCaption = "Quorvel - erro de inicializacao";

class WebViewRuntimeProbe {
 public:
  virtual ~WebViewRuntimeProbe() = default;
  virtual Result<bool> installed() = 0;
};

// The small window that tells the user what the installation is doing. A missing
// window (no host for it) takes every update and shows nothing.
class PrerequisiteProgress {
 public:
  virtual ~PrerequisiteProgress() = default;
  virtual void setStatus(std::string_view text) = 0;
  virtual void close() = 0;
};

class WebViewInstaller {
 public:
  virtual ~WebViewInstaller() = default;
  // Obtains, verifies and runs whatever installs the runtime.
  virtual Status install(PrerequisiteProgress& progress) = 0;
};

struct PrerequisiteEnvironment {
  WebViewRuntimeProbe* probe = nullptr;
  WebViewInstaller* installer = nullptr;
  // Empty, or giving null: no progress window.
  std::function<std::unique_ptr<PrerequisiteProgress>()> startProgress;
  std::function<void(std::chrono::milliseconds)> sleep;
};

Status ensureWebViewPrerequisite(const PrerequisiteEnvironment& env);

// --- The bootstrapper road: find or download the official installer, verify it, run it.

inline constexpr std::string_view kWebView2BootstrapperName = "MicrosoftEdgeWebView2Setup.exe";
inline constexpr std::string_view kWebView2BootstrapperURL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

struct InstallerRun {
  bool timedOut = false;
  std::string error;  // a start error or a non-zero exit; empty on success
};

struct BootstrapperSeams {
  std::function<Result<std::filesystem::path>()> executablePath;  // links not resolved
  std::filesystem::path cacheDir;
  std::string downloadURL{kWebView2BootstrapperURL};
  std::chrono::seconds downloadLimit{90};
  std::chrono::seconds installLimit{8 * 60};
  // The installer's signature must name the runtime's maker; nothing unverified is run.
  std::function<Status(const std::filesystem::path&)> verify;
  std::function<InstallerRun(const std::filesystem::path&, const std::vector<std::string>& args,
                             std::chrono::seconds limit)>
      run;
};

// The user's cache folder (else the temporary folder) with "ostrane", "quorvel", "webview2".
std::filesystem::path webView2CacheDir();

Result<std::filesystem::path> resolveWebView2Bootstrapper(const BootstrapperSeams& seams,
                                                          PrerequisiteProgress& progress);
// GET with redirects followed, into `path` + ".tmp", then renamed over `path`.
Status downloadWebView2Bootstrapper(std::string_view url, const std::filesystem::path& path,
                                    std::chrono::seconds limit);

class BootstrapperInstaller : public WebViewInstaller {
 public:
  explicit BootstrapperInstaller(BootstrapperSeams seams) : seams_(std::move(seams)) {}
  Status install(PrerequisiteProgress& progress) override;

 private:
  BootstrapperSeams seams_;
};

// --- Linux: WebKitGTK as loaded by this process.

struct RuntimeVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  auto operator<=>(const RuntimeVersion&) const = default;
};
inline constexpr RuntimeVersion kMinimumWebKitVersion{2, 40, 0};
inline constexpr std::string_view kWebKitPackage = "libwebkit2gtk-4.1-0";

// Present when the loaded library is at least the minimum; otherwise the error
// tells which package to install.
Status ensureWebKitPrerequisite(RuntimeVersion loaded, RuntimeVersion minimum = kMinimumWebKitVersion);

}  // namespace quorvel
