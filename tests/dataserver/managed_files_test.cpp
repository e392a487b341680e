/*
 * Prepares the PHP files of a data-server app in a temporary data folder and checks what ends up
 * on disk. The fixture points APPDATA at that folder, and each test then calls the preparation,
 * mostly with the password given and once with a database to read it from. Tests that plant a file
 * or folder first show which existing content is kept, replaced or treated as an error. The path
 * helpers have to run while APPDATA is set this way, or they would name files outside the
 * temporary folder.
 */
#include "dataserver/managed_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "dataserver/access_password.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class ManagedFiles : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after `root` because it uses its path; members are destroyed in reverse order, so it
  // ends before the folder it points at does.
  ScopedEnv appdata{"APPDATA", root.path().string()};
  fs::path app() const { return appDir("loja"); }
};

// A rename puts a new inode at the path, while writing in place keeps the old one; that is how the
// tests tell the two apart. `st` is zeroed first, so a failed stat yields 0.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST_F(ManagedFiles, PreparationWritesEveryFile) {
  EXPECT_FALSE(dataServerAPIFilesPrepared("Loja"));
  // Preparing under `Loja` and checking under `loja` shows that both spellings lead to the same
  // app folder.
  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("Loja", ""));
  EXPECT_TRUE(dataServerAPIFilesPrepared("loja"));
  EXPECT_EQ(dataServerRouterPath("Loja"), app() / "quorvel_data_server_router.php");
  EXPECT_TRUE(fs::is_directory(dataServerBackupDir("loja")));
  EXPECT_EQ(*readFile(dataServerIndexPath("loja")),
            "<?php\nrequire __DIR__ . DIRECTORY_SEPARATOR . 'api.php';\n");
  // 57 bytes: 6 for the `<?php` line and 51 for the `require` line, line feeds included.
  EXPECT_EQ(readFile(dataServerIndexPath("loja"))->size(), 57u);
  const std::string api = *readFile(dataServerAPIPath("loja"));
  EXPECT_NE(api.find("QUORVEL_DATA_SERVER_API_CORE_V6"), std::string::npos);
  EXPECT_NE(api.find("const QUORVEL_ACCESS_PASSWORD = '';"), std::string::npos);
  EXPECT_EQ(api.find("__QUORVEL_ACCESS_PASSWORD__"), std::string::npos);
  EXPECT_NE(readFile(dataServerRouterPath("loja"))->find("QUORVEL_DATA_SERVER_ROUTER_V3"), std::string::npos);
  EXPECT_EQ(*readFile(dataServerBackupDir("loja") / ".htaccess"), "Options -Indexes\nRequire all denied\n");
  EXPECT_NE(readFile(dataServerAPIDir("loja") / ".htaccess")->find("Options -Indexes"), std::string::npos);
  EXPECT_EQ(fs::status(dataServerAPIPath("loja")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ManagedFiles, UpgradeRuleKeepsTheUsersFilesAndReplacesOlderManagedOnes) {
  // An older API without a version marker is recognised by seven pieces of text that must all be
  // present. Cutting 5 bytes removes `lida.` and breaks the last piece, so that file counts as the
  // user's own and stays.
  const std::string legacy =
      "<?php\ndate_default_timezone_set('America/Sao_Paulo');\n"
      "const QUORVEL_DB_FILE = __DIR__ . DIRECTORY_SEPARATOR . 'data.sqlite';\n"
      "const QUORVEL_BACKUP_DIR = __DIR__ . DIRECTORY_SEPARATOR . 'backup';\n"
      "if ($action === 'backup') {\nif ($action === 'restore') {\nif ($action === 'delete_backups') {\nAção inválida.";
  const struct {
    std::string existing;
    bool replaced;
  } apiCases[] = {
      {"<?php echo 'minha api';", false},
      {"<?php // QUORVEL_DATA_SERVER_API_V2\n", true},
      {"<?php // QUORVEL_DATA_SERVER_API_CORE_V4\n", true},
      {legacy, true},
      {legacy.substr(0, legacy.size() - 5), false},  // six of the seven
  };
  const fs::path api = dataServerAPIPath("loja");
  fs::create_directories(api.parent_path());
  for (const auto& c : apiCases) {
    ASSERT_TRUE(writeFile(api, c.existing));
    ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", ""));
    // Both sides are true for a kept file and both are false for a replaced one.
    EXPECT_EQ(*readFile(api) == c.existing, !c.replaced) << c.existing;
  }
  const fs::path router = dataServerRouterPath("loja");
  for (auto [existing, replaced] : {std::pair{"<?php return false;", false},
                                    std::pair{"<?php // QUORVEL_DATA_SERVER_ROUTER_V1\nreturn false;", true}}) {
    ASSERT_TRUE(writeFile(router, existing));
    ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", ""));
    EXPECT_EQ(*readFile(router) == existing, !replaced) << existing;
  }
}

TEST_F(ManagedFiles, WrittenOnceFilesAreNeverReplacedAndFoldersBlockNothing) {
  fs::create_directories(dataServerAPIDir("loja"));
  ASSERT_TRUE(writeFile(dataServerIndexPath("loja"), "<?php echo 'meu';"));
  fs::create_directories(dataServerAPIDir("loja") / ".htaccess");
  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", ""));
  EXPECT_EQ(*readFile(dataServerIndexPath("loja")), "<?php echo 'meu';");
  EXPECT_TRUE(fs::is_directory(dataServerAPIDir("loja") / ".htaccess"));
  EXPECT_TRUE(fs::exists(dataServerBackupDir("loja") / ".htaccess"));
  // A folder in place of the API file is not a prepared API.
  fs::remove(dataServerAPIPath("loja"));
  fs::create_directories(dataServerAPIPath("loja"));
  EXPECT_FALSE(dataServerAPIFilesPrepared("loja"));
}

TEST_F(ManagedFiles, AnUnchangedPasswordKeepsTheFileAsItIs) {
  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", "segredo"));
  const fs::path api = dataServerAPIPath("loja");
  const std::string first = *readFile(api);
  const std::string hash = storedAccessPasswordOf(first);
  EXPECT_TRUE(accessPasswordMatches("segredo", hash));
  EXPECT_EQ(first.find("segredo"), std::string::npos);
  const ino_t inode = inodeOf(api);

  // bcrypt salts each hash, so hashing `segredo` again would give different text. Equal content
  // after this second call means that the stored hash was checked and kept.
  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", "segredo"));
  EXPECT_EQ(*readFile(api), first);
  EXPECT_EQ(inodeOf(api), inode) << "rewritten though nothing changed";

  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", "outro"));
  const std::string changed = storedAccessPasswordOf(*readFile(api));
  EXPECT_TRUE(accessPasswordMatches("outro", changed));
  EXPECT_NE(inodeOf(api), inode) << "replaced in place instead of through a rename";
  ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", ""));
  EXPECT_EQ(storedAccessPasswordOf(*readFile(api)), "");
  for (const auto& entry : fs::directory_iterator(dataServerAPIDir("loja")))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(ManagedFiles, FileSystemErrorsStopThePreparation) {
  ASSERT_TRUE(ensureAppDir("loja"));
  // The app folder exists, so the router could be written; its absence shows that the failure on
  // the API folder ended the preparation first.
  ASSERT_TRUE(writeFile(dataServerAPIDir("loja"), "um arquivo onde deveria haver uma pasta"));
  EXPECT_FALSE(ensureDataServerAPIFilesWithPassword("loja", ""));
  EXPECT_FALSE(fs::exists(dataServerRouterPath("loja")));
}

TEST_F(ManagedFiles, ErrorsOfTheNotesStopThePreparationBeforeAnyWrite) {
  // The password comes from the app's notes in the database. Going on without them could write an
  // API that lacks its password, so not even the folder is created.
  Database db;  // never opened
  EXPECT_FALSE(ensureDataServerAPIFiles(db, "loja"));
  EXPECT_FALSE(fs::exists(dataServerAPIDir("loja")));
}

}  // namespace
}  // namespace quorvel
