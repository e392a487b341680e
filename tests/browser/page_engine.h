#pragma once
// A page opened in one of the two engines the bridge must work in: headless
// chromium, or WebKitGTK (the engine of the program's windows) as
// MiniBrowser on a private X server. Everything it started ends with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/headless_browser.h"
#include "tests/support/xvfb.h"

namespace quorvel::test {

inline constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

inline bool engineInstalled(const std::string& engine) {
  if (engine == "chromium") return std::filesystem::exists(kChromium);
  return std::filesystem::exists(kMiniBrowser) && ::access("/usr/bin/Xvfb", X_OK) == 0;
}

class PageEngine {
 public:
  PageEngine(const std::string& engine, const std::string& url, const std::filesystem::path& profile) {
    if (engine == "chromium") {
      chromium_ = std::make_unique<HeadlessBrowser>(url, profile);
      started_ = chromium_->started();
      return;
    }
    display_ = std::make_unique<testing::Xvfb>();
    if (display_->display().empty()) return;
    const std::string display = display_->display();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("HOME", profile.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
      ::execl(kMiniBrowser, kMiniBrowser, "--private", url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_ = pid_ > 0;
  }
  ~PageEngine() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PageEngine(const PageEngine&) = delete;
  PageEngine& operator=(const PageEngine&) = delete;
  bool started() const { return started_; }

 private:
  std::unique_ptr<HeadlessBrowser> chromium_;
  std::unique_ptr<testing::Xvfb> display_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace quorvel::test
