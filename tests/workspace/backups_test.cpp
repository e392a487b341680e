/*
 * Exercises an app's backups from archive to restore, first by calling BackupOperations and then
 * by sending raw HTTP requests to a running server. A backup packs the app's files, a small
 * description and the browser's IndexedDB export into a zip in the app's backup folder; a restore
 * unpacks the files and returns the address of a page that puts the databases back. The Backups
 * fixture supplies a temporary APPDATA, a catalogue with an ordinary app "loja" and a data-server
 * app "dados", and a fixed clock. BackupRoutes adds the server, whose requests carry a token tied
 * to a task and its target.
 */
#include "workspace/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/file_tree.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/workspace/task_token_fixture.h"
#include "tests/workspace/zip_fixture.h"
#include "workspace/backup_pages.h"
#include "workspace/module.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Every entry of an archive in archive order, with its bytes; all Deflate.
std::vector<std::pair<std::string, std::string>> entriesOf(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : readArchive(path)) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    out.emplace_back(e.name, e.bytes);
  }
  return out;
}

class Backups : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    for (auto id : {"loja", "dados"}) ASSERT_TRUE(db_.createApp(ManagedApp{.id = id, .name = id, .description = "", .created_at = "", .updated_at = "", .is_remote = false}));
    // This skill is what makes "dados" a data-server app, so its backups take the other path.
    ASSERT_TRUE(db_.replaceAppSkills("dados", {"data_server"}));
    // Unlike a plain path lookup, this creates the folder, which later calls rely on.
    app_ = *ensureAppDir("loja");
  }

  // The callbacks read the fixture at each call. A test can therefore clear base_ after building
  // its BackupOperations and the change is seen. The fixture must outlive whatever holds these
  // dependencies.
  BackupDeps deps() {
    BackupDeps d;
    d.db = [this] { return &db_; };
    d.serverBaseURL = [this] { return base_; };
    d.opener = &opener_;
    return d;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void put(const fs::path& rel, std::string_view bytes) {
    ASSERT_TRUE(makeDirs((app_ / rel).parent_path()));
    ASSERT_TRUE(writeFile(app_ / rel, bytes));
  }

  test::ScopedStampClock clock_;
  TempDir root_;
  // Set before app_ is worked out in SetUp, so that the app folders lie inside root_.
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  Database db_;
  fs::path app_;
  // Only text put in front of the returned addresses; the tests of this class start no server.
  std::string base_ = "http://127.0.0.1:49219";
  FakeDesktopOpener opener_;
};

TEST_F(Backups, TheArchiveHoldsTheAppFilesTheMetaAndTheExportAsReceived) {
  put("index.html", "<p>oi</p>");
  put("b/z.txt", "z");
  put("b.txt", "b");
  put("a/x.js", "x");
  put("versoes/2026-01-01-10-00/index.html", "velho");
  put("backup/antigo.txt", "fora");
  put(".quorvel/estado", "fora");
  // If the link were followed, a file from outside the app would end up in the archive.
  ASSERT_EQ(::symlink("/etc/passwd", (app_ / "senhas").c_str()), 0);
  BackupOperations ops(deps());
  // The double space is deliberate: parsing the export and writing it again would lose it, and the
  // byte comparison below would fail.
  const std::string exported = "{\"appID\":\"loja\",  \"databases\":[{\"name\":\"d\"}]}";
  auto info = ops.CreateBackupFromIndexedDBPayload("Loja", exported);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->name.starts_with("loja_2026-03-05-14-07")) << info->name;
  EXPECT_EQ(info->created_at.size(), 16u);
  const fs::path file = app_ / "backup" / info->name;
  EXPECT_EQ(info->size_bytes, static_cast<std::int64_t>(fs::file_size(file)));

  // Folder b comes before b.txt because names are sorted level by level, and "b" is shorter.
  // Sorting whole paths would turn them round, as "." comes before "/".
  auto entries = entriesOf(file);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // walked by name; reserved folders and links left out
  ASSERT_EQ(names, (std::vector<std::string>{"app/a/x.js", "app/b/z.txt", "app/b.txt", "app/index.html",
                                             "quorvel-backup.json", "indexeddb-export.json"}));
  EXPECT_EQ(entries[0].second, "x");
  EXPECT_EQ(entries[5].second, exported);
  // The ordered parser keeps the keys as written, so begin() shows which one is first in the file.
  auto meta = parseOrderedJson(entries[4].second);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->begin().key(), "app_id");
  EXPECT_EQ((*meta)["app_id"], "loja");
  EXPECT_EQ((*meta)["source"], "quorvel");
  EXPECT_EQ(entries[4].second.find("{\n  \"app_id\": \"loja\",\n  \"created_at\": \""), 0u);
  EXPECT_TRUE(entries[4].second.ends_with("\"quorvel\"\n}"));
}

