// The job table's bounds: finished jobs expire, the results' bytes are
// bounded as well as the count, and a result's large texts are held once.
#include "skills/skill_jobs.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "tests/skills/skill_route_checks.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = SkillJobTable::Clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point(100h);
  std::function<Clock::time_point()> source() {
    return [this] { return now; };
  }
};

std::string made(SkillJobTable& table, std::string_view app = "demo") {
  auto job = table.create(app, "web-get", "Solicitação recebida.");
  EXPECT_TRUE(job) << job.error().text();
  return job ? job->id : std::string();
}

TEST(SkillJobTable, AFinishedJobExpiresAndSoonerOnceAPollHasSeenIt) {
  FakeClock clock;
  SkillJobTable table({.keptAfterFinish = 600s, .keptAfterRead = 60s}, clock.source());
  const std::string unread = made(table), read = made(table), pending = made(table);
  table.finish(unread, "success", "ok", OrderedJson{{"a", 1}});
  table.finish(read, "success", "ok", OrderedJson{{"a", 2}});
  // A poll while it was pending does not count.
  ASSERT_TRUE(table.read(pending));
  ASSERT_TRUE(table.read(read));
  clock.now += 59s;
  EXPECT_TRUE(table.read(read));  // a second poll keeps the first one's time
  clock.now += 2s;
  EXPECT_FALSE(table.read(read));
  EXPECT_TRUE(table.get(unread));
  clock.now += 540s;
  EXPECT_FALSE(table.get(unread) && table.read(unread));
  EXPECT_FALSE(table.get(unread));
  // A job that never finishes stays: only the count bound pushes it out.
  clock.now += 100h;
  EXPECT_TRUE(table.read(pending));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.resultBytes(), 0u);
}

TEST(SkillJobTable, TheResultsBytesAreBoundedOldestFinishedFirst) {
  SkillJobTable table({.count = 100, .resultBytes = 1000});
  std::vector<std::string> dropped;
  table.onDrop([&](const std::string& id) { dropped.push_back(id); });
  const std::string text(300, 'x');
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(made(table));
  for (const auto& id : ids) table.finish(id, "success", "ok", OrderedJson{{"text", text}});
  // Three results of about 312 bytes fit in 1000.
  EXPECT_EQ(dropped, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_LE(table.resultBytes(), 1000u);
  EXPECT_EQ(table.size(), 3u);
  // A pending job holds no result and is never pushed out by bytes.
  const std::string waiting = made(table);
  const std::string huge = made(table);
  table.finish(huge, "success", "ok", OrderedJson{{"text", std::string(5000, 'y')}});
  EXPECT_TRUE(table.get(waiting));
  EXPECT_TRUE(table.get(huge));  // the newest stays, even alone past the bound
  EXPECT_EQ(table.size(), 2u);
  EXPECT_GT(table.resultBytes(), 5000u);
}

TEST(HeldJobResult, WritesTheResultAsItWasWithEachLargeTextHeldOnce) {
  std::string page(1 << 20, 'a');
  page.replace(10, 30, "\"aspas\" \\ e \n quebra <b>&</b>");
  OrderedJson result;
  result["fetch"] = OrderedJson{{"status", 200}, {"body", page}};
  result["source"] = page;
  result["lista"] = OrderedJson::array({page, "curto", page});
  result["curto"] = "quorvel-piece-0";  // a small text that looks like a mark is a text
  result["outra"] = std::string(100000, 'b');
  auto held = HeldJobResult::hold(result);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text(), dumpJson(result));
  // The page once, the other large text once, and the small rest.
  EXPECT_LT(held->bytes(), page.size() + 100000 + 1000);
  EXPECT_GT(held->bytes(), page.size() + 100000);
  EXPECT_EQ(HeldJobResult::hold(OrderedJson()), nullptr);
  auto small = HeldJobResult::hold(OrderedJson{{"a", "b"}});
  EXPECT_EQ(small->text(), R"({"a":"b"})");

  SkillJob job{.id = "0123456789abcdef0123", .appID = "demo", .skill = "web-get", .status = "success",
               .message = "ok", .result = held, .createdAt = "2026-01-01 00:00:00", .finishedAt = "2026-01-01 00:00:01"};
  OrderedJson whole;
  whole["app_id"] = "demo";
  whole["created_at"] = "2026-01-01 00:00:00";
  whole["finished_at"] = "2026-01-01 00:00:01";
  whole["id"] = job.id;
  whole["job_id"] = job.id;
  whole["message"] = "ok";
  whole["result"] = result;
  whole["skill"] = "web-get";
  whole["status"] = "success";
  EXPECT_EQ(skillJobJson(job), dumpJson(whole));
}

