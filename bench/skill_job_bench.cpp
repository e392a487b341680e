// Submit-to-finished latency of a scheme-links job: submit, then poll until
// the job is no longer pending, 1,000 times over one keep-alive connection,
// with a launcher that only records the link.
//   build/bench/skill_job_bench [jobs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "base/json.h"
#include "core/server/local_app_server.h"
#include "skills/module.h"
#include "platform/desktop_opener.h"
#include "tests/support/http_test_client.h"

namespace fs = std::filesystem;

namespace {

class RecordingOpener : public quorvel::DesktopOpener {
 public:
  quorvel::Status openUrl(std::string_view url) override {
    std::lock_guard lock(mu_);
    ++count_;
    last_ = std::string(url);
    return quorvel::ok();
  }
  quorvel::Status openPath(const fs::path&) override { return quorvel::ok(); }
  quorvel::Status revealFile(const fs::path&) override { return quorvel::ok(); }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::stoi(argv[1]) : 1000;
  const fs::path root = fs::temp_directory_path() / fmt::format("quorvel-skill-bench-{}", ::getpid());
  fs::create_directories(root / "apps");
  RecordingOpener opener;
  quorvel::LocalAppServer* live = nullptr;
  quorvel::SkillApiDeps skills;
  skills.services.desktopOpener = &opener;
  skills.port = [&] { return live->port(); };
  skills.baseURL = [&] { return live->BaseURL(); };
  quorvel::LocalServerDeps deps;
  deps.routes = quorvel::skillsModule(std::move(skills)).routes;
  quorvel::LocalAppServer server(std::move(deps));
  live = &server;
  const int port = quorvel::test::freeLoopbackPort();
  if (auto s = server.Start(root / "apps", port); !s) {
    std::cerr << s.error().text() << "\n";
    return 1;
  }

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // As browsers do; otherwise Nagle holds the body back for a delayed ACK.
  client.set_tcp_nodelay(true);
  const httplib::Headers headers{{"X-Quorvel-App-ID", "bench"}};
  const std::string body = R"({"url":"mailto:ana@example.com?subject=Oi"})";
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(jobs));
  size_t polls = 0;
  for (int i = 0; i < jobs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto submitted = client.Post("/__quorvel__/api/skills/current/scheme-links/submit", headers, body,
                                 "application/json");
    if (!submitted || submitted->status != 200) {
      std::cerr << "submission failed\n";
      return 1;
    }
    auto accepted = quorvel::parseJson(submitted->body);
    const std::string poll = "/__quorvel__/api/skills/jobs/" + (*accepted)["id"].get<std::string>();
    for (;;) {
      auto r = client.Get(poll, headers);
      ++polls;
      if (!r || r->status != 200) {
        std::cerr << "poll failed\n";
        return 1;
      }
      if (r->body.find("\"status\":\"pending\"") == std::string::npos) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  server.Close();
  fs::remove_all(root);

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  std::cout << fmt::format("scheme-links job, submit to finished, {} jobs (recording launcher, {} links)\n", jobs,
                           opener.count());
  std::cout << fmt::format("median {:.0f} us, p99 {:.0f} us, polls per job {:.2f}\n", at(0.5), at(0.99),
                           static_cast<double>(polls) / jobs);
  return 0;
}
