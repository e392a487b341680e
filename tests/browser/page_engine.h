#pragma once
// A page opened in one of the two engines the bridge must work in: headless
// chromium, or WebKitGTK (the engine of the program's windows) as
// MiniBrowser on a private X server and session bus, its home and runtime
// folder in the profile. Everything it started ends, and is waited for, with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/headless_browser.h"
#include "tests/support/test_session.h"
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
    const auto runtime = profile / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    bus_ = std::make_unique<SessionBus>(runtime);
    mark_ = "QUORVEL_TEST_SESSION=" + profile.string();
    const std::string bus = bus_->address();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("HOME", profile.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::putenv(mark_.data());
      ::execl(kMiniBrowser, kMiniBrowser, "--private", url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_ = pid_ > 0;
  }
  ~PageEngine() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // Its web processes end on their own; any that lingers is ended here.
      killAndWait(processesWithEnv(mark_));
    }
  }
  PageEngine(const PageEngine&) = delete;
  PageEngine& operator=(const PageEngine&) = delete;
  bool started() const { return started_; }

 private:
  std::unique_ptr<HeadlessBrowser> chromium_;
  std::unique_ptr<testing::Xvfb> display_;
  std::unique_ptr<SessionBus> bus_;
  std::string mark_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace quorvel::test
