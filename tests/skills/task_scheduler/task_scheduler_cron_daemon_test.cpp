// The crontab form against the system's own cron daemon and "crontab", on the
// crontab of a throw-away user (never the crontab of whoever runs the tests).
// Cron sets the pace (the next minute) and the test adds a system user, so it
// runs only when asked for: QUORVEL_REAL_CRON=1 ctest -L real-cron. Every
// other test of the form goes through the crontab seam's recording fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "platform/child_process.h"
#include "skills/task_scheduler/task_scheduler_skill.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

const fs::path kPidFile = "/run/crond.pid";

bool cronRunning() {
  for (const auto& p : listProcesses())
    if (p.name == "cron") return true;
  return false;
}

class CronDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVEL_REAL_CRON")) GTEST_SKIP() << "the system's cron daemon: set QUORVEL_REAL_CRON=1";
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/cron") || !fs::exists("/usr/bin/crontab") ||
        !fs::exists("/usr/sbin/useradd"))
      GTEST_SKIP() << "needs root, cron and useradd";
    user = "qvtask" + std::to_string(std::random_device{}() % 100000);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    home = dir.path() / "home";
    ASSERT_EQ(sh("useradd -M -d '" + home.string() + "' -s /bin/sh " + user), 0);
    madeUser = true;
    for (const char* sub : {"home", "out", "sys/task-scheduler", "lock", "autostart"}) fs::create_directories(dir.path() / sub);
    ownAll();
    if (!cronRunning()) {
      auto started = ChildProcess::start({.exe = "/usr/sbin/cron", .args = {"-f"}});
      ASSERT_TRUE(started) << started.error().text();
      daemon = *started;
      // Cron notices a changed table by the spool's mtime, in whole seconds:
      // a change within the second it loaded in would go unseen. It has
      // loaded once it wrote its pid file; the table is changed in a later second.
      ASSERT_TRUE(test::eventually([&] { return readFile(kPidFile).value_or("").starts_with(std::to_string(daemon->pid())); }, 30s))
          << "cron did not start";
      const auto loaded = fs::last_write_time(kPidFile);
      ASSERT_TRUE(test::eventually([&] {
        const fs::path probe = dir.path() / "second";
        (void)writeFile(probe, "");
        return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(probe)) >
               std::chrono::floor<std::chrono::seconds>(loaded);
      }, 30s));
    }
    ASSERT_EQ(sh("printf '%s\\n' 'MAILTO=\"\"' '0 4 * * * /bin/true foreign 100%' | crontab -u " + user + " -"), 0);
    foreign = crontabText();
    ASSERT_NE(foreign.find("foreign"), std::string::npos);
    deps.crontab = CrontabAccess{.user = user, .lockFile = dir.path() / "lock" / "crontab.lock"};
    deps.launcherDir = dir.path() / "sys" / "task-scheduler";
    deps.autostartDir = dir.path() / "autostart";
  }
  void TearDown() override {
    if (daemon) {
      daemon->kill();
      (void)daemon->wait();
    }
    if (madeUser) {
      sh("crontab -u " + user + " -r 2>/dev/null");
      sh("userdel " + user);
    }
  }
  // The task's files are written by this (root) process; cron runs them as the user.
  void ownAll() { sh("chown -R " + user + " '" + dir.path().string() + "'"); }
  std::string crontabText() { return output("crontab -u " + user + " -l 2>/dev/null"); }
  SkillResult run(std::string_view body) {
    auto object = LenientObject::parse(body);
    auto request = decodeTaskSchedulerRequest(*object);
    auto normalized = request->normalize();
    EXPECT_TRUE(normalized) << body;
    auto r = runTaskSchedulerSkill("agenda", *normalized, deps);
    ownAll();
    return r;
  }
  static bool waitFor(const fs::path& file, std::chrono::seconds limit) {
    return test::eventually([&] { return fs::exists(file); }, limit, 50ms);
  }

  TempDir dir;
  fs::path home;
  std::string user, foreign;
  bool madeUser = false;
  std::shared_ptr<ChildProcess> daemon;
  TaskSchedulerSkillDeps deps;
};

TEST_F(CronDaemonTest, ATaskForTheNextMinuteRunsAndEveryOperationKeepsForeignLines) {
  // Cron reads a changed table after the jobs of the minute it notices the
  // change in, so the first minute it can run is the one after next; the
  // changes below must all land before the coming minute starts.
  if (const std::time_t t = std::time(nullptr); t % 60 > 50) std::this_thread::sleep_for(std::chrono::seconds(62 - t % 60));
  std::time_t at = std::time(nullptr) + 120;
  std::tm local{};
  localtime_r(&at, &local);
  char clock[8], date[16];
  std::strftime(clock, sizeof clock, "%H:%M", &local);
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const fs::path byCron = dir.path() / "out" / "by-cron";
  const fs::path byRun = dir.path() / "out" / "by-run";

  auto once = run(std::string(R"({"action":"create","task_name":"Uma vez","command":"/bin/sh","args":["-c","id -un > ')") +
                  byCron.string() + R"('"],"schedule":"ONCE","start_time":")" + clock + R"(","start_date_iso":")" +
                  date + "\"}");
  ASSERT_TRUE(once) << once.error().error.text();
  auto listed = run(R"({"action":"query","task_name":"Uma vez"})");
  ASSERT_TRUE(listed) << listed.error().error.text();
  EXPECT_NE(listed->result["stdout"].get<std::string>().find(std::string("Hora de início: ") + clock), std::string::npos);

  auto now = run(std::string(R"({"action":"create","task_name":"50% agora","command":"/bin/sh","args":["-c","echo 100% > ')") +
                 byRun.string() + R"('"],"schedule":"DAILY","start_time":"03:00"})");
  ASSERT_TRUE(now) << now.error().error.text();
  ASSERT_TRUE(run(R"({"action":"run","task_name":"50% agora"})"));
  EXPECT_TRUE(waitFor(byRun, 10s));

  // A name with a newline never reaches the crontab.
  const std::string before = crontabText();
  EXPECT_FALSE(run("{\"action\":\"create\",\"task_name\":\"x\\n* * * * * touch /tmp/pwned\",\"command\":\"/bin/true\",\"schedule\":\"DAILY\"}"));
  EXPECT_EQ(crontabText(), before);
  EXPECT_TRUE(crontabText().starts_with(foreign));

  ASSERT_TRUE(waitFor(byCron, 190s)) << crontabText();
  EXPECT_EQ(readFile(byCron).value_or(""), user + "\n");
  // The single run removed its own block, and only that.
  std::string left;
  test::eventually([&] { return (left = crontabText()).find("Uma%20vez") == std::string::npos; }, 30s, 100ms);
  EXPECT_EQ(left.find("Uma%20vez"), std::string::npos) << left;
  EXPECT_NE(left.find("50%25%20agora"), std::string::npos) << left;

  const fs::path launcher = now->result["task_launcher_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(launcher));
  ASSERT_TRUE(run(R"({"action":"delete","task_name":"50% agora"})"));
  // Its block went with its run; deleting it now finds nothing.
  EXPECT_FALSE(run(R"({"action":"delete","task_name":"Uma vez"})"));
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_EQ(crontabText(), foreign);
}

}  // namespace
}  // namespace quorvel
