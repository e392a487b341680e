/*
 * Checks the Debian packaging at three depths. Single functions are given plain values; staging
 * and building run on made-up distributions, with dpkg-deb played by a fake launcher where its
 * failures matter; and the real packager runs on the real program, its package then read,
 * installed and checked by Debian's own tools. The helpers build the input for all of these:
 * configOf names the paths, writeDistribution puts a base, a zip payload and a trailer into one
 * executable, and pngOf and icoOf draw logos. Folders must exist before writeDistribution is
 * called.
 */
#include "packager/deb_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/icon_file.h"
#include "base/logo_image.h"
#include "base/paths.h"
#include "distribution/distribution_payload.h"
#include "platform/process.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Stands in for the facts of a real base; the expected Depends lines are built from it.
const PackageBase kBase{.architecture = "amd64", .depends = "libc6 (>= 2.34), libwebkit2gtk-4.1-0 (>= 2.39.90)"};

// Only names the paths under dir; each test creates the files it needs. The description has two
// lines because the desktop entry must join them while the control file keeps them apart. With
// logo_path empty, an icon can only come from the payload.
InstallerConfig configOf(const fs::path& dir) {
  InstallerConfig c;
  c.app_id = "demo";
  c.app_name = "Loja Demo";
  c.description = "Loja de teste\ncom duas linhas";
  c.app_exe_path = (dir / "demo" / "demo").string();
  c.readme_path = (dir / "demo" / "leia-me.txt").string();
  c.logo_path = "";
  c.output_path = (dir / "setup_demo.deb").string();
  c.vendor_name = "Loja Ltda";
  c.vendor_site_url = "https://loja.example";
  c.support_channel = "suporte@loja.example";
  c.default_install_dir = "C:\\demo";
  c.product_version = "1.0.0";
  return c;
}

// A distribution executable: the base given, a payload with the manifest and the app.
void writeDistribution(const fs::path& exe, std::string_view base, const std::vector<std::string>& skills,
                       bool php, const std::vector<std::pair<std::string, std::string>>& files = {},
                       const std::string& id = "demo", const std::string& name = "Loja Demo") {
  DistributionManifest m;
  m.app_id = id;
  m.name = name;
  // The packager takes the Maintainer's address from here, not from the configuration.
  m.vendor_email = "vendas@loja.example";
  m.skills = skills;
  const fs::path zip = exe.parent_path() / "payload.zip";
  auto writer = ParallelZipWriter::create(zip);
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->addBytes("manifest.json", distributionManifestJson(m)));
  ASSERT_TRUE((*writer)->addBytes(php ? "app/index.php" : "app/index.html", "<h1>Loja</h1>"));
  for (const auto& [path, bytes] : files) ASSERT_TRUE((*writer)->addBytes(path, bytes));
  // A zip's central directory is written last, so the file can be read back only after the close.
  ASSERT_TRUE((*writer)->close());
  auto payload = readFile(zip);
  ASSERT_TRUE(payload);
  fs::remove(zip);
  // The trailer is made from the payload's size and stands last, so a reader can start at the
  // file's end and work back past the payload to where the base stops.
  ASSERT_TRUE(writeFile(exe, std::string(base) + *payload + distributionTrailer(payload->size()), 0755));
}

// The first argument is the program and must be there; it is copied before the erase, which would
// leave a reference to it pointing at the next argument.
Result<ProcessOutcome> run(std::vector<std::string> args, const fs::path& workdir = {}) {
  const std::string exe = args.front();
  args.erase(args.begin());
  return systemProcessLauncher().runWithDeadline(ProcessRun{.exe = exe, .args = std::move(args), .workdir = workdir,
                                                            .deadline = std::chrono::minutes(4), .mergeOutput = true});
}

