// The skill road measured in one run, each beside its reference:
//  - a scheme-links job, submit to finished (submit, then poll until it is no
//    longer pending) over one keep-alive connection, with a launcher that only
//    records the link and with the real launcher path (posix_spawn of `true`
//    in place of xdg-open), beside a plain static GET of an app file from the
//    same server; the process first grows to about the program's size, since
//    the cost of starting a child grew with it;
//  - a poll with a foreign Origin against a catalogue of 10,000 apps beside the
//    same poll without Origin;
//  - an advanced-commands job in a visible shell, whose terminal is started
//    detached as a scheme link's opener is (`true` in its place), and one
//    running `true` hidden (pipes, its own group, the wait for its end), each
//    submit to finished, beside the same bare posix_spawn;
//  - the lenient decoding of 1 MiB bodies beside the JSON library's own parse.
//   build/bench/skill_job_bench [jobs] [process MiB]
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/paths.h"
#include "core/catalogue/database.h"
#include "core/catalogue/remote_apps.h"
#include "core/server/local_app_server.h"
#include "platform/linux_desktop_opener.h"
#include "platform/linux_process.h"
#include "skills/module.h"
#include "core/skill/skill_request.h"
#include "skill_job_client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

namespace {

// The real launcher, with a program that starts and ends at once in place of
// every detached one: xdg-open, the terminal of a visible shell.
class TrueInsteadOfTheProgram : public quorvel::ProcessLauncher {
 public:
  using quorvel::ProcessLauncher::startDetached;
  quorvel::Status startDetached(const quorvel::DetachedRun& run) override {
    if (auto pid = launchDetached(run); !pid) return std::unexpected(pid.error());
    return quorvel::ok();
  }
  quorvel::Result<int> launchDetached(const quorvel::DetachedRun& run) override {
    ++started;
    auto changed = run;
    changed.exe = "true";
    const auto t0 = Clock::now();
    auto pid = real_.launchDetached(changed);
    inJob.push_back(micros(t0));
    return pid;
  }
  quorvel::Result<quorvel::ProcessOutcome> runWithDeadline(const quorvel::ProcessRun& run) override {
    return real_.runWithDeadline(run);
  }
  size_t started = 0;
  std::vector<double> inJob;  // the start itself, as the job's thread saw it

 private:
  quorvel::LinuxProcessLauncher real_;
};

// Records the link, or hands it to the desktop opener over the launcher above.
class BenchOpener : public quorvel::DesktopOpener {
 public:
  quorvel::Status openUrl(std::string_view url) override {
    if (real) return desktop_.openUrl(url);
    std::lock_guard lock(mu_);
    ++recorded;
    return quorvel::ok();
  }
  quorvel::Status openPath(const fs::path&) override { return quorvel::ok(); }
  quorvel::Status revealFile(const fs::path&) override { return quorvel::ok(); }

  bool real = false;
  size_t recorded = 0;
  TrueInsteadOfTheProgram launcher;

 private:
  std::mutex mu_;
  quorvel::LinuxDesktopOpener desktop_{launcher};
};

// Memory written once, so that it is mapped like the program's own.
void growTo(size_t mib) {
  const size_t bytes = mib << 20;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) std::memset(p, 1, bytes);
}

size_t residentMiB() {
  auto statm = quorvel::readFile("/proc/self/statm");
  if (!statm) return 0;
  size_t size = 0, resident = 0;
  std::sscanf(statm->c_str(), "%zu %zu", &size, &resident);
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

// The same program started and waited for with nothing around it: posix_spawn,
// and the fork the launcher used before, whose page-table copy grows with the
// process. `apart`: each start that long after the end of the one before, the
// caller busy meanwhile, as a job's start follows its submission; on a
// virtual machine the cores left idle that long take longer to wake.
Spread bareStarts(bool useFork, int count, std::chrono::microseconds apart = {}) {
  char* args[] = {const_cast<char*>("true"), nullptr};
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    for (const auto until = Clock::now() + apart; Clock::now() < until;) {
    }
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (!useFork) {
      ::posix_spawn(&pid, "/usr/bin/true", nullptr, nullptr, args, environ);
    } else if ((pid = ::fork()) == 0) {
      ::execve("/usr/bin/true", args, environ);
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    times.push_back(micros(t0));
  }
  return spread(times);
}

// The launcher alone, without the skill road: a detached start (not waited
// for) and a bounded run to its end.
Spread launcherStarts(bool detached, int count) {
  quorvel::LinuxProcessLauncher launcher;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (detached) (void)launcher.startDetached("true", {}, {});
    else (void)launcher.runWithDeadline({.exe = "true"});
    times.push_back(micros(t0));
  }
  return spread(times);
}

