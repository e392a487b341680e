#pragma once
// What the skill benches share: the spread of timings, and a page's kept-alive
// connection that submits a job and polls it until it is no longer pending.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/json.h"
#include "core/server/app_secrets.h"
#include "core/server/local_app_server.h"
#include "skills/road/skill_api.h"
#include "tests/support/http_test_client.h"

namespace quorvel::bench {

struct Spread {
  double median = 0, p99 = 0;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99)};
}

inline double micros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}

// One kept-alive connection, as a page's requests use; extra header lines
// are written as they go out ("Name: value\r\n").
class Client {
 public:
  explicit Client(int port) : connection_(port), host_(fmt::format("Host: 127.0.0.1:{}\r\n", port)) {}
  test::RawResponse get(const std::string& path, const std::string& headers) {
    connection_.send(fmt::format("GET {} HTTP/1.1\r\n{}{}\r\n", path, host_, headers));
    return connection_.next();
  }
  test::RawResponse post(const std::string& path, const std::string& headers, const std::string& body) {
    connection_.send(fmt::format("POST {} HTTP/1.1\r\n{}{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                 path, host_, headers, body.size(), body));
    return connection_.next();
  }

 private:
  test::RawConnection connection_;
  std::string host_;
};

// The header with the app's secret, read from its file in the data root as a
// script of the same user would; the bench ends at once when there is none.
inline std::string appSecretHeader(const std::string& app) {
  auto secret = readFile(AppSecrets::dataRootFolder() / app);
  if (!secret) {
    std::cerr << "no secret for " << app << ": " << secret.error().text() << "\n";
    std::exit(1);
  }
  return std::string(kAppSecretHeader) + ": " + std::string(trimSpace(*secret)) + "\r\n";
}

// One job of the route for the app "bench", submitted and polled to its end;
// the bench ends at once when it is refused or fails.
inline void finishSkillJob(Client& client, const std::string& route, const std::string& body) {
  static const std::string headers = appSecretHeader("bench");
  auto submitted = client.post("/__quorvel__/api/skills/current/" + route + "/submit", headers, body);
  auto accepted = parseJson(submitted.body);
  if (submitted.status != 200 || !accepted) {
    std::cerr << "submission failed: " << submitted.status << " " << submitted.body << "\n";
    std::exit(1);
  }
  const std::string poll = "/__quorvel__/api/skills/jobs/" + (*accepted)["id"].get<std::string>();
  for (;;) {
    auto r = client.get(poll, headers);
    if (r.status != 200) {
      std::cerr << "poll failed: " << r.status << " " << r.body << "\n";
      std::exit(1);
    }
    if (r.body.find("\"status\":\"pending\"") == std::string::npos) {
      if (r.body.find("\"status\":\"success\"") == std::string::npos) {
        std::cerr << "job failed: " << r.body << "\n";
        std::exit(1);
      }
      return;
    }
  }
}

struct SkillBenchServer {
  std::unique_ptr<LocalAppServer> server;
  int port = 0;
};

// A local server of the skill interface alone, on a free loopback port; the
// bench ends at once when it cannot start.
inline SkillBenchServer startSkillBenchServer(SkillApiDeps skills, const std::filesystem::path& apps) {
  SkillBenchServer out;
  auto live = std::make_shared<LocalAppServer*>(nullptr);
  // The data root's secrets, which the server makes when first asked.
  if (!skills.secrets) skills.secrets = std::make_shared<const AppSecrets>();
  if (!skills.secrets->secretOf("bench")) std::exit(1);
  skills.port = [live] { return (*live)->port(); };
  skills.baseURL = [live] { return (*live)->BaseURL(); };
  LocalServerDeps deps;
  deps.routes.push_back(skillServerRoute(std::make_shared<const SkillApi>(std::move(skills))));
  out.server = std::make_unique<LocalAppServer>(std::move(deps));
  *live = out.server.get();
  out.port = test::freeLoopbackPort();
  if (auto s = out.server->Start(apps, out.port); !s) {
    std::cerr << s.error().text() << "\n";
    std::exit(1);
  }
  return out;
}

}  // namespace quorvel::bench
