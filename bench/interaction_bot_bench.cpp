// The interaction bot's pointer move measured in one run beside its
// reference, on a private X server:
//  - a move_mouse job, submit to finished (submit, then poll until it is no
//    longer pending) over one keep-alive connection, on the XTest desktop;
//  - `xdotool mousemove x y` started as a process and waited for, the way a
//    script moves the pointer.
//   build/bench/interaction_bot_bench [moves]
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "skills/interaction_bot/interaction_bot_skill.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x11/xcb_desktop_input.h"
#include "skill_job_client.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

namespace {

// Distinct points, so that every move really moves the pointer.
std::pair<int, int> point(int i) { return {100 + (i * 37) % 1000, 100 + (i * 53) % 800}; }

Spread jobMoves(int port, int moves) {
  Client client(port);
  std::vector<double> times;
  for (int i = 0; i < moves; ++i) {
    auto [x, y] = point(i);
    const std::string body = fmt::format(R"({{"action":"move_mouse","x":{},"y":{}}})", x, y);
    const auto t0 = Clock::now();
    finishSkillJob(client, "interaction-bot", body);
    times.push_back(micros(t0));
  }
  return spread(times);
}

Spread xdotoolMoves(int moves) {
  std::vector<double> times;
  for (int i = 0; i < moves; ++i) {
    auto [x, y] = point(i);
    std::string xs = std::to_string(x), ys = std::to_string(y);
    char* args[] = {const_cast<char*>("xdotool"), const_cast<char*>("mousemove"), xs.data(), ys.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, args, environ) != 0) {
      std::cerr << "xdotool could not start\n";
      std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    times.push_back(micros(t0));
  }
  return spread(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::stoi(argv[1]) : 500;
  quorvel::testing::Xvfb x;
  if (x.display().empty()) {
    std::cerr << "Xvfb did not start\n";
    return 1;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  quorvel::TempDir scratch;
  quorvel::ScopedEnv appData("APPDATA", scratch.path().string());
  const fs::path apps = quorvel::productAppsDir();
  fs::create_directories(apps / "bench");

  quorvel::SkillApiDeps skills;
  skills.appHasSkill = [](std::string_view, std::string_view) -> quorvel::Result<bool> { return true; };
  const std::vector<quorvel::SkillRoute> routes = {
      quorvel::interactionBotRoute(std::shared_ptr<quorvel::DesktopInput>(quorvel::makeXcbDesktopInput()))};
  skills.routes = routes;
  auto bench = startSkillBenchServer(std::move(skills), apps);
  const int port = bench.port;

  // Warm both: the desktop's connection, the executable's pages.
  jobMoves(port, 5);
  xdotoolMoves(5);
  const Spread job = jobMoves(port, moves);
  const Spread xdotool = xdotoolMoves(moves);
  bench.server->Close();

  std::cout << fmt::format("load {}", quorvel::readFile("/proc/loadavg").value_or("?\n"));
  std::cout << fmt::format("{} pointer moves each, median / p99 in us\n", moves);
  std::cout << fmt::format("  move_mouse job, submit to finished      {:8.0f} {:8.0f}\n", job.median, job.p99);
  std::cout << fmt::format("  xdotool mousemove as a process          {:8.0f} {:8.0f}\n", xdotool.median, xdotool.p99);
  std::cout << fmt::format("  job / xdotool, medians                  {:8.2f}x\n", job.median / xdotool.median);
  return 0;
}