constexpr const char* kLinkJob = R"({"url":"mailto:ana@example.com?subject=Oi"})";

Spread jobRoundTrips(Client& client, int jobs, const std::string& route = "scheme-links",
                     const std::string& body = kLinkJob) {
  std::vector<double> times;
  for (int i = 0; i < jobs; ++i) {
    const auto t0 = Clock::now();
    finishSkillJob(client, route, body);
    times.push_back(micros(t0));
  }
  return spread(times);
}

Spread gets(Client& client, const std::string& path, const std::string& headers, int want, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto r = client.get(path, headers);
    if (r.status != want) {
      std::cerr << "GET " << path << " answered " << r.status << "\n";
      std::exit(1);
    }
    times.push_back(micros(t0));
  }
  return spread(times);
}

// Median milliseconds of `work` over a few runs.
double medianMillis(const std::function<void()>& work) {
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    work();
    v.push_back(micros(t0) / 1000);
  }
  return spread(v).median;
}

std::string fillTo(std::string head, const std::function<std::string(size_t)>& item, const std::string& tail) {
  for (size_t i = 0; head.size() < (1u << 20) - 64; ++i) head += item(i);
  head.pop_back();
  return head + tail;
}

void seedCatalogue(size_t apps) {
  quorvel::Database db;
  if (!db.init()) std::exit(1);
  (void)db.withConnection([&](sqlite3* conn) -> quorvel::Status {
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < apps; ++i) {
      const std::string id = fmt::format("app-{}", i);
      std::string sql = fmt::format(
          "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES ('{0}', '{0}', '', "
          "'2026-01-01 10:00:00', '2026-01-01 10:00:00')",
          id);
      if (i % 10 == 0)
        sql += fmt::format("; INSERT INTO config (category, item, valor) VALUES ('remote_app.{0}', 'url', "
                           "'https://{0}.example.com/')",
                           id);
      sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    return quorvel::ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::stoi(argv[1]) : 1000;
  const size_t processMiB = argc > 2 ? std::stoul(argv[2]) : 400;
  quorvel::TempDir scratch;
  quorvel::ScopedEnv appData("APPDATA", scratch.path().string());
  // Programs are looked up in a Debian user's PATH, as on the desktop, not
  // in whatever the bench's shell has. A visible shell needs PowerShell and a
  // terminal to be found there; neither is run.
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"pwsh", "x-terminal-emulator"}) {
    (void)quorvel::writeFile(bin / name, "#!/bin/sh\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  quorvel::ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games:" + bin.string());
  const fs::path apps = quorvel::productAppsDir();
  fs::create_directories(apps / "bench");
  (void)quorvel::writeFile(apps / "bench" / "style.css", std::string(4096, 'x'));
  seedCatalogue(10000);
  quorvel::Database catalogue;
  if (!catalogue.init()) return 1;

  BenchOpener opener;
  quorvel::SkillApiDeps skills;
  skills.appHasSkill = [](std::string_view, std::string_view) -> quorvel::Result<bool> { return true; };
  const auto routes = quorvel::skillRoutes({.desktopOpener = &opener, .processes = &opener.launcher});
  skills.routes = routes;
  skills.remoteApps = [&] {
    std::vector<quorvel::RemoteAppOrigin> out;
    if (auto list = quorvel::listRemoteAppAddresses(catalogue))
      for (auto& a : *list) out.push_back({a.appID, a.url});
    return out;
  };
  skills.originsVersion = [&]() -> std::uint64_t { return catalogue.changeStamp().value_or(0); };
  auto bench = startSkillBenchServer(std::move(skills), apps);
  const int port = bench.port;
  growTo(processMiB);
  // A page's secret was made long before its jobs: past its first seconds,
  // in which each request reads its file again, only the file's stamp is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  Client client(port);
  const Spread staticGet = gets(client, "/apps/bench/style.css", "", 200, jobs);
  const Spread recorded = jobRoundTrips(client, jobs);
  opener.real = true;
  const Spread launched = jobRoundTrips(client, jobs);
  const size_t linksStarted = opener.launcher.started;
  const Spread startInJob = spread(opener.launcher.inJob);
  const Spread visible = jobRoundTrips(client, jobs, "advanced-commands",
                                       R"({"action":"run_powershell","script":"Get-Date","shell_mode":"full"})");
  const size_t shellsStarted = opener.launcher.started - linksStarted;
  const Spread commands = jobRoundTrips(client, jobs, "advanced-commands", R"({"command":"true"})");
  const Spread spawned = bareStarts(false, std::min(jobs, 300));
  const Spread spawnedApart = bareStarts(false, std::min(jobs, 300), std::chrono::milliseconds(1));
  const Spread forked = bareStarts(true, std::min(jobs, 100));
  const Spread detachedAlone = launcherStarts(true, std::min(jobs, 300));
  const Spread runAlone = launcherStarts(false, std::min(jobs, 300));

  const std::string poll = "/__quorvel__/api/skills/jobs/0123456789abcdef0123";
  const std::string foreign = "Origin: https://outro.example.com\r\n";
  // A connection of its own: the server has closed the first one, idle
  // through the bare starts above.
  Client pollClient(port);
  gets(pollClient, poll, foreign, 403, 1);  // the table is built once
  const Spread withOrigin = gets(pollClient, poll, foreign, 403, jobs);
  const Spread without = gets(pollClient, poll, appSecretHeader("bench"), 404, jobs);
  bench.server->Close();

  const std::pair<const char*, std::string> bodies[] = {
      {"many short keys", fillTo("{", [](size_t i) { return fmt::format("\"k{}\":1,", i); }, "}")},
      {"many keys one level down",
       fillTo("{\"payload\":{", [](size_t i) { return fmt::format("\"k{}\":[],", i); }, "}}")},
      {"many small arrays", fillTo("{\"d\":[", [](size_t) { return std::string("[[]],"); }, "]}")},
  };

  std::cout << fmt::format("process resident {} MiB, load {}\n", residentMiB(), quorvel::readFile("/proc/loadavg").value_or("?"));
  std::cout << fmt::format("{} round trips each, median / p99 in us\n", jobs);
  std::cout << fmt::format("  static GET of a 4 KiB app file         {:8.0f} {:8.0f}\n", staticGet.median, staticGet.p99);
  std::cout << fmt::format("  scheme-links job, recording launcher    {:8.0f} {:8.0f}  ({} links)\n", recorded.median,
                           recorded.p99, opener.recorded);
  std::cout << fmt::format("  scheme-links job, posix_spawn of true   {:8.0f} {:8.0f}  ({} started)\n", launched.median,
                           launched.p99, linksStarted);
  std::cout << fmt::format("    of which the start itself             {:8.0f} {:8.0f}\n", startInJob.median, startInJob.p99);
  std::cout << fmt::format("  advanced-commands job, visible shell    {:8.0f} {:8.0f}  ({} started)\n", visible.median,
                           visible.p99, shellsStarted);
  std::cout << fmt::format("  advanced-commands job, hidden run      {:8.0f} {:8.0f}\n", commands.median,
                           commands.p99);
  std::cout << fmt::format("  bare posix_spawn of true, to its end    {:8.0f} {:8.0f}\n", spawned.median, spawned.p99);
  std::cout << fmt::format("    beside it: scheme-links {:.2f} x, visible shell {:.2f} x, hidden run {:.2f} x\n",
                           launched.median / spawned.median, visible.median / spawned.median,
                           commands.median / spawned.median);
  std::cout << fmt::format("  bare posix_spawn of true, 1 ms apart    {:8.0f} {:8.0f}\n", spawnedApart.median,
                           spawnedApart.p99);
  std::cout << fmt::format("    beside it: scheme-links {:.2f} x, visible shell {:.2f} x, hidden run {:.2f} x\n",
                           launched.median / spawnedApart.median, visible.median / spawnedApart.median,
                           commands.median / spawnedApart.median);
  std::cout << fmt::format("  bare fork and exec of true, to its end  {:8.0f} {:8.0f}\n", forked.median, forked.p99);
  std::cout << fmt::format("  launcher alone, detached start of true  {:8.0f} {:8.0f}\n", detachedAlone.median,
                           detachedAlone.p99);
  std::cout << fmt::format("  launcher alone, bounded run of true     {:8.0f} {:8.0f}\n", runAlone.median, runAlone.p99);
  std::cout << fmt::format("  job poll, no Origin                     {:8.0f} {:8.0f}\n", without.median, without.p99);
  std::cout << fmt::format("  job poll, foreign Origin, 10,000 apps   {:8.0f} {:8.0f}\n", withOrigin.median,
                           withOrigin.p99);
  std::cout << "1 MiB bodies, median ms: lenient decoding / the JSON library's own parse\n";
  for (const auto& [name, body] : bodies) {
    const double lenient = medianMillis([&] { (void)quorvel::LenientObject::parse(body); });
    const double library = medianMillis([&] { auto parsed = nlohmann::json::parse(body); (void)parsed; });
    std::cout << fmt::format("  {:<28} {:6.1f} / {:6.1f}\n", name, lenient, library);
  }
  return 0;
}