std::size_t residentBytes() {
  auto status = readFile("/proc/self/statm");
  if (!status) return 0;
  unsigned long pages = 0, resident = 0;
  std::sscanf(status->c_str(), "%lu %lu", &pages, &resident);
  return resident * 4096;
}

// Pages that never poll their 4 MB fetches: the table keeps its byte bound,
// each body once, and the process gives the rest back. The stated bound: the
// table's own, plus the bodies of the jobs running at once.
TEST(SkillJobTable, FiveHundredFinishedFourMegabyteWebGetJobsStayWithinTheBound) {
  constexpr std::size_t kBody = 4u << 20;
  constexpr int kJobs = 500, kAtOnce = 10;
  const std::string page(kBody, 'p');
  LoopbackHttpServer pages;
  pages.get("/grande", [&](const TestRequest&, HttpAnswer& res) { res.setContent(page, "text/plain"); });
  pages.start();
  TempDir scratch;
  fs::create_directories(scratch.path() / "apps");
  SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view, std::string_view key) -> Result<bool> { return key == "web_get"; };
  auto made = test::startSkillTestServer(std::move(deps), scratch.path() / "apps");
  const std::string body = Json{{"url", pages.url("/grande")}}.dump();
  ::malloc_trim(0);
  const std::size_t before = residentBytes();
  for (int wave = 0; wave < kJobs / kAtOnce; ++wave) {
    std::vector<std::string> ids;
    for (int i = 0; i < kAtOnce; ++i) {
      auto accepted = test::submitSkill(made, "demo", "web-get", body);
      ASSERT_EQ(accepted.status, 200) << accepted.body;
      ids.push_back(Json::parse(accepted.body)["id"]);
    }
    // Watched from the table, not polled: no page reads them.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& id : ids)
        if (auto job = made.jobs->get(id); job && job->status == "pending") return false;
      return true;
    }, std::chrono::seconds(120)));
    for (const auto& id : ids) {
      if (auto job = made.jobs->get(id)) {
        ASSERT_EQ(job->status, "success") << job->message;
      }
    }
  }
  ::malloc_trim(0);
  const std::size_t grown = residentBytes() - std::min(residentBytes(), before);
  const SkillJobLimits limits;
  const std::size_t kept = made.jobs->size();
  EXPECT_LE(made.jobs->resultBytes(), limits.resultBytes + kBody + 8192);
  EXPECT_GE(kept, limits.resultBytes / (kBody + 8192) - 1);
  EXPECT_LT(grown, limits.resultBytes + kAtOnce * 3 * kBody);
  std::printf("[ figures  ] %d finished 4 MiB web get jobs: %zu kept, results %.1f MiB, process grew %.1f MiB "
              "(bound %.0f MiB); load %s",
              kJobs, kept, made.jobs->resultBytes() / 1048576.0, grown / 1048576.0,
              (limits.resultBytes + kAtOnce * 3 * kBody) / 1048576.0, readFile("/proc/loadavg").value_or("?\n").c_str());
  made.server.reset();
  pages.stop();
}

}  // namespace
}  // namespace quorvel