// lstat looks at a link itself, not its target. A missing path gives 0, which matches none of the
// expected modes.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A real image of the size: opaque orange, as PNG.
std::string pngOf(int width, int height) {
  RgbaImage image{width, height, {}};
  // Four bytes per pixel, the last one the opacity.
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {255, 128, 0, 255});
  return encodePNG(image).value();
}

// The same as an icon file holding that PNG.
std::string icoOf(int side) { return icoFileBytes(pngOf(side, side), static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)); }

// A 1x1 GIF, the smallest there is.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                       "D\x01\x00;",
                       42);

TEST(PackageBase, NeedsTheArchitectureAndTheDepends) {
  auto base = parsePackageBase("Architecture: amd64\nDepends: libc6 (>= 2.34), zlib1g\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->architecture, "amd64");
  EXPECT_EQ(base->depends, "libc6 (>= 2.34), zlib1g");
  // Refused: an empty text, either field missing, and a field that is there without a value.
  for (const char* text : {"", "Architecture: amd64\n", "Depends: libc6\n", "Architecture:\nDepends: libc6"})
    EXPECT_FALSE(parsePackageBase(text)) << text;
}

TEST(PackageDepends, AddsPHPWhereTheAppNeedsIt) {
  struct Case {
    EmbeddedApp app;
    std::string want;
  };
  // The data server brings php-cli with it even when the app has no PHP of its own.
  const Case cases[] = {
      {{.vendorEmail = "", .usesPHP = false, .usesDataServer = false}, kBase.depends},
      {{.vendorEmail = "", .usesPHP = true, .usesDataServer = false}, kBase.depends + ", php-cli"},
      {{.vendorEmail = "", .usesPHP = false, .usesDataServer = true}, kBase.depends + ", php-cli, php-sqlite3"},
  };
  for (const Case& c : cases) EXPECT_EQ(packageDepends(kBase, c.app), c.want);
  // The prefix keeps an app whose id is also a common command from taking that command's name in
  // /usr/bin.
  EXPECT_EQ(debianPackageName("ls"), "quorvel-app-ls");
}

TEST(EmbeddedApp, IsReadFromThePayload) {
  TempDir dir;
  const fs::path exe = dir.path() / "demo";
  // The manifest lists data_server and the entry file is index.php; between them they account for
  // both flags checked below.
  writeDistribution(exe, "base", {"smtp_email", "data_server"}, true);
  auto app = embeddedAppOf(exe);
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->vendorEmail, "vendas@loja.example");
  EXPECT_TRUE(app->usesPHP);
  EXPECT_TRUE(app->usesDataServer);
  EXPECT_EQ(app->logo, "");
  // The payload's logo.png, else its logo.ico.
  writeDistribution(exe, "base", {}, false, {{"app/logo.ico", icoOf(32)}});
  EXPECT_EQ(embeddedAppOf(exe)->logo, icoOf(32));
  // The GIF under the name logo.png wins over the icon file and comes back unchanged: the choice
  // goes by name, and the bytes are judged only when the package icon is made.
  writeDistribution(exe, "base", {}, false, {{"app/logo.ico", icoOf(32)}, {"app/logo.png", kGIF}});
  EXPECT_EQ(embeddedAppOf(exe)->logo, kGIF);
  // Without a trailer the answer is an error, not an app with empty fields.
  ASSERT_TRUE(writeFile(exe, "no payload here"));
  EXPECT_FALSE(embeddedAppOf(exe));
}