// Takes the field name with its colon, such as "VmRSS:". The extra 1 skips the tab, and atol stops
// at the unit after the number. The result is in KiB, or -1 when no line matches.
long statusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The app's files are read in pieces as the archive is written, never held
// whole: the peak memory of the process hardly moves for a large app.
TEST_F(Backups, ALargeAppIsBackedUpInBoundedMemory) {
  // Three files of 64 MiB make 192 MiB, well over the 100 MiB that the peak may grow, so holding
  // them all at once fails the test.
  constexpr std::size_t kFile = std::size_t{64} << 20;
  // Random bytes hardly shrink under Deflate, so an archive collected in memory would be just as
  // large. The fixed seed repeats the same bytes in each run.
  std::mt19937_64 rng(7);
  std::string bytes(kFile, '\0');
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i + 8 <= kFile; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    put("dados/parte-" + std::to_string(f) + ".bin", bytes);
  }
  // Keeps the last file for the comparison at the end. The copy is made before the first reading,
  // so it counts in the starting size and not as growth.
  const std::string last = bytes;
  bytes.clear();
  bytes.shrink_to_fit();
  // Writing 5 there starts the peak (VmHWM) anew from the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Has to be read after the peak is reset and before the archive is written, since the difference
  // of the two readings is what the test judges.
  const long before = statusKiB("VmRSS:");
  auto info = writeBackupArchive("loja", "");
  const long peak = statusKiB("VmHWM:");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_LT(peak - before, 100 * 1024) << "peak grew by " << (peak - before) / 1024 << " MiB";

  auto reader = ZipReader::open(app_ / "backup" / info->name);
  ASSERT_TRUE(reader);
  const zip_int64_t index = zip_name_locate(reader->get(), "app/dados/parte-2.bin", 0);
  // The lookup gives -1 for a missing name, which the cast to an unsigned index would turn into a
  // huge number.
  ASSERT_GE(index, 0);
  auto read = readZipEntry(reader->get(), static_cast<zip_uint64_t>(index), "parte-2.bin", kFile);
  ASSERT_TRUE(read) << read.error().text();
  // Compared inside EXPECT_TRUE, so that a failure does not print 64 MiB of bytes.
  EXPECT_TRUE(*read == last);
}

TEST_F(Backups, AnEmptyExportAndAFolderWithOnlyReservedEntries) {
  ASSERT_TRUE(ensureAppDir("vazio"));
  ASSERT_TRUE(db_.createApp(ManagedApp{.id = "vazio", .name = "v", .description = "", .created_at = "", .updated_at = "", .is_remote = false}));
  // A version folder is reserved, so nothing of the app itself goes into the archive and only the
  // description and the export remain.
  ASSERT_TRUE(makeDirs(appDir("vazio") / "versoes" / "x"));
  BackupOperations ops(deps());
  // An export of nothing but white space is replaced by a valid one that names the app and lists
  // no databases.
  auto info = ops.CreateBackupFromIndexedDBPayload("vazio", "  \n ");
  ASSERT_TRUE(info) << info.error().text();
  auto entries = entriesOf(appDir("vazio") / "backup" / info->name);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].second, R"({"appID":"vazio","databases":[]})");
  // Only the last element of the given name counts, so the leading folders neither lead out of the
  // backup folder nor cause an error.
  EXPECT_EQ(*ops.ReadBackupIndexedDBPayload("vazio", "../../" + info->name), entries[1].second);

  // an archive without the export entry reads as an empty list of databases
  writeArchive(appDir("vazio") / "backup" / "sem.zip", {{"app/a.txt", "a"}});
  EXPECT_EQ(*ops.ReadBackupIndexedDBPayload("vazio", "sem.zip"), R"({"databases":[]})");
  EXPECT_FALSE(ops.ReadBackupIndexedDBPayload("vazio", "nenhum.zip"));
  // an app the catalogue does not hold gets no archive
  auto unknown = ops.CreateBackupFromIndexedDBPayload("nao-existe", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kNoRowsText);
  // The refusal must come before the app's folder is created.
  EXPECT_FALSE(fs::exists(appDir("nao-existe")));
}

