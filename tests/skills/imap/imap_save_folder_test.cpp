/*
 * Pins down which folders the IMAP skill may save into. A folder is judged twice: first as text,
 * which resolveSaveFolder turns into an absolute path or an error, and again through
 * checkOpenSaveFolder, which gets the descriptor of the folder once opened. Both tests share a
 * small home tree that the fixture builds, with a hidden folder, a system folder and links that
 * lead to these and to /etc. The expected errors are compared word for word, since they are the
 * texts a user gets to read.
 */
#include "skills/imap/imap_save_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/http_message.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The same text is expected for a hidden folder, the system folder and a path outside home, so the
// answer does not tell which rule refused it.
const std::string kOutside =
    "target_dir fora das pastas permitidas: use uma pasta dentro da pasta pessoal (~) ou de Downloads, fora de pastas "
    "ocultas e da pasta de sistema do Quorvel";

class SaveFolders : public ::testing::Test {
 protected:
  // The scratch path is made canonical first because results are compared as exact paths. If the
  // temporary folder were itself reached through a link, a resolved result would differ from the
  // expected path.
  void SetUp() override {
    home_ = fs::canonical(scratch_.path()) / "casa";
    places_ = {.home = home_, .downloads = home_ / "Baixados", .systemFolder = home_ / "dados" / "sys"};
    fs::create_directories(places_.downloads);
    fs::create_directories(places_.systemFolder);
    fs::create_directories(home_ / ".config" / "autostart");
    fs::create_directories(home_ / "docs");
    // The three links have harmless names inside home, so only following them shows that they lead
    // to a forbidden place.
    fs::create_symlink(home_ / ".config", home_ / "config-visivel");
    fs::create_symlink("/etc", home_ / "etc");
    fs::create_symlink(places_.systemFolder, home_ / "docs" / "sistema");
  }

  TempDir scratch_;
  fs::path home_;
  SaveFolderPlaces places_;
};

TEST_F(SaveFolders, OnlyFoldersTheUserWouldLookInAreTaken) {
  const std::string h = home_.string();
  // Empty or blank text means the downloads folder. Dots and double slashes are folded away, so
  // docs/../docs//notas/. becomes docs/notas, and a folder that does not exist yet is accepted
  // too.
  const std::pair<std::string, fs::path> taken[] = {
      {"", places_.downloads},
      {"   ", places_.downloads},
      {"~", home_},
      {"~/", home_},
      {" ~/docs/anexos ", home_ / "docs" / "anexos"},  // made later, when saving
      {"~/Baixados/", places_.downloads},
      {h + "/docs/../docs//notas/.", home_ / "docs" / "notas"},
      {h + "/Baixados/x", places_.downloads / "x"},
  };
  for (const auto& [given, want] : taken) {
    auto got = resolveSaveFolder(given, places_);
    ASSERT_TRUE(got) << "'" << given << "': " << got.error().text();
    EXPECT_EQ(*got, want) << given;
    EXPECT_TRUE(got->is_absolute()) << given;
  }
  // The refusals fall into three groups: complete paths that lead outside the allowed places,
  // Windows paths, and paths that start with neither / nor ~/. The form ~ana/x belongs to the last
  // group and is not looked up as another user's home.
  const std::pair<std::string, std::string> refused[] = {
      {"~/.config/autostart", kOutside},
      {"~/docs/.oculta/x", kOutside},
      {"~/config-visivel/autostart", kOutside},  // a link into a hidden folder
      {"~/etc", kOutside},
      {"~/docs/sistema/apps", kOutside},
      {"~/dados/sys", kOutside},
      {h + "/dados/sys/app-secrets", kOutside},
      {"~/../fora", kOutside},
      {h + "/../fora", kOutside},
      {"/", kOutside},
      {"/etc/cron.d", kOutside},
      {"/tmp", kOutside},
      {"C:\\Users\\Public\\Downloads", "target_dir com caminho do Windows não é aceito neste computador: C:\\Users\\Public\\Downloads"},
      {"d:/x", "target_dir com caminho do Windows não é aceito neste computador: d:/x"},
      {"~\\Downloads", "target_dir com caminho do Windows não é aceito neste computador: ~\\Downloads"},
      {"Downloads", "target_dir deve ser uma pasta completa, começando por / ou ~: Downloads"},
      {"./anexos", "target_dir deve ser uma pasta completa, começando por / ou ~: ./anexos"},
      {"~ana/x", "target_dir deve ser uma pasta completa, começando por / ou ~: ~ana/x"},
  };
  for (const auto& [given, text] : refused) {
    auto got = resolveSaveFolder(given, places_);
    ASSERT_FALSE(got) << given << " -> " << got->string();
    EXPECT_EQ(got.error().text(), text) << given;
  }
  // Without a home folder there is nowhere to save.
  EXPECT_FALSE(resolveSaveFolder("", SaveFolderPlaces{}));
  EXPECT_FALSE(resolveSaveFolder("~", SaveFolderPlaces{}));
}

// The folder as opened, so a link swapped in after the check still lands nowhere else.
TEST_F(SaveFolders, TheOpenedFolderIsCheckedWhereItReallyIs) {
  // Without O_NOFOLLOW the open follows links, so the descriptor stands for the folder at the end
  // of the link.
  auto openDir = [](const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  auto docs = openDir(home_ / "docs");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(checkOpenSaveFolder(docs.get(), places_));
  // None of these paths has a hidden part or the system folder in its spelling.
  // config-visivel/autostart is really .config/autostart, which only the opened folder can reveal.
  for (const fs::path& p : {home_ / "config-visivel" / "autostart", home_ / "docs" / "sistema", fs::path("/etc")}) {
    auto fd = openDir(p);
    ASSERT_TRUE(fd) << p;
    auto s = checkOpenSaveFolder(fd.get(), places_);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().text(), kOutside);
  }
}

}  // namespace
}  // namespace quorvel