TEST(StageDebianPackage, LaysOutTheInstalledTree) {
  TempDir dir;
  ::umask(077);  // a strict umask must not reach the package's modes
  const InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  ASSERT_TRUE(writeFile(c.app_exe_path, "exe", 0700));
  ASSERT_TRUE(writeFile(c.readme_path, "leia-me\r\n"));
  const fs::path root = dir.path() / "root";
  ASSERT_TRUE(stageDebianPackage(root, c, kBase, EmbeddedApp{.vendorEmail = "", .usesPHP = false,
                                                              .usesDataServer = false}));
  ::umask(022);
  const std::string pkg = "quorvel-app-demo";
  // The source was written with 0700, so the mode is set by the staging and not copied from the
  // file.
  EXPECT_EQ(modeOf(root / "usr/lib" / pkg / "demo"), 0755u);
  // A relative link resolves inside whatever root the package is installed under, which the dpkg
  // test further down relies on.
  EXPECT_EQ(fs::read_symlink(root / "usr/bin" / pkg), fs::path("../lib/quorvel-app-demo/demo"));
  EXPECT_EQ(modeOf(root / "usr/share/doc" / pkg / "copyright"), 0644u);
  EXPECT_EQ(modeOf(root / "usr/share/doc" / pkg), 0755u);
  EXPECT_EQ(*readFile(root / "usr/share/doc" / pkg / "leia-me.txt"), "leia-me\r\n");
  // The keywords are the words of the name followed by the id. There is no Icon line, as neither
  // the configuration nor the payload has a logo.
  EXPECT_EQ(*readFile(root / "usr/share/applications" / (pkg + ".desktop")),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Loja Demo\nComment=Loja de teste com duas linhas\n"
            "Exec=/usr/bin/quorvel-app-demo\nTerminal=false\nCategories=Utility;\nKeywords=Loja;Demo;demo;\n");
  const std::string control = *readFile(root / "DEBIAN/control");
  // The comparison stops at "<" because this EmbeddedApp has no vendor email; the full address is
  // checked with the real packager.
  EXPECT_TRUE(control.starts_with("Package: quorvel-app-demo\nVersion: 1.0.0\nArchitecture: amd64\n"
                                  "Maintainer: Loja Ltda <"))
      << control;
  EXPECT_NE(control.find("\nDepends: " + kBase.depends + "\n"), std::string::npos) << control;
  EXPECT_NE(control.find("\nHomepage: https://loja.example\n"), std::string::npos) << control;
  // In a control file a line that starts with a blank continues the field above, so each line of
  // the description is indented by one.
  EXPECT_TRUE(control.ends_with("\nDescription: Loja Demo\n Loja de teste\n com duas linhas\n")) << control;

  // A logo of any kind goes into the theme as a PNG, at the size nearest below its own.
  const std::pair<std::string, std::string> logos[] = {
      {pngOf(48, 48), "usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png"},
      {kGIF, "usr/share/icons/hicolor/16x16/apps/quorvel-app-demo.png"},
      {icoOf(100), "usr/share/icons/hicolor/96x96/apps/quorvel-app-demo.png"}};
  // The 100 pixel icon goes down to 96, while the 1x1 GIF goes up to 16, the smallest size used
  // here.
  for (const auto& [logo, where] : logos) {
    InstallerConfig withLogo = c;
    // The name says .png for all three, so the kind of image has to be told from its bytes.
    withLogo.logo_path = (dir.path() / "logo.png").string();
    ASSERT_TRUE(writeFile(withLogo.logo_path, logo));
    // Two parents up from the icon is its size folder, so the trees are named root-48x48,
    // root-16x16 and root-96x96 and do not mix.
    const fs::path r = dir.path() / ("root-" + fs::path(where).parent_path().parent_path().filename().string());
    auto staged = stageDebianPackage(r, withLogo, kBase, {});
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_TRUE(fs::is_regular_file(r / where)) << where;
    EXPECT_TRUE(readFile(r / where)->starts_with(kPNGSignature)) << where;
    // The entry gives a bare name, without folder or extension, which the desktop looks up in the
    // icon theme.
    EXPECT_NE(readFile(r / "usr/share/applications" / (pkg + ".desktop"))->find("\nIcon=quorvel-app-demo\n"),
              std::string::npos);
  }
  // Without a named file the payload's logo is the icon; one that cannot be read gives none.
  auto fromPayload = stageDebianPackage(dir.path() / "root-payload", c, kBase, EmbeddedApp{.vendorEmail = "", .usesPHP = false, .usesDataServer = false, .logo = icoOf(32)});
  ASSERT_TRUE(fromPayload) << fromPayload.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "root-payload/usr/share/icons/hicolor/32x32/apps/quorvel-app-demo.png"));
  // A logo that cannot be decoded does not fail the package: staging succeeds and leaves out both
  // the icon and the Icon line.
  ASSERT_TRUE(stageDebianPackage(dir.path() / "root-broken", c, kBase, EmbeddedApp{.vendorEmail = "", .usesPHP = false, .usesDataServer = false, .logo = "not an image"}));
  EXPECT_FALSE(fs::exists(dir.path() / "root-broken/usr/share/icons"));
  EXPECT_EQ(readFile(dir.path() / "root-broken/usr/share/applications" / (pkg + ".desktop"))->find("Icon="), std::string::npos);
}

