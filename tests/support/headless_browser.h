#pragma once
// Debian's headless chromium opened on one address for a test, with a
// profile of its own; it and its helper processes end with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class HeadlessBrowser {
 public:
  HeadlessBrowser(const std::string& url, const std::filesystem::path& profile);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  bool started() const { return started_; }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// Checks `done` every 50 ms until it holds or the limit passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quorvel::test
