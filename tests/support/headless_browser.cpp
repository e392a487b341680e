/*
 * Starts Chromium as a separate process group with its output discarded and its home, caches and
 * temporary files redirected into the given profile. The constructor builds the arguments and
 * environment, spawns the process and notes whether that worked; the destructor kills the group
 * and reaps the browser. waitFor() is a separate polling helper for conditions with no event to
 * wait on.
 */
#include "tests/support/headless_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::test {

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::filesystem::path& profile) {
  std::vector<std::string> args{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--no-first-run", "--user-data-dir=" + profile.string(), url};
  // These pointers refer to the strings' own buffers, so they are taken only once args is
  // complete; adding a string later could move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the helpers end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid its group id, which is why the destructor can signal the group as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Its singleton socket goes in TMPDIR and outlives a killed browser, so it
  // goes inside the profile, which the test removes; so does its home (its
  // certificate store and caches), never the user's.
  const std::string p = profile.string();
  std::vector<std::string> env{"TMPDIR=" + p, "HOME=" + p, "XDG_CONFIG_HOME=" + p + "/config",
                               "XDG_CACHE_HOME=" + p + "/cache", "XDG_DATA_HOME=" + p + "/data"};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Compares names including the "=", so "HOME=/x" is dropped but "HOMEPAGE=x" is kept. Only the
    // first five entries are checked, because inherited ones are appended behind them.
    const bool replaced = std::any_of(env.begin(), env.begin() + 5, [&](const std::string& mine) {
      return entry.starts_with(std::string_view(mine).substr(0, mine.find('=') + 1));
    });
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  started_ = posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

HeadlessBrowser::~HeadlessBrowser() {
  // Without a spawned child there is no group to signal, and with pid_ at 0 the kill would hit the
  // test's own process group.
  if (!started_) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline catches a condition met during the final sleep, and a zero
  // limit still checks once.
  return done();
}

}  // namespace quorvel::test