TEST(PackageIcon, IsASquarePNGOfAThemeSize) {
  struct Case {
    std::string logo;
    int side;  // 0: no icon
  };
  // The longer side decides: 300x200 gives 256 and 64x20 gives 64, in both cases as a square.
  // Sizes above 256 stop there and sizes below 16 are raised to it. The last three have no image
  // to read: nothing, a GIF signature alone, and an icon header that announces one image and ends.
  const Case cases[] = {
      {pngOf(48, 48), 48}, {pngOf(50, 50), 48},  {pngOf(300, 200), 256}, {pngOf(600, 600), 256},
      {pngOf(10, 10), 16}, {pngOf(64, 20), 64},  {kGIF, 16},             {icoOf(24), 24},
      {icoOf(256), 256},   {"", 0},              {"GIF89a", 0},          {std::string("\0\0\1\0\1\0", 6), 0},
  };
  for (const auto& c : cases) {
    auto icon = packageIconOf(c.logo);
    if (c.side == 0) {
      EXPECT_FALSE(icon) << c.logo.size();
      continue;
    }
    ASSERT_TRUE(icon) << c.logo.size();
    EXPECT_EQ(icon->side, c.side);
    // Read from the PNG's own header, so the reported side is held against the real image.
    auto size = pngHeaderSize(icon->png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, static_cast<std::uint32_t>(c.side));
    EXPECT_EQ(size->height, static_cast<std::uint32_t>(c.side));
  }
}

TEST(PackageDescription, PassesForAnyNameAndDescription) {
  // A one-word name would say too little as a synopsis and gets a suffix; a name of two words
  // stands as it is.
  EXPECT_EQ(packageSynopsis("Caixa"), "Caixa - aplicativo para desktop");
  EXPECT_EQ(packageSynopsis("Loja Demo"), "Loja Demo");
  // Blanks at the ends are trimmed before the words are counted, so this is still one word.
  EXPECT_EQ(packageSynopsis(" Caixa\n"), "Caixa - aplicativo para desktop");
  const std::string sentence =
      " Caixa é um aplicativo para desktop entregue em um único executável: abre\n"
      " direto na própria janela, sem instalar mais nada, e guarda os dados na pasta\n"
      " do usuário.\n";
  EXPECT_EQ(packageExtendedDescription("Caixa", ""), sentence);
  // The comparison with the name ignores case and outer blanks.
  EXPECT_EQ(packageExtendedDescription("Caixa", " caixa \n"), sentence);  // the name alone says nothing more
  // An empty line would end the package's entry in a control file, so it is written as a blank and
  // a dot.
  EXPECT_EQ(packageExtendedDescription("Caixa", "Vendas\n\ndo dia"), " Vendas\n .\n do dia\n");
  // A long line folds at the blanks; a word longer than a line stays whole.
  const std::string words = std::string(70, 'a') + " " + std::string(20, 'b') + " " + std::string(100, 'c');
  // 70 + 1 + 20 characters are already too many for one line, so each word ends up on its own.
  EXPECT_EQ(packageExtendedDescription("Caixa", words),
            " " + std::string(70, 'a') + "\n " + std::string(20, 'b') + "\n " + std::string(100, 'c') + "\n");
}

