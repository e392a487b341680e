/*
 * Tests the one-time tokens that guard the task pages, first through the issue, check and take
 * functions and then over HTTP on a running LocalAppServer. The fixture puts the data root, home
 * and downloads in a temporary directory, stores the app loja with one archive and starts the
 * routes on a free port. One route test sends bad tokens and then a right one to each route; the
 * other takes addresses from the operations and visits them.
 */
#include "workspace/task_tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/server/local_app_server.h"
#include "tests/support/fakes.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/workspace/task_token_fixture.h"
#include "tests/workspace/zip_fixture.h"
#include "workspace/backups.h"
#include "workspace/general_backup_ops.h"
#include "workspace/module.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A check leaves the token usable and a take spends it. The refused and accepted checks therefore
// come before the first take, and after it both calls refuse the token.
TEST(TaskTokens, AreUsedOnceForTheirOwnKindAndSubject) {
  TempDir root;
  ScopedEnv appdata("APPDATA", root.path().string());
  auto token = issueTaskToken(TaskKind::Backup, "loja");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->size(), 64u);
  // Issuing a second token for the same task leaves the first one valid, as the checks below show.
  EXPECT_NE(*token, *issueTaskToken(TaskKind::Backup, "loja"));
  EXPECT_FALSE(checkTaskToken(*token, {TaskKind::Restore}, "loja"));
  EXPECT_FALSE(checkTaskToken(*token, {TaskKind::Backup}, "outra"));
  // The result names the kind the token was issued for, Backup here, even though Restore comes
  // first among the accepted kinds.
  EXPECT_EQ(*checkTaskToken(*token, {TaskKind::Restore, TaskKind::Backup}, "loja"), TaskKind::Backup);
  EXPECT_EQ(*takeTaskToken(*token, {TaskKind::Backup}, "loja"), TaskKind::Backup);
  EXPECT_EQ(takeTaskToken(*token, {TaskKind::Backup}, "loja").error().text(), kTaskTokenRefusedText);
  EXPECT_FALSE(checkTaskToken(*token, {TaskKind::Backup}, "loja"));
  // A negative lifetime makes the token expired from the start, so no wait is needed.
  auto expired = issueTaskToken(TaskKind::Backup, "loja", std::chrono::seconds(-1));
  EXPECT_FALSE(takeTaskToken(*expired, {TaskKind::Backup}, "loja"));
  for (std::string_view bad : {"", "../../quorvel.db", "ABC"}) EXPECT_FALSE(takeTaskToken(bad, {TaskKind::Backup}, "loja"));
  // The token itself is written nowhere in the data root, and the records are the user's alone.
  for (const auto& [rel, bytes] : treeOf(root.path())) EXPECT_EQ(bytes.find(*token), std::string::npos) << rel;
  // The mask drops bits outside rwx for owner, group and others; what is left must be exactly
  // 0700.
  EXPECT_EQ(fs::status(productSysDir() / "task-tokens").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Every task page and payload route on a real server, with each kind of token.
class TaskPageTokens : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root_.path() / "home"));
    ASSERT_TRUE(db_.init());
    ASSERT_TRUE(db_.createApp(ManagedApp{.id = "loja", .name = "Loja", .description = "", .created_at = "",
                                         .updated_at = "", .is_remote = false}));
    ASSERT_TRUE(makeDirs(appDir("loja") / "backup"));
    writeArchive(appDir("loja") / "backup" / "b.zip", {{"indexeddb-export.json", "{\"databases\":[]}"}});
    WorkspaceDeps wd;
    wd.opener = &opener_;
    wd.backups.db = [this] { return &db_; };
    // Reads port_ at call time: it is still 0 here and is set by startWorkspaceRoutes below.
    wd.backups.serverBaseURL = [this] { return "http://127.0.0.1:" + std::to_string(port_); };
    startWorkspaceRoutes(std::move(wd), server_, port_);
  }
  // The routes hold pointers to db_ and opener_, so the server goes while both still exist.
  void TearDown() override { server_.reset(); }

  fs::path downloads() const { return root_.path() / "home" / "Downloads"; }

  TempDir root_;
  // Member order matters: the overrides read root_, so they follow it, and they precede db_ and
  // server_ so that they are in force for those members' whole life.
  ScopedEnv appdata_{"APPDATA", (root_.path() / "data").string()};
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (root_.path() / "config").string()};
  ScopedEnv downloadDir_{"XDG_DOWNLOAD_DIR", (root_.path() / "home" / "Downloads").string()};
  Database db_;
  FakeDesktopOpener opener_;
  std::unique_ptr<LocalAppServer> server_;
  int port_ = 0;
};

