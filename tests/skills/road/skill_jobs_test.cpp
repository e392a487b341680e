// The job table's bounds: finished jobs expire, the results' bytes are
// bounded as well as the count, and a result's large texts are held once.
#include "skills/road/skill_jobs.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "tests/skills/road/skill_route_checks.h"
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
// each body once. Beside a reference in the same process (the same fetches
// into a table that keeps only the newest result), the memory in use grows by
// the table's bound and one result at most. The process's resident size is
// shown beside it: the allocator keeps some of the fetches' freed buffers.
TEST(SkillJobTable, FiveHundredFinishedFourMegabyteWebGetJobsStayWithinTheBound) {
  constexpr std::size_t kBody = 4u << 20;
  constexpr int kAtOnce = 10;
  const std::string page(kBody, 'p');
  LoopbackHttpServer pages;
  pages.get("/grande", [&](const TestRequest&, HttpAnswer& res) { res.setContent(page, "text/plain"); });
  pages.start();
  TempDir scratch;
  fs::create_directories(scratch.path() / "apps");
  const std::string body = Json{{"url", pages.url("/grande")}}.dump();
  struct Use {
    std::size_t resident, inUse;
  };
  auto use = [] {
    ::malloc_trim(0);
    const auto m = ::mallinfo2();
    return Use{residentBytes(), m.uordblks + m.hblkhd};
  };
  const Use before = use();
  auto grownSince = [&] {
    const Use now = use();
    return Use{now.resident - std::min(now.resident, before.resident), now.inUse - std::min(now.inUse, before.inUse)};
  };
  // `jobs` finished fetches, watched from the table (no page polls them).
  auto fetch = [&](std::size_t resultBytes, int jobs) {
    SkillApiDeps deps;
    deps.appHasSkill = [](std::string_view, std::string_view key) -> Result<bool> { return key == "web_get"; };
    deps.jobLimits.resultBytes = resultBytes;
    auto made = test::startSkillTestServer(std::move(deps), scratch.path() / "apps");
    for (int wave = 0; wave < jobs / kAtOnce; ++wave) {
      std::vector<std::string> ids;
      for (int i = 0; i < kAtOnce; ++i) {
        auto accepted = test::submitSkill(made, "demo", "web-get", body);
        EXPECT_EQ(accepted.status, 200) << accepted.body;
        if (accepted.status == 200) ids.push_back(Json::parse(accepted.body)["id"]);
      }
      EXPECT_TRUE(test::eventually([&] {
        for (const auto& id : ids)
          if (auto job = made.jobs->get(id); job && job->status == "pending") return false;
        return true;
      }, std::chrono::seconds(120)));
      // Those the bound left are fetched; the newest stays whatever the bound.
      std::size_t present = 0;
      for (const auto& id : ids)
        if (auto job = made.jobs->get(id)) {
          ++present;
          EXPECT_EQ(job->status, "success") << job->message;
        }
      EXPECT_GE(present, 1u);
    }
    return made;
  };
  Use reference{};
  {
    auto made = fetch(1, 100);
    EXPECT_EQ(made.jobs->size(), 1u);
    reference = grownSince();
  }
  const SkillJobLimits limits;
  auto made = fetch(limits.resultBytes, 500);
  const Use grown = grownSince();
  const std::size_t kept = made.jobs->size();
  const std::size_t held = made.jobs->resultBytes();
  EXPECT_LE(held, limits.resultBytes + kBody + 8192);
  EXPECT_GE(kept, limits.resultBytes / (kBody + 8192) - 1);
  const std::size_t bound = limits.resultBytes + kBody + (4u << 20);
  const std::size_t share = grown.inUse - std::min(grown.inUse, reference.inUse);
  EXPECT_LT(share, bound);
  // What the allocator keeps of the fetches' buffers has its own ceiling: the
  // copies a fetch makes on its way (about eight bodies) for each job at once.
  const std::size_t residentBound = limits.resultBytes + kAtOnce * 8 * kBody;
  EXPECT_LT(grown.resident, residentBound);
  const auto mib = [](std::size_t n) { return n / 1048576.0; };
  std::printf("[ figures  ] 500 finished 4 MiB web get jobs: %zu kept, results %.1f MiB; memory in use grew %.1f MiB "
              "beside %.1f MiB for 100 jobs kept one at a time (the table's %.1f MiB, bound %.0f MiB); resident size "
              "grew %.1f MiB beside %.1f MiB (bound %.0f MiB); load %s",
              kept, mib(held), mib(grown.inUse), mib(reference.inUse), mib(share), mib(bound), mib(grown.resident),
              mib(reference.resident), mib(residentBound), readFile("/proc/loadavg").value_or("?\n").c_str());
  made.server.reset();
  pages.stop();
}

}  // namespace
}  // namespace quorvel