TEST(StageDebianPackage, ALongNameIsCutWholeCharacters) {
  TempDir dir;
  InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  ASSERT_TRUE(writeFile(c.app_exe_path, "exe", 0755));
  // An empty readme path is accepted, and the package is staged without one.
  c.readme_path = "";
  c.app_name = std::string(79, 'a') + "çã";  // the "ç" straddles byte 80
  ASSERT_TRUE(stageDebianPackage(dir.path() / "root", c, kBase, {}));
  const std::string control = *readFile(dir.path() / "root/DEBIAN/control");
  // The "ç" takes bytes 80 and 81. A cut at 80 would keep half of it and leave invalid UTF-8, so
  // the text ends at 79.
  EXPECT_NE(control.find("\nDescription: " + std::string(79, 'a') + "\n"), std::string::npos) << control;
}

TEST(StageDebianPackage, RefusesAnIdThatIsNoAppId) {
  TempDir dir;
  InstallerConfig c = configOf(dir.path());
  // The id becomes part of the package name and of folder names. Debian package names allow
  // neither capitals, blanks nor slashes, and "../" would lead out of the tree.
  for (const char* id : {"../etc", "Demo", "", "a b"}) {
    c.app_id = id;
    EXPECT_FALSE(stageDebianPackage(dir.path() / "root", c, kBase, {})) << id;
  }
}

// The program as a distribution's base: stripped, as the builder strips it.
Result<std::string> strippedProgram(const fs::path& dir) {
  const fs::path stripped = dir / "base";
  // With -o the result goes to a new file and the built program stays untouched.
  auto s = run({"strip", "--strip-all", "-o", stripped.string(), QUORVEL_EXE});
  // The run can fail in two ways: no outcome at all, or an outcome with an exit status that is not
  // 0.
  if (!s) return fail(s.error());
  if (s->exitCode != 0) return fail("strip: " + s->out);
  return readFile(stripped);
}

// lintian on a package: no error and no warning (its output shown with QUORVEL_SHOW_LINTIAN).
void expectLintianClean(const std::string& deb) {
  if (!findExecutable("lintian")) {
    // A missing lintian fails the test here, whereas a missing desktop-file-validate or readelf
    // only skips its checks.
    ADD_FAILURE() << "lintian is not installed (scripts/setup installs it)";
    return;
  }
  // A limit of 0 lifts the cap on repeated tags, so a failure shows all of them.
  auto lint = run({"lintian", "--tag-display-limit", "0", deb});
  ASSERT_TRUE(lint);
  if (std::getenv("QUORVEL_SHOW_LINTIAN")) std::fprintf(stderr, "lintian %s:\n%s", deb.c_str(), lint->out.c_str());
  for (std::string_view severity : {"E: ", "W: "}) EXPECT_EQ(lint->out.find(severity), std::string::npos) << lint->out;
}