TEST_F(TaskPageTokens, EveryRouteActsOnlyOnceOnAFreshTokenOfItsOwnTask) {
  const struct Route {
    std::string name, method, target;  // the token goes after "token=" or in the header
    // Decides where the token travels and also what a second use gives: 200 for a page, 403 for a
    // payload route.
    bool inQuery;
    TaskKind kind;
    // A restore's subject joins app and file, as in loja/b.zip; the general backup has an empty
    // one.
    std::string subject;
    int granted;  // the status once the token is taken
  } routes[] = {
      {"backup page", "GET", "/__quorvel__/backup/loja?token=", true, TaskKind::Backup, "loja", 200},
      {"restore page", "GET", "/__quorvel__/restore/loja?file=b.zip&token=", true, TaskKind::Restore, "loja/b.zip", 200},
      {"backup payload", "POST", "/__quorvel__/api/backup/loja", false, TaskKind::Backup, "loja", 200},
      {"restore data", "GET", "/__quorvel__/api/restore-data/loja?file=b.zip", false, TaskKind::Restore, "loja/b.zip", 200},
      {"general backup page", "GET", "/__quorvel__/backup-general?token=", true, TaskKind::GeneralBackup, "", 200},
      {"general backup", "POST", "/__quorvel__/api/backup-general", false, TaskKind::GeneralBackup, "", 200},
      {"general restore page", "GET", "/__quorvel__/restore-general?file=g.zip&token=", true, TaskKind::GeneralRestore,
       "g.zip", 200},
      // no such staged archive: past the token, the restore itself fails
      {"general restore", "POST", "/__quorvel__/api/restore-data-general?file=g.zip", false, TaskKind::GeneralRestore,
       "g.zip", 404},
  };
  // With an empty token a payload request has no token header at all, while a page address still
  // ends in a bare "token=".
  auto send = [&](const Route& r, const std::string& token) {
    const std::string target = r.inQuery ? r.target + token : r.target;
    const std::string headers = r.inQuery || token.empty() ? "" : std::string(kTaskTokenHeader) + ": " + token + "\r\n";
    return test::rawSend(port_, r.method, target, r.method == "POST" ? "{}" : "", headers);
  };
  for (const auto& r : routes) {
    // Backup swaps to Restore and every other kind to Backup, so the result always differs from
    // the route's own kind.
    const std::string otherKind = *issueTaskToken(r.kind == TaskKind::Backup ? TaskKind::Restore : TaskKind::Backup, r.subject);
    const std::string otherSubject = *issueTaskToken(r.kind, r.subject + "x");
    const std::string expired = *issueTaskToken(r.kind, r.subject, std::chrono::seconds(-1));
    // The 64 letters have a real token's length but were never issued, so length alone must not be
    // enough.
    for (const std::string& token : {std::string(), std::string(64, 'a'), otherKind, otherSubject, expired}) {
      auto answer = send(r, token);
      EXPECT_EQ(answer.status, 403) << r.name << " " << token;
      EXPECT_EQ(answer.body, std::string(kTaskTokenRefusedText) + "\n") << r.name;
    }
    const std::string right = *issueTaskToken(r.kind, r.subject);
    EXPECT_EQ(send(r, right).status, r.granted) << r.name;
    // a page may be shown again while its task has not run; a payload route takes the token
    EXPECT_EQ(send(r, right).status, r.inQuery ? 200 : 403) << r.name;
  }
  // Only the two granted posts wrote anything.
  EXPECT_EQ(treeOf(appDir("loja") / "backup").size(), 2u);
  // The general backup left one entry here. The app's folder above holds two: b.zip from SetUp and
  // the archive of the one granted backup post.
  EXPECT_EQ(treeOf(downloads()).size(), 1u);
}

TEST_F(TaskPageTokens, TheAddressesOfTheOperationsCarryAWorkingToken) {
  BackupDeps deps;
  deps.db = [this] { return &db_; };
  deps.serverBaseURL = [this] { return "http://127.0.0.1:" + std::to_string(port_); };
  BackupOperations backups(deps);
  GeneralBackupOperations general(deps, [] { return static_cast<WindowShell*>(nullptr); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  for (auto address : {*backups.RunIndexedDBBackup("loja"), *backups.RestoreBackup("loja", "b.zip"),
                       *general.GeneralBackupURL()}) {
    ASSERT_TRUE(address.starts_with(base)) << address;
    auto page = test::rawGet(port_, address.substr(base.size()));
    EXPECT_EQ(page.status, 200) << address;
    // The token is the last parameter, after file in a restore address; 6 is the length of
    // "token=".
    const std::string token = address.substr(address.rfind("token=") + 6);
    // Showing the page did not spend the token, and the page passes the same one to its script.
    EXPECT_NE(page.body.find("const taskToken = \"" + token + "\";"), std::string::npos) << address;
  }
  EXPECT_TRUE(general.GeneralBackupURL()->starts_with(base + "/__quorvel__/backup-general?token="));
  // A visit without the token shows nothing to run.
  auto bare = test::rawGet(port_, "/__quorvel__/backup-general");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body.find("<script"), std::string::npos);
  // Holds when the folder is missing as well as when it is empty: fetching the pages has run no
  // backup.
  EXPECT_FALSE(fs::exists(downloads()) && !fs::is_empty(downloads()));
}

}  // namespace
}  // namespace quorvel