TEST_F(Backups, BackupsInOneMinuteNeverReplaceEachOther) {
  const fs::path dir = app_ / "backup";
  ASSERT_TRUE(makeDirs(dir));
  std::vector<std::string> names;
  // Nothing else writes to the folder between these calls, so each claim must itself reserve its
  // name; otherwise all four would get the first one. The app's id is put in lower case.
  for (int i = 0; i < 4; ++i) {
    auto name = claimBackupFileName(dir, "Loja", "2026-03-05-14-07");
    ASSERT_TRUE(name) << name.error().text();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"loja_2026-03-05-14-07.zip", "loja_2026-03-05-14-07_extra.zip",
                                             "loja_2026-03-05-14-07_extra2.zip", "loja_2026-03-05-14-07_extra3.zip"}));

  // Three real backups in a row, each keeps its own export.
  BackupOperations ops(deps());
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    // Each export has its own number, so a backup that overwrote an earlier one would show up in
    // the name count or in the bytes read back.
    auto info = ops.CreateBackupFromIndexedDBPayload("loja", "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(info) << info.error().text();
    made.insert(info->name);
    EXPECT_EQ(*ops.ReadBackupIndexedDBPayload("loja", info->name), "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(made.size(), 3u);
}

TEST_F(Backups, ARestoreWritesOnlyInsideTheAppFolderAndOutsideItsReservedFolders) {
  put("index.html", "atual");
  // The archive has no file of this name, yet it must survive: the api folder is kept by a
  // restore, while index.html, also missing from the archive, is removed.
  put("api/config.php", "mantido");
  put("versoes/v1/index.html", "versao");
  ASSERT_TRUE(makeDirs(root_.path() / "fora"));
  // The link lies in the folder that is kept, so it is still there when the entry below it is
  // unpacked.
  ASSERT_EQ(::symlink((root_.path() / "fora").c_str(), (app_ / "api" / "link").c_str()), 0);
  // Each entry tests one rule for names. Those with "..", an empty part or a "." part are skipped,
  // and so is a..b, though its dots lie inside a name. Reserved folders and names outside app/ are
  // passed over, and an entry for a folder alone creates nothing.
  writeArchive(app_ / "backup" / "b.zip", {
                                              {"app/../x", "escapou"},
                                              {"app/backup/y", "reservado"},
                                              {"app/versoes/v1/index.html", "reservado"},
                                              {"app/.quorvel/z", "reservado"},
                                              {"app/ok.txt", "ok"},
                                              {"app/", ""},
                                              {"app/pasta/", ""},
                                              {"app//etc/abs", "absoluto"},
                                              {"app/./ponto", "ponto"},
                                              {"app/a..b", "pontos"},
                                              {"app/api/link/dentro.txt", "pelo link"},
                                              {"app/sub/dir/f.txt", "fundo"},
                                              {"outro/ok.txt", "fora do app"},
                                              {"quorvel-backup.json", "{}"},
                                          });
  BackupOperations ops(deps());
  auto url = ops.RestoreBackup("loja", "b.zip");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_TRUE(carriesTaskToken(*url, "http://127.0.0.1:49219/__quorvel__/restore/loja?file=b.zip"));

  auto tree = treeOf(app_);
  std::map<std::string, std::string> outside;
  // Reserved folders are left out of this comparison, as the archive and the saved version lie
  // there; they are checked one by one further down.
  for (const auto& [rel, bytes] : tree)
    if (!rel.starts_with("backup") && !rel.starts_with("versoes")) outside[rel] = bytes;
  EXPECT_EQ(outside, (std::map<std::string, std::string>{
                         {"api", "<dir>"},
                         {"api/config.php", "mantido"},
                         {"api/link", "<dir>"},
                         {"api/link/dentro.txt", "pelo link"},
                         {"ok.txt", "ok"},
                         {"sub", "<dir>"},
                         {"sub/dir", "<dir>"},
                         {"sub/dir/f.txt", "fundo"},
                     }));
  EXPECT_TRUE(fs::is_empty(root_.path() / "fora"));  // the link was replaced, not followed
  // The place where app/../x would land if the name were joined to the app's folder as it stands.
  EXPECT_FALSE(fs::exists(root_.path() / "quorvel" / "apps" / "x"));
  EXPECT_FALSE(fs::exists(app_ / "backup" / "y"));
  // The archive held a file of the same path with other bytes, so the old text shows that the
  // entry was passed over.
  EXPECT_EQ(*readFile(app_ / "versoes" / "v1" / "index.html"), "versao");
  // the state before the restore is kept as a version
  bool kept = false;
  // The version's folder name is not known here, so it is found by the content that index.html had
  // before the restore.
  for (const auto& e : fs::directory_iterator(app_ / "versoes"))
    if (fs::exists(e.path() / "index.html") && *readFile(e.path() / "index.html") == "atual") kept = true;
  EXPECT_TRUE(kept);
}

TEST_F(Backups, RestoreRefusals) {
  BackupOperations ops(deps());
  EXPECT_EQ(ops.RestoreBackup("loja", "  ").error().text(), kInvalidBackupText);
  // Two dots leave no usable file name, so this is refused like a blank one; a proper name with no
  // file behind it fails in the next check.
  EXPECT_EQ(ops.RestoreBackup("loja", "..").error().text(), kInvalidBackupText);
  EXPECT_FALSE(ops.RestoreBackup("loja", "nenhum.zip"));
  writeArchive(app_ / "backup" / "b.zip", {{"app/ok.txt", "ok"}});
  put("index.html", "intacto");
  // Without a server address the page could not be opened to put the databases back. The refusal
  // must therefore come before any file of the app is changed, which the untouched index.html
  // shows.
  base_.clear();
  EXPECT_EQ(ops.RestoreBackup("loja", "b.zip").error().text(), kNoLocalServerText);
  EXPECT_EQ(*readFile(app_ / "index.html"), "intacto");
}

TEST_F(Backups, ListAndDelete) {
  BackupOperations ops(deps());
  EXPECT_TRUE(ops.ListBackups("loja")->empty());  // no backup folder yet
  const fs::path dir = app_ / "backup";
  // A folder whose name ends in .zip must not be listed as a backup, nor deleted as one.
  ASSERT_TRUE(makeDirs(dir / "pasta.zip"));
  // The ending is matched without regard to case, so .ZIP is listed and notas.txt is not.
  for (auto name : {"loja_2026-01-01-10-00.zip", "loja_2026-02-01-10-00.ZIP", "notas.txt"})
    ASSERT_TRUE(writeFile(dir / name, "12345"));
  auto list = ops.ListBackups("loja");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The later backup comes first.
  EXPECT_EQ((*list)[0].name, "loja_2026-02-01-10-00.ZIP");
  EXPECT_EQ((*list)[1].name, "loja_2026-01-01-10-00.zip");
  EXPECT_EQ((*list)[0].size_bytes, 5);
  EXPECT_EQ((*list)[0].created_at.size(), 16u);

  EXPECT_EQ(ops.DeleteBackup("loja", "notas.txt").error().text(), kInvalidBackupText);
  EXPECT_EQ(ops.DeleteBackup("loja", "").error().text(), kInvalidBackupText);
  // The folders in front of the name are ignored, and the file is deleted from this app's own
  // backup folder.
  ASSERT_TRUE(ops.DeleteBackup("loja", "/qualquer/pasta/loja_2026-01-01-10-00.zip"));
  EXPECT_FALSE(fs::exists(dir / "loja_2026-01-01-10-00.zip"));
  EXPECT_FALSE(ops.DeleteBackup("loja", "loja_2026-01-01-10-00.zip"));  // already gone
  EXPECT_FALSE(ops.DeleteBackup("loja", "pasta.zip"));

  ASSERT_TRUE(ops.OpenBackupFolder("loja"));
  EXPECT_EQ(opener_.paths(), (std::vector<fs::path>{dir}));
  EXPECT_EQ(ops.ListBackups("nao-existe").error().text(), kNoRowsText);
}

TEST_F(Backups, ADataServerAppHandsOverToTheDataServer) {
  // With no data-server callbacks set, the app's skill alone decides the path. Listing then fails
  // with an error and does not fall back to the local folder.
  BackupOperations without(deps());
  EXPECT_EQ(without.RunIndexedDBBackup("dados").error().text(), kUsesDataServerText);
  EXPECT_EQ(without.ListBackups("dados").error().text(), "servidor de dados indisponível");

  BackupDeps d = deps();
  // The callbacks note their calls here by reference, so this list has to outlive ops, into which
  // they are moved below.
  std::vector<std::string> calls;
  d.dataServer.uses = [](std::string_view id) -> Result<bool> { return id == "dados"; };
  d.dataServer.list = [&](std::string_view id) -> Result<std::vector<BackupInfo>> {
    calls.push_back("list " + std::string(id));
    return std::vector<BackupInfo>{{"banco.zip", "01/01/2026 10:00", 7}};
  };
  d.dataServer.remove = [&](std::string_view id, std::string_view name) -> Status {
    calls.push_back("remove " + std::string(id) + " " + std::string(name));
    return ok();
  };
  d.dataServer.openFolder = [&](std::string_view id) -> Status {
    calls.push_back("open " + std::string(id));
    return ok();
  };
  BackupOperations ops(std::move(d));
  EXPECT_EQ(ops.RunIndexedDBBackup("Dados").error().text(), kUsesDataServerText);
  EXPECT_EQ((*ops.ListBackups("dados"))[0].name, "banco.zip");
  // The name has no .zip ending, which the local path would refuse; here it goes to the data
  // server unchanged.
  EXPECT_TRUE(ops.DeleteBackup("dados", "qualquer"));
  EXPECT_TRUE(ops.OpenBackupFolder("dados"));
  // The ids arrive in lower case and each operation calls its own callback once. The desktop
  // opener stays unused, since the data server opens its folder itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"list dados", "remove dados qualquer", "open dados"}));
  EXPECT_TRUE(opener_.paths().empty());

  // An app without the data server gets the address of its backup page, with a token.
  EXPECT_TRUE(carriesTaskToken(*ops.RunIndexedDBBackup("Loja"), "http://127.0.0.1:49219/__quorvel__/backup/loja"));
  // Seen by the existing ops, because the address is asked for at each call.
  base_.clear();
  EXPECT_EQ(ops.RunIndexedDBBackup("loja").error().text(), kNoLocalServerText);
}

// The routes on a real server, byte for byte.
class BackupRoutes : public Backups {
 protected:
  void SetUp() override {
    // Must come first: the routes use the database and the app folder it prepares.
    Backups::SetUp();
    WorkspaceDeps wd;
    wd.opener = &opener_;
    wd.backups = deps();
    // Fills in both the server and the port that the requests below are sent to.
    startWorkspaceRoutes(std::move(wd), server_, port_);
  }
  // The server's routes hold callbacks and pointers into this fixture, so it goes before the
  // database and the opener do.
  void TearDown() override { server_.reset(); }

  // The extra headers are placed as they are, so each must end with its own line break.
  test::RawResponse post(const std::string& target, std::string_view body, const std::string& headers = "") {
    return test::rawSend(port_, "POST", target, body, "Content-Type: application/json\r\n" + headers);
  }

  std::unique_ptr<LocalAppServer> server_;
  int port_ = 0;
};

TEST_F(BackupRoutes, ThePayloadRouteWritesTheArchiveFromTheFirstJsonValue) {
  // The body has a brace inside a string and loose text after the object. Counting braces alone
  // would end the value too early, and taking the whole body would store the trailing text.
  auto r = post("/__quorvel__/api/backup/Loja", "  {\"appID\":\"loja\",\"databases\":[{\"n\":\"}\"}]} resto",
                "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n" + taskTokenHeader(TaskKind::Backup, "loja"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  // Front end and server share an origin here, so no cross-origin permission is given.
  EXPECT_TRUE(r.header("access-control-allow-origin").empty());
  auto answer = parseOrderedJson(r.body);
  ASSERT_TRUE(answer) << r.body;
  EXPECT_TRUE(r.body.ends_with("}\n"));
  EXPECT_EQ(answer->begin().key(), "backup");
  EXPECT_EQ((*answer)["ok"], true);
  const std::string name = (*answer)["backup"]["name"];
  EXPECT_EQ((*answer)["backup"].begin().key(), "name");
  // A restore token is tied to the app and the file name together, while a backup token is tied to
  // the app alone.
  auto data = test::rawGet(port_, "/__quorvel__/api/restore-data/loja?file=" + name,
                           taskTokenHeader(TaskKind::Restore, "loja/" + name));
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(data.body, "{\"appID\":\"loja\",\"databases\":[{\"n\":\"}\"}]}");
  // a name with folder parts reads its last element from the app's backup folder
  EXPECT_EQ(test::rawGet(port_, "/__quorvel__/api/restore-data/loja?file=..%2F..%2Fdados%2Fbackup%2F" + name,
                         taskTokenHeader(TaskKind::Restore, "loja/" + name))
                .body,
            data.body);
}

TEST_F(BackupRoutes, RefusalsOfThePayloadRoutes) {
  const std::string own = std::to_string(port_);
  // An empty text means that only the status is compared. The case with localhost and the right
  // port is refused as well: the origin has to match as written, even where the name leads to the
  // same machine.
  const struct {
    std::string method, target, body, headers;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/__quorvel__/api/backup/loja", "", "", 405, "método não permitido"},
      {"PUT", "/__quorvel__/api/backup/loja", "{}", "", 405, "método não permitido"},
      {"POST", "/__quorvel__/api/backup/loja", "", "", 400, ""},
      {"POST", "/__quorvel__/api/backup/loja", "   ", "", 400, ""},
      {"POST", "/__quorvel__/api/backup/loja", "{\"a\":", "", 400, ""},
      {"POST", "/__quorvel__/api/backup/nao-existe", "{}", "", 500, "sql: no rows in result set"},
      {"POST", "/__quorvel__/api/backup/loja", "{}", "Origin: https://mal.example\r\n", 403, "origem não permitida"},
      {"POST", "/__quorvel__/api/backup/loja", "{}", "Origin: null\r\n", 403, "origem não permitida"},
      {"POST", "/__quorvel__/api/backup/loja", "{}", "Origin: http://localhost:" + own + "\r\n", 403, "origem não permitida"},
      {"GET", "/__quorvel__/api/restore-data/loja?file=nenhum.zip", "", "", 404, ""},
      {"GET", "/__quorvel__/api/restore-data/loja?file=x.zip", "", "Origin: https://mal.example\r\n", 403, "origem não permitida"},
  };
  // Each request carries a live token of its task, so the other checks are the ones that answer.
  auto tokenFor = [](const std::string& target) {
    // Works out from the address what the token must be tied to. For restore-data/loja?file=x.zip
    // the rest is "loja?file=x.zip", the mark is at 4, and skipping the six characters of "?file="
    // gives "loja/x.zip".
    constexpr std::string_view backup = "/__quorvel__/api/backup/", data = "/__quorvel__/api/restore-data/";
    if (target.starts_with(backup)) return taskTokenHeader(TaskKind::Backup, target.substr(backup.size()));
    const std::string rest = target.substr(data.size());
    const auto query = rest.find("?file=");
    return taskTokenHeader(TaskKind::Restore, rest.substr(0, query) + "/" + rest.substr(query + 6));
  };
  for (const auto& c : cases) {
    auto r = test::rawSend(port_, c.method, c.target, c.body, c.headers + tokenFor(c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text + "\n") << c.target;
    }
  }
  // A refused request must leave nothing behind, not even the empty backup folder.
  EXPECT_FALSE(fs::exists(app_ / "backup"));

  // A foreign Host (a name resolved to loopback) is answered by no route.
  auto rebound = test::rawRequest(port_, "POST /__quorvel__/api/backup/loja HTTP/1.1\r\nHost: mal.example:" + own +
                                             "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_FALSE(fs::exists(app_ / "backup"));
  // The front end's own origin may post.
  EXPECT_EQ(post("/__quorvel__/api/backup/loja", "{}", "Origin: quorvel://app\r\n" + taskTokenHeader(TaskKind::Backup, "loja")).status,
            200);
}

TEST_F(BackupRoutes, ABodyOverTheLimitIsRefused) {
  // Only the size is sent with a few bytes: the server refuses before the rest arrives.
  test::RawConnection c(port_);
  ASSERT_TRUE(c.connected());
  // The announced length is one byte over the limit, while the body sent has only seven.
  c.send("POST /__quorvel__/api/backup/loja HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\n" + taskTokenHeader(TaskKind::Backup, "loja") + "Content-Length: " + std::to_string(kBackupPayloadLimit + 1) +
         "\r\n\r\n{\"a\":1}");
  auto r = c.next();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: request body too large\n");
  EXPECT_FALSE(fs::exists(app_ / "backup"));
  // A large export below the limit is taken whole.
  const std::string body = "{\"x\":\"" + std::string(8 << 20, 'a') + "\"}";
  auto taken = post("/__quorvel__/api/backup/loja", body, taskTokenHeader(TaskKind::Backup, "loja"));
  ASSERT_EQ(taken.status, 200) << taken.body;
  auto name = (*parseJson(taken.body))["backup"]["name"].get<std::string>();
  EXPECT_EQ(test::rawGet(port_, "/__quorvel__/api/restore-data/loja?file=" + name, taskTokenHeader(TaskKind::Restore, "loja/" + name)).body,
            body);
}

TEST_F(BackupRoutes, ThePagesCarryTheirValuesSafely) {
  // The database name holds a closing script tag. Placed in the page as it is, it would end the
  // page's own script early.
  ASSERT_TRUE(writeFile(app_ / "index.html", "<script>indexedDB.open('lojas</script>-db')</script>"));
  auto page = test::rawGet(port_, "/__quorvel__/backup/Loja?" + taskTokenQuery(TaskKind::Backup, "loja"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // Lets the application's front end show the page in a frame, and keeps other sites from doing
  // so.
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'self' quorvel://app");
  EXPECT_NE(page.body.find("<title>Backup Quorvel</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>Backup de loja</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("Preparando dados..."), std::string::npos);
  EXPECT_NE(page.body.find("const appID = \"loja\";"), std::string::npos);
  EXPECT_NE(page.body.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_EQ(page.body.find("lojas</script>"), std::string::npos);
  EXPECT_NE(page.body.find("const databaseNames = [\"loja__main\",\"lojas\\u003c/script\\u003e-db\"];"), std::string::npos);

  // The address decodes to ../<b>&.zip, of which the last element remains, and the token is tied
  // to that shortened name. The page may hold it only in escaped form.
  auto restore = test::rawGet(port_, "/__quorvel__/restore/loja?file=..%2F%3Cb%3E%26.zip&" +
                                         taskTokenQuery(TaskKind::Restore, "loja/<b>&.zip"));
  ASSERT_EQ(restore.status, 200);
  EXPECT_NE(restore.body.find("<title>Restauração Quorvel</title>"), std::string::npos);
  EXPECT_NE(restore.body.find("<h1>Restauração de loja</h1>"), std::string::npos);
  EXPECT_NE(restore.body.find("const backupFile = \"\\u003cb\\u003e\\u0026.zip\";"), std::string::npos);
  EXPECT_EQ(restore.body.find("<b>"), std::string::npos);

  // an app the catalogue does not hold has no names: null
  auto unknown = test::rawGet(port_, "/__quorvel__/backup/nao-existe?" + taskTokenQuery(TaskKind::Backup, "nao-existe"));
  // The page is still served; null, and not an empty list, tells its script that the names are
  // unknown.
  EXPECT_NE(unknown.body.find("const databaseNames = null;"), std::string::npos);
}

TEST(FirstJsonValue, TakesTheFirstValueAsWritten) {
  // Leading white space is skipped and whatever follows the value is ignored, even when it is no
  // JSON, as in "[1,2]x". Brackets and escaped quotes inside a string do not end the value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" {\"a\":[1,{\"b\":\"]}\"}]} {\"c\":2}", "{\"a\":[1,{\"b\":\"]}\"}]}"},
      {"[1,2]x", "[1,2]"},
      {"\"te\\\"xto\" 1", "\"te\\\"xto\""},
      {"\n 42 43", "42"},
      {"true", "true"},
  };
  for (auto [in, want] : cases) {
    auto got = firstJsonValue(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Blank input, values that break off and an object without its colon give no result, so a
  // damaged export is not taken for a shorter one.
  for (std::string_view bad : {"", "  ", "{", "{\"a\" 1}", "nul"}) EXPECT_FALSE(firstJsonValue(bad)) << bad;
}

}  // namespace
}  // namespace quorvel