// The real packager on a real distribution executable: the package passes the
// Debian tools and installs the program, its desktop entry and its icon.
// dpkg-deb writes beside the final name and the result takes the name only
// once whole: a build that fails (a full disk among others) or is killed
// leaves the package that was there, or none, and nothing else in the folder.
TEST(BuildDebianPackage, AFailedBuildLeavesTheOldPackageAndNothingBesideIt) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());  // the build's scratch folder goes with the test's
  InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  // "base" is no program, which is enough here: the fake launcher stands in for dpkg-deb and
  // nothing runs the executable.
  writeDistribution(c.app_exe_path, "base", {}, false);
  ASSERT_TRUE(writeFile(c.readme_path, "leia-me\r\n"));
  // A folder for the package alone, so that counting its entries shows anything left behind.
  const fs::path out = dir.path() / "saida";
  c.output_path = (out / "setup_demo.deb").string();
  ASSERT_TRUE(makeDirs(out));
  ASSERT_TRUE(writeFile(c.output_path, "pacote anterior"));
  // Each case gives what dpkg-deb says, how it ends and how the error must begin. A full disk is
  // recognised from the output and reported with the package's path; other endings are reported by
  // exit status or signal.
  const struct {
    const char* label;
    const char* said;
    int exitCode;
    std::string error;
  } cases[] = {
      {"full disk", "dpkg-deb: error: failed to write: No space left on device\n", 2,
       "sem espaço em disco: " + c.output_path},
      {"other failure", "dpkg-deb: error: parsing file 'control'\n", 2, "dpkg-deb: exit status 2\n"},
      {"killed", "", -1, "dpkg-deb: encerrado pelo sinal SIGKILL: killed\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    FakeProcessLauncher launcher;
    fs::path written;
    launcher.onRun([&](const ProcessRun& run) -> Result<ProcessOutcome> {
      // Half a package where dpkg-deb was told to write it.
      written = run.args.back();
      EXPECT_TRUE(writeFile(written, std::string(1 << 16, 'd')));
      ProcessOutcome o;
      o.exitCode = k.exitCode;
      // An exit code of -1 goes with a signal, as for a process that was killed.
      if (k.exitCode < 0) o.signal = SIGKILL;
      o.out = k.said;
      return o;
    });
    auto built = buildDebianPackage(c, kBase, launcher);
    ASSERT_FALSE(built);
    // Only the beginning is compared, since dpkg-deb's own words may follow.
    EXPECT_EQ(built.error().text().substr(0, k.error.size()), k.error);
    // In the same folder the new file is on the same filesystem, so it can take the final name by
    // a rename, without a copy that could stop halfway.
    EXPECT_EQ(written.parent_path(), out);
    EXPECT_EQ(readFile(c.output_path).value_or(""), "pacote anterior");
    // The one entry is the old package: the half-written file has been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    ASSERT_EQ(launcher.runs().size(), 1u);
    // The C locale keeps dpkg-deb's messages in English, without which "No space left on device"
    // could not be recognised in its output.
    EXPECT_EQ(launcher.runs()[0].env, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
  }
  // A build that goes through replaces the old one.
  FakeProcessLauncher launcher;
  launcher.onRun([](const ProcessRun& run) -> Result<ProcessOutcome> {
    EXPECT_TRUE(writeFile(run.args.back(), "pacote novo"));
    ProcessOutcome o;
    o.exitCode = 0;
    return o;
  });
  ASSERT_TRUE(buildDebianPackage(c, kBase, launcher));
  EXPECT_EQ(readFile(c.output_path).value_or(""), "pacote novo");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST(Packager, BuildsAnInstallableDebianPackage) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());  // the packager's scratch folder goes with the test's
  // lintian reports programs that still carry their symbols, so the base is stripped. This has to
  // come before the payload is added, as strip would drop the bytes after the program.
  auto base = strippedProgram(dir.path());
  ASSERT_TRUE(base) << base.error().text();
  InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  writeDistribution(c.app_exe_path, *base, {"data_server"}, true);
  ASSERT_TRUE(writeFile(c.readme_path, "Loja Demo\r\n"));
  const std::string png = pngOf(48, 48);
  c.logo_path = (dir.path() / "logo.png").string();
  ASSERT_TRUE(writeFile(c.logo_path, png));
  const fs::path config = dir.path() / "config.json";
  // Written by toJson and read by the packager, so the two must agree on the field names.
  ASSERT_TRUE(writeFile(config, toJson(c).dump(2)));

  auto packed = run({QUORVEL_PACKAGER, "--config", config.string()});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->exitCode, 0) << packed->out;
  // The whole output is compared: a single further line from the packager fails here.
  EXPECT_EQ(packed->out, "setup gerado: " + c.output_path + "\n");

  auto info = run({"dpkg-deb", "--info", c.output_path});
  ASSERT_TRUE(info && info->exitCode == 0) << (info ? info->out : "");
  EXPECT_NE(info->out.find(" Package: quorvel-app-demo\n"), std::string::npos) << info->out;
  // Only the end of Depends is compared, because the real packager brings the dependencies of its
  // own base, not those of kBase.
  EXPECT_NE(info->out.find(", php-cli, php-sqlite3\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find(" Maintainer: Loja Ltda <vendas@loja.example>\n"), std::string::npos) << info->out;
  auto contents = run({"dpkg-deb", "--contents", c.output_path});
  ASSERT_TRUE(contents && contents->exitCode == 0);
  EXPECT_NE(info->out.find(" md5sums "), std::string::npos) << info->out;
  // "root/root" is the owner shown in the listing: the files must belong to root even when an
  // ordinary user builds the package.
  for (const char* path : {"root/root", "./usr/lib/quorvel-app-demo/demo", "./usr/bin/quorvel-app-demo -> ",
                           "./usr/share/applications/quorvel-app-demo.desktop",
                           "./usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png",
                           "./usr/share/doc/quorvel-app-demo/copyright", "./usr/share/doc/quorvel-app-demo/changelog.gz"})
    EXPECT_NE(contents->out.find(path), std::string::npos) << path << "\n" << contents->out;

  // Installed by dpkg into a throw-away root (its libraries are not there, so
  // the dependencies are let pass): the program is the distribution, byte for byte.
  const fs::path installed = dir.path() / "installed";
  // The least dpkg needs to accept a folder as a root: its database folders and a status file,
  // empty because nothing is installed yet.
  ASSERT_TRUE(makeDirs(installed / "var/lib/dpkg/info") && makeDirs(installed / "var/lib/dpkg/updates") &&
              writeFile(installed / "var/lib/dpkg/status", ""));
  auto x = run({"dpkg", "--root=" + installed.string(), "--log=/dev/null", "--force-depends", "--force-not-root",
                "--install", c.output_path});
  ASSERT_TRUE(x);
  ASSERT_EQ(x->exitCode, 0) << x->out;
  // "install ok installed" means that the package was configured as well, not merely unpacked.
  auto status = run({"dpkg", "--root=" + installed.string(), "--status", "quorvel-app-demo"});
  ASSERT_TRUE(status);
  EXPECT_NE(status->out.find("Status: install ok installed\n"), std::string::npos) << status->out;
  // The app's payload lies behind the program, so a packaging step that rewrote the executable
  // could lose it.
  EXPECT_EQ(*readFile(installed / "usr/lib/quorvel-app-demo/demo"), *readFile(c.app_exe_path));
  EXPECT_TRUE(fs::is_regular_file(installed / "usr/bin/quorvel-app-demo"));  // the link resolves inside the root
  auto icon = readFile(installed / "usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png");
  ASSERT_TRUE(icon);
  auto side = pngHeaderSize(*icon);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->width, 48u);
  EXPECT_EQ(side->height, 48u);
  if (findExecutable("desktop-file-validate")) {
    auto valid = run({"desktop-file-validate", (installed / "usr/share/applications/quorvel-app-demo.desktop").string()});
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->exitCode, 0) << valid->out;
    // The validator can exit with 0 and still print warnings or hints, so its output must be empty
    // too.
    EXPECT_EQ(valid->out, "");
  }
  expectLintianClean(c.output_path);
}

