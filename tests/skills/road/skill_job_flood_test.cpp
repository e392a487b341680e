// Many submissions at once: jobs run at their route's bound on the server's
// executor, the rest wait as "pending" and start in the order they came.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/server/local_app_server.h"
#include "skills/road/skill_api.h"
#include "skills/smtp/smtp_skill.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/skills/road/skill_test_server.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::threadsNamed;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> started;
  void waitOpen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
};

struct Req {
  std::string to;
};

// A route whose jobs note that they started and then wait for the release.
SkillRoute recordingRoute(std::string_view key, std::string_view route, size_t maxRunning, Recorder& rec) {
  return makeSkillRoute(SkillDef<Req, Req>{
      .key = key,
      .route = route,
      .received = "recebido",
      .maxRunning = maxRunning,
      .decode = [](const LenientObject& body) -> Result<Req> {
        Req r;
        if (auto s = body.readString("to", r.to); !s) return fail(s.error());
        return r;
      },
      .validate = [](const Req& r, std::string_view) -> Result<Req> { return r; },
      .run = [&rec](const Req& r, SkillContext&) -> SkillResult {
        {
          std::lock_guard lock(rec.mu);
          rec.started.push_back(r.to);
        }
        rec.waitOpen();
        return SkillOutcome{"ok", nullptr};
      },
  });
}

class SkillJobFlood : public ::testing::Test {
 protected:
  void start(std::vector<SkillRoute> routes) {
    routes_ = std::move(routes);
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    deps.appHasSkill = [](std::string_view, std::string_view) -> Result<bool> { return true; };
    deps.routes = routes_;
    made_ = test::makeSkillTestServer(std::move(deps));
    made_.port = port_ = test::freeLoopbackPort();
    api_ = made_.api;
    ASSERT_TRUE(made_.server->Start(scratch_.path() / "apps", port_));
  }
  std::string submit(std::string_view route, const std::string& body) {
    auto r = test::submitSkill(made_, "demo", route, body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::regex_search(r.body, m, std::regex("\"id\":\"([^\"]+)\""));
    return m[1];
  }
  std::string status(const std::string& id) {
    auto r = test::rawGet(port_, "/__quorvel__/api/skills/jobs/" + id, made_.secretHeader("demo"));
    std::smatch m;
    std::regex_search(r.body, m, std::regex("\"status\":\"([^\"]+)\""));
    return m[1];
  }

  TempDir scratch_;
  std::vector<SkillRoute> routes_;
  int port_ = 0;
  test::SkillTestServer made_;
  std::shared_ptr<const SkillApi> api_;
};

TEST_F(SkillJobFlood, JobsPastTheBoundWaitPendingAndStartInTheOrderTheyCame) {
  Recorder wide, narrow;
  start({recordingRoute("web_get", "web-get", 0, wide), recordingRoute("task_scheduler", "task-scheduler", 1, narrow)});
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(submit("web-get", fmt::format(R"({{"to":"{}"}})", i)));
  ASSERT_TRUE(eventually([&] { return wide.count() == kSkillJobsAtOnce; }));
  // Every job was submitted before: one past the bound would have started, not waited.
  EXPECT_EQ(wide.count(), kSkillJobsAtOnce);
  EXPECT_EQ(api_->runningJobs("web-get"), kSkillJobsAtOnce);
  EXPECT_EQ(api_->waitingJobs("web-get"), 200 - kSkillJobsAtOnce);
  EXPECT_LE(threadsNamed("skill-jobs"), kSkillJobsAtOnce);
  for (const auto& id : ids) EXPECT_EQ(status(id), "pending");

  // A route with a bound of one shows the order.
  std::vector<std::string> narrowIDs;
  for (int i = 0; i < 12; ++i) narrowIDs.push_back(submit("task-scheduler", fmt::format(R"({{"to":"{}"}})", i)));
  ASSERT_TRUE(eventually([&] { return narrow.count() == 1; }));
  EXPECT_EQ(api_->waitingJobs("task-scheduler"), 11u);

  wide.release();
  narrow.release();
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids)
      if (status(id) != "success") return false;
    for (const auto& id : narrowIDs)
      if (status(id) != "success") return false;
    return true;
  }));
  EXPECT_EQ(wide.count(), 200u);
  std::vector<std::string> inOrder;
  for (int i = 0; i < 12; ++i) inOrder.push_back(std::to_string(i));
  EXPECT_EQ(narrow.started, inOrder);
}

TEST_F(SkillJobFlood, AJobPushedOutOfTheTableBeforeItStartsNeverRuns) {
  Recorder rec;
  start({recordingRoute("task_scheduler", "task-scheduler", 1, rec)});
  // The table keeps 10,000 jobs; past that the oldest goes, running or not.
  const std::string first = submit("task-scheduler", R"({"to":"first"})");
  const std::string second = submit("task-scheduler", R"({"to":"second"})");
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  auto jobs = api_->jobs();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(jobs->create("demo", "outro", "x"));
  EXPECT_EQ(status(second), "");  // gone from the table
  EXPECT_EQ(api_->waitingJobs("task-scheduler"), 0u);
  // Jobs start in the order they came: once a later one started, the one
  // pushed out would have before it.
  submit("task-scheduler", R"({"to":"later"})");
  rec.release();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.started, (std::vector<std::string>{"first", "later"}));
}

// A silent SMTP port: connections are taken into the queue and never answered.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, SOMAXCONN), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(); }
  int port() const { return port_; }
  // Every connection waiting on it is reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SkillJobFlood, AFloodAgainstASilentSmtpPortKeepsTheThreadCountBounded) {
  SilentPort silent;
  start({smtpRoute()});
  const std::string body = fmt::format(
      R"({{"host":"127.0.0.1","port":{},"email":"loja@example.test","password":"x","to":"ana@example.test",)"
      R"("subject":"Oi","body":"corpo"}})",
      silent.port());
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(submit("smtp", body));
  ASSERT_TRUE(eventually([&] { return api_->runningJobs("smtp") == kSkillJobsAtOnce; }));
  // Every job was submitted before: one past the bound would have started, not waited.
  EXPECT_EQ(api_->runningJobs("smtp"), kSkillJobsAtOnce);
  EXPECT_EQ(api_->waitingJobs("smtp"), 300 - kSkillJobsAtOnce);
  EXPECT_LE(threadsNamed("skill-jobs"), kSkillJobsAtOnce);
  size_t pending = 0;
  for (const auto& id : ids) pending += status(id) == "pending";
  EXPECT_EQ(pending, 300u);

  // Once the port goes away every job ends, the waiting ones in their turn.
  silent.close();
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids)
      if (status(id) != "error") return false;
    return true;
  }, 60s));
  EXPECT_EQ(api_->runningJobs("smtp"), 0u);
}

}  // namespace
}  // namespace quorvel
