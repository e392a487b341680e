// A page of another site can send any bytes as the body of a request it may
// not make; none of those bytes may become a request of its own, which would
// carry no Origin and so pass the origin rule. Nor may another user's process
// on the machine use the skills.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/server/local_app_server.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SkillSmugglingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    // Every app may use every skill but SMTP: the refusals below are the
    // origin, the host and that one.
    deps.appHasSkill = [](std::string_view, std::string_view key) -> Result<bool> { return key != "smtp_email"; };
    made_ = test::makeSkillTestServer(std::move(deps), {}, {.desktopOpener = &opener_});
    jobs_ = made_.jobs;
    made_.port = port_ = test::freeLoopbackPort();
    ASSERT_TRUE(made_.server->Start(scratch_.path() / "apps", port_));
    // Every request acts as the app, so only what is smuggled is refused.
    host_ = fmt::format("Host: 127.0.0.1:{}\r\n", port_) + made_.secretHeader("demo");
  }

  // A submission that opens a link: it needs no skill to be turned on.
  std::string innerSubmission() const {
    const std::string body = R"({"url":"mailto:ana@example.com"})";
    return fmt::format(
        "POST /__quorvel__/api/skills/demo/scheme-links/submit HTTP/1.1\r\n{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        host_, body.size(), body);
  }

  // Everything the server sends back on one connection for these bytes.
  std::string exchange(const std::string& bytes) {
    test::RawConnection c(port_, 1);
    c.send(bytes);
    return c.rest();
  }

  static size_t answers(const std::string& raw) {
    size_t n = 0;
    for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1))
      if (at == 0 || raw.compare(at - 2, 2, "\r\n") == 0) ++n;
    return n;
  }

  FakeDesktopOpener opener_;
  TempDir scratch_;
  int port_ = 0;
  std::string host_;
  test::SkillTestServer made_;
  std::shared_ptr<SkillJobTable> jobs_;
};

TEST_F(SkillSmugglingTest, NoBodyBecomesARequestThatStartsAJob) {
  const std::string inner = innerSubmission();
  const std::string submit = "POST /__quorvel__/api/skills/demo/scheme-links/submit HTTP/1.1\r\n";
  auto withLength = [&](const std::string& head, const std::string& body) {
    return head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  };
  // The inner request starting exactly where a read of 4, 8, 16 or 64 KiB ends.
  auto atOffset = [&](size_t offset) {
    const std::string head = "POST /__quorvel__/status HTTP/1.1\r\n" + host_ + "Content-Length: ";
    std::string start = head + "000000\r\n\r\n";
    const std::string pad(offset - start.size(), ' ');
    return head + fmt::format("{:06}\r\n\r\n", pad.size() + inner.size()) + pad + inner;
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // of the one answer; 0: none
  };
  const Case cases[] = {
      {"origin refused", withLength(submit + host_ + "Origin: http://evil.example\r\n", inner), 403},
      {"host refused",
       withLength(submit + fmt::format("Host: rebind.example:{}\r\n", port_) + made_.secretHeader("demo"), inner), 403},
      {"skill not enabled", withLength("POST /__quorvel__/api/skills/demo/smtp/submit HTTP/1.1\r\n" + host_, inner),
       403},
      {"a GET's body", withLength("GET /apps/demo/ HTTP/1.1\r\n" + host_, inner), 404},
      {"status route", withLength("POST /__quorvel__/status HTTP/1.1\r\n" + host_, inner), 200},
      {"chunks nobody reads",
       submit + host_ + "Origin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner),
       403},
      {"at 4 KiB", atOffset(4096), 200},
      {"at 8 KiB", atOffset(8192), 200},
      {"at 16 KiB", atOffset(16384), 200},
      {"at 64 KiB", atOffset(65536), 200},
      {"length and chunks", submit + host_ + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner,
       400},
      {"chunks and length",
       submit + host_ + fmt::format("Transfer-Encoding: chunked\r\nContent-Length: {}\r\n\r\n0\r\n\r\n", inner.size() + 5) +
           inner,
       400},
      {"two lengths", submit + host_ + fmt::format("Content-Length: 0\r\nContent-Length: {}\r\n\r\n", inner.size()) + inner,
       400},
  };
  for (const auto& c : cases) {
    const std::string raw = exchange(c.bytes);
    EXPECT_EQ(answers(raw), 1u) << c.name << "\n" << raw;
    EXPECT_TRUE(raw.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << "\n" << raw;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs_->size(), 0u);
  EXPECT_TRUE(opener_.urls().empty());

  // The same bytes sent as a request of their own do start a job.
  EXPECT_TRUE(exchange(inner).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(jobs_->size(), 1u);
}

// Loopback is open to every process on the machine; only this user's own
// get an answer.
TEST_F(SkillSmugglingTest, AnotherUsersProcessGetsNoAnswerAndStartsNoJob) {
  if (::getuid() != 0 || ::system("command -v runuser >/dev/null && id nobody >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, runuser and the user nobody";
  auto curlAs = [&](const std::string& user) {
    const std::string command = fmt::format(
        "{}curl -s -m 5 -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/json' -H '{}: {}' "
        "--data '{{\"url\":\"mailto:ana@example.com\"}}' http://127.0.0.1:{}/__quorvel__/api/skills/demo/scheme-links/submit",
        user.empty() ? "" : "runuser -u " + user + " -- ", kAppSecretHeader, made_.secrets->secretOf("demo").value(),
        port_);
    FILE* p = ::popen(command.c_str(), "r");
    char out[64] = "";
    const size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
    if (p) ::pclose(p);
    return std::string(out, n);
  };
  // Its connection ended unanswered before any handler ran: nothing is left to start a job later.
  EXPECT_EQ(curlAs("nobody"), "000");
  EXPECT_EQ(jobs_->size(), 0u);
  EXPECT_TRUE(opener_.urls().empty());
  EXPECT_EQ(curlAs(""), "200");
  EXPECT_EQ(jobs_->size(), 1u);
}

}  // namespace
}  // namespace quorvel