// A one-word name, no description and an icon file for a logo: still a
// package Debian's checker has nothing to say against.
TEST(Packager, AOneWordAppWithoutDescriptionAndAnIconLogoIsLintClean) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());  // the packager's scratch folder goes with the test's
  auto base = strippedProgram(dir.path());
  ASSERT_TRUE(base) << base.error().text();
  InstallerConfig c = configOf(dir.path());
  // The id appears in the paths, so the executable, the readme and the output move along with it.
  // logo_path stays empty, which leaves the payload's icon file as the only logo.
  c.app_id = "caixa";
  c.app_name = "Caixa";
  c.description = "";
  c.app_exe_path = (dir.path() / "caixa" / "caixa").string();
  c.readme_path = (dir.path() / "caixa" / "leia-me.txt").string();
  c.output_path = (dir.path() / "setup_caixa.deb").string();
  ASSERT_TRUE(makeDirs(dir.path() / "caixa"));
  // The catalogue keeps the logo as an icon file too; this app has only that.
  writeDistribution(c.app_exe_path, *base, {}, false, {{"app/logo.ico", icoOf(256)}}, "caixa", "Caixa");
  ASSERT_TRUE(writeFile(c.readme_path, "Caixa\r\n"));
  const fs::path config = dir.path() / "config.json";
  ASSERT_TRUE(writeFile(config, toJson(c).dump(2)));
  auto packed = run({QUORVEL_PACKAGER, "--config", config.string()});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->exitCode, 0) << packed->out;

  auto info = run({"dpkg-deb", "--info", c.output_path});
  ASSERT_TRUE(info && info->exitCode == 0);
  // dpkg-deb indents the control file by one blank, so the description's second line, which has a
  // blank of its own, shows two.
  EXPECT_NE(info->out.find(" Description: Caixa - aplicativo para desktop\n  Caixa é um aplicativo"), std::string::npos)
      << info->out;
  auto contents = run({"dpkg-deb", "--contents", c.output_path});
  ASSERT_TRUE(contents && contents->exitCode == 0);
  EXPECT_NE(contents->out.find("./usr/share/icons/hicolor/256x256/apps/quorvel-app-caixa.png"), std::string::npos)
      << contents->out;
  expectLintianClean(c.output_path);
}

