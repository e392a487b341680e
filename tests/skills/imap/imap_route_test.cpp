// The "imap" route end to end: a submission to the local server, a job that
// lists folders on a real IMAP server, and the poll that sees its outcome.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <regex>
#include <thread>

#include "base/json.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/imap_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using test::ImapTestServer;

// Each test gets its own IMAP server and its own skill server, so no job or mailbox carries over.
// The order of the fields matters: they are destroyed from last to first, so the skill server goes
// before the IMAP server its jobs talk to, and the folder goes last.
class ImapRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto imap = ImapTestServer::start();
    // A fatal failure only leaves SetUp, but GoogleTest then skips the test body, so the tests can
    // use imap_ unchecked.
    ASSERT_TRUE(imap) << imap.error().text();
    imap_ = std::move(*imap);
    std::filesystem::create_directories(dir_.path() / "apps");
    SkillApiDeps deps;
    // Only the app leitor has the skill, under the key imap_email although the route is called
    // imap. The app outro is answered false and so gets a 403.
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return app == "leitor" && key == "imap_email";
    };
    made_ = test::makeSkillTestServer(std::move(deps));
    // submit works from made_ and the polling from port_, so both need the same port before the
    // server starts.
    made_.port = port_ = test::freeLoopbackPort();
    ASSERT_TRUE(made_.server->Start(dir_.path() / "apps", port_));
  }

  test::RawResponse submit(const std::string& app, const std::string& body) {
    return test::submitSkill(made_, app, "imap", body);
  }
  // Takes the job id from the raw answer by regex and asks for that job every 10 ms for up to 60
  // s. With no id, or when time runs out, it returns an empty Json, and the caller's check of the
  // status fails.
  Json pollUntilDone(const std::string& accepted) {
    std::smatch m;
    if (!std::regex_search(accepted, m, std::regex("\"id\":\"([^\"]+)\""))) return Json();
    Json done;
    test::eventually([&] {
      auto r = test::rawGet(port_, "/__quorvel__/api/skills/jobs/" + m[1].str(), made_.secretHeader("leitor"));
      auto job = parseJson(r.body);
      // An answer that does not parse is treated like a pending job and asked for again.
      if (!job || (*job)["status"] == "pending") return false;
      done = *job;
      return true;
    }, std::chrono::seconds(60), std::chrono::milliseconds(10));
    return done;
  }

  TempDir dir_;
  ScopedEnv appData_{"APPDATA", dir_.path().string()};
  std::unique_ptr<ImapTestServer> imap_;
  test::SkillTestServer made_;
  int port_ = 0;
};

// The body is loose on purpose: "Host" with a capital, email in place of user, the port as a
// string and a hyphen in the action. The result shows the normalised forms, list_folders and a
// numeric port.
TEST_F(ImapRouteTest, ListsFoldersThroughTheSubmissionRoute) {
  // Another port than 143 and 993: STARTTLS because the server offers it.
  std::string body = fmt::format(R"({{"Host":"localhost","email":"{}","password":"{}","port":"{}","action":"list-folders"}})",
                                 ImapTestServer::login(), ImapTestServer::password(), imap_->plainPort());
  auto accepted = submit("leitor", body);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(accepted.body.find("\"message\":\"Solicitação recebida. Processando operação IMAP.\""), std::string::npos);
  Json job = pollUntilDone(accepted.body);
  ASSERT_EQ(job["status"], "success") << job.dump();
  EXPECT_EQ(job["skill"], "imap");
  EXPECT_EQ(job["message"], "1 pasta(s) IMAP listada(s).");
  const Json& result = job["result"];
  EXPECT_EQ(result["action"], "list_folders");
  EXPECT_EQ(result["port"], imap_->plainPort());
  EXPECT_EQ(result["implicit_tls"], false);
  EXPECT_EQ(result["starttls_attempted"], true);
  EXPECT_EQ(result["folders"][0]["name"], "INBOX");
  // The whole finished job is searched, so the password may not turn up in any field of it.
  EXPECT_EQ(job.dump().find(ImapTestServer::password()), std::string::npos);
}

// The first three submissions are refused in the answer itself. A wrong password shows only once
// the IMAP server is asked, so that one is accepted with 200 and the job carries the error.
TEST_F(ImapRouteTest, RefusesBeforeAnyJobAndRecordsFailures) {
  auto noSkill = submit("outro", R"({"host":"localhost"})");
  EXPECT_EQ(noSkill.status, 403);
  EXPECT_EQ(noSkill.body, "este app não tem a habilidade Checagem de e-mails via IMAP habilitada\n");
  // 65536 is one above the highest TCP port, 65535.
  auto invalid = submit("leitor", R"({"host":"localhost","user":"a","password":"p","port":65536})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "porta IMAP inválida\n");
  // This body has no host either, but a negative uid already fails the decoding, which comes
  // before the check for a host.
  auto badUid = submit("leitor", R"({"uid":-1})");
  EXPECT_EQ(badUid.status, 400);
  EXPECT_TRUE(badUid.body.starts_with("json inválido: ")) << badUid.body;

  std::string wrong = fmt::format(R"({{"host":"localhost","user":"{}","password":"errada","port":{},"action":"list_folders"}})",
                                  ImapTestServer::login(), imap_->plainPort());
  auto accepted = submit("leitor", wrong);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  Json job = pollUntilDone(accepted.body);
  EXPECT_EQ(job["status"], "error") << job.dump();
  EXPECT_EQ(job["message"], "Authentication failed.");
  EXPECT_TRUE(job["result"].is_null());
}

}  // namespace
}  // namespace quorvel