// The program every distribution copies is built with Debian's hardening:
// position-independent, its relocations read-only and bound at start, its
// libc calls checked.
TEST(Packager, TheProgramIsBuiltHardened) {
  if (!findExecutable("readelf")) GTEST_SKIP() << "readelf is not installed";
  auto header = run({"readelf", "--file-header", "--program-headers", "--dynamic", "--wide", QUORVEL_EXE});
  ASSERT_TRUE(header && header->exitCode == 0);
  // readelf calls a shared library DYN as well; the words in brackets tell the executable apart.
  EXPECT_NE(header->out.find("DYN (Position-Independent Executable file)"), std::string::npos);
  EXPECT_NE(header->out.find("GNU_RELRO"), std::string::npos);
  // Bound at start: BIND_NOW in FLAGS or NOW in FLAGS_1, as the linker writes it.
  std::string flags;
  // Collects the FLAGS and FLAGS_1 lines from the match to the end of each; the ++at steps past a
  // match so the next search does not find it again.
  for (std::size_t at = 0; (at = header->out.find("(FLAGS", at)) != std::string::npos; ++at)
    flags += header->out.substr(at, header->out.find('\n', at) - at) + "\n";
  EXPECT_TRUE(flags.find("BIND_NOW") != std::string::npos || flags.find(" NOW") != std::string::npos) << flags;
  EXPECT_NE(flags.find("PIE"), std::string::npos) << flags;
  auto symbols = run({"readelf", "--dyn-syms", "--wide", QUORVEL_EXE});
  ASSERT_TRUE(symbols && symbols->exitCode == 0);
  // Fortified libc calls have names such as __memcpy_chk. The "@" keeps __stack_chk_fail, the
  // stack protector's own symbol, from counting as one.
  EXPECT_NE(symbols->out.find("_chk@"), std::string::npos) << "no fortified call";
  EXPECT_NE(symbols->out.find("__stack_chk_fail"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
