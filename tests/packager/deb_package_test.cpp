#include "packager/deb_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/icon_file.h"
#include "base/paths.h"
#include "distribution/distribution_payload.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const PackageBase kBase{.architecture = "amd64", .depends = "libc6 (>= 2.34), libwebkit2gtk-4.1-0 (>= 2.39.90)"};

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
                       bool php) {
  DistributionManifest m;
  m.app_id = "demo";
  m.name = "Loja Demo";
  m.vendor_email = "vendas@loja.example";
  m.skills = skills;
  const fs::path zip = exe.parent_path() / "payload.zip";
  auto writer = ParallelZipWriter::create(zip);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->addBytes("manifest.json", distributionManifestJson(m)));
  ASSERT_TRUE((*writer)->addBytes(php ? "app/index.php" : "app/index.html", "<h1>Loja</h1>"));
  ASSERT_TRUE((*writer)->close());
  auto payload = readFile(zip);
  ASSERT_TRUE(payload);
  fs::remove(zip);
  ASSERT_TRUE(writeFile(exe, std::string(base) + *payload + distributionTrailer(payload->size()), 0755));
}

Result<ProcessOutcome> run(std::vector<std::string> args, const fs::path& workdir = {}) {
  const std::string exe = args.front();
  args.erase(args.begin());
  return systemProcessLauncher().runWithDeadline(ProcessRun{.exe = exe, .args = std::move(args), .workdir = workdir,
                                                            .deadline = std::chrono::minutes(4), .mergeOutput = true});
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PackageBase, NeedsTheArchitectureAndTheDepends) {
  auto base = parsePackageBase("Architecture: amd64\nDepends: libc6 (>= 2.34), zlib1g\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->architecture, "amd64");
  EXPECT_EQ(base->depends, "libc6 (>= 2.34), zlib1g");
  for (const char* text : {"", "Architecture: amd64\n", "Depends: libc6\n", "Architecture:\nDepends: libc6"})
    EXPECT_FALSE(parsePackageBase(text)) << text;
}

TEST(PackageDepends, AddsPHPWhereTheAppNeedsIt) {
  struct Case {
    EmbeddedApp app;
    std::string want;
  };
  const Case cases[] = {
      {{.vendorEmail = "", .usesPHP = false, .usesDataServer = false}, kBase.depends},
      {{.vendorEmail = "", .usesPHP = true, .usesDataServer = false}, kBase.depends + ", php-cli"},
      {{.vendorEmail = "", .usesPHP = false, .usesDataServer = true}, kBase.depends + ", php-cli, php-sqlite3"},
  };
  for (const Case& c : cases) EXPECT_EQ(packageDepends(kBase, c.app), c.want);
  EXPECT_EQ(debianPackageName("ls"), "quorvel-app-ls");
}

TEST(EmbeddedApp, IsReadFromThePayload) {
  TempDir dir;
  const fs::path exe = dir.path() / "demo";
  writeDistribution(exe, "base", {"smtp_email", "data_server"}, true);
  auto app = embeddedAppOf(exe);
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->vendorEmail, "vendas@loja.example");
  EXPECT_TRUE(app->usesPHP);
  EXPECT_TRUE(app->usesDataServer);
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
  EXPECT_EQ(modeOf(root / "usr/lib" / pkg / "demo"), 0755u);
  EXPECT_EQ(fs::read_symlink(root / "usr/bin" / pkg), fs::path("../lib/quorvel-app-demo/demo"));
  EXPECT_EQ(modeOf(root / "usr/share/doc" / pkg / "copyright"), 0644u);
  EXPECT_EQ(modeOf(root / "usr/share/doc" / pkg), 0755u);
  EXPECT_EQ(*readFile(root / "usr/share/doc" / pkg / "leia-me.txt"), "leia-me\r\n");
  EXPECT_EQ(*readFile(root / "usr/share/applications" / (pkg + ".desktop")),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Loja Demo\nComment=Loja de teste com duas linhas\n"
            "Exec=/usr/bin/quorvel-app-demo\nTerminal=false\nCategories=Utility;\n");
  const std::string control = *readFile(root / "DEBIAN/control");
  EXPECT_TRUE(control.starts_with("Package: quorvel-app-demo\nVersion: 1.0.0\nArchitecture: amd64\n"
                                  "Maintainer: Loja Ltda <"))
      << control;
  EXPECT_NE(control.find("\nDepends: " + kBase.depends + "\n"), std::string::npos) << control;
  EXPECT_NE(control.find("\nHomepage: https://loja.example\n"), std::string::npos) << control;
  EXPECT_TRUE(control.ends_with("\nDescription: Loja Demo\n Loja de teste\n com duas linhas\n")) << control;

  // A logo of a theme size goes into the theme; any other into pixmaps.
  const std::pair<int, std::string> logos[] = {{48, "usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png"},
                                               {50, "usr/share/pixmaps/quorvel-app-demo.png"}};
  for (const auto& [side, where] : logos) {
    std::string png(kPNGSignature);
    png += std::string("\0\0\0\rIHDR", 8);
    for (int i = 0; i < 2; ++i) png += std::string{'\0', '\0', '\0', static_cast<char>(side)};
    png += std::string(13, '\0');
    InstallerConfig withLogo = c;
    withLogo.logo_path = (dir.path() / "logo.png").string();
    ASSERT_TRUE(writeFile(withLogo.logo_path, png));
    const fs::path r = dir.path() / ("root" + std::to_string(side));
    auto staged = stageDebianPackage(r, withLogo, kBase, {});
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_TRUE(fs::is_regular_file(r / where)) << where;
    EXPECT_NE(readFile(r / "usr/share/applications" / (pkg + ".desktop"))->find("\nIcon=quorvel-app-demo\n"),
              std::string::npos);
  }
}

TEST(StageDebianPackage, ALongNameIsCutWholeCharacters) {
  TempDir dir;
  InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  ASSERT_TRUE(writeFile(c.app_exe_path, "exe", 0755));
  c.readme_path = "";
  c.app_name = std::string(79, 'a') + "çã";  // the "ç" straddles byte 80
  ASSERT_TRUE(stageDebianPackage(dir.path() / "root", c, kBase, {}));
  const std::string control = *readFile(dir.path() / "root/DEBIAN/control");
  EXPECT_NE(control.find("\nDescription: " + std::string(79, 'a') + "\n"), std::string::npos) << control;
}

TEST(StageDebianPackage, RefusesAnIdThatIsNoAppId) {
  TempDir dir;
  InstallerConfig c = configOf(dir.path());
  for (const char* id : {"../etc", "Demo", "", "a b"}) {
    c.app_id = id;
    EXPECT_FALSE(stageDebianPackage(dir.path() / "root", c, kBase, {})) << id;
  }
}

// The real packager on a real distribution executable: the package passes the
// Debian tools and installs the program, its desktop entry and its icon.
TEST(Packager, BuildsAnInstallableDebianPackage) {
  TempDir dir;
  const fs::path stripped = dir.path() / "base";
  auto s = run({"strip", "--strip-all", "-o", stripped.string(), QUORVEL_EXE});
  ASSERT_TRUE(s && s->exitCode == 0) << (s ? s->out : s.error().text());
  auto base = readFile(stripped);
  ASSERT_TRUE(base);
  InstallerConfig c = configOf(dir.path());
  ASSERT_TRUE(makeDirs(dir.path() / "demo"));
  writeDistribution(c.app_exe_path, *base, {"data_server"}, true);
  ASSERT_TRUE(writeFile(c.readme_path, "Loja Demo\r\n"));
  std::string png;
  {
    // A 48x48 PNG made by the program's own ICO test helpers would do; a real one is needed by the validators.
    auto made = run({"python3", "-c",
                     "import zlib,struct,sys\n"
                     "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                     "raw=b''.join(b'\\0'+b'\\xff\\0\\0\\xff'*48 for _ in range(48))\n"
                     "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',48,48,8,6,0,0,0))"
                     "+ch(b'IDAT',zlib.compress(raw))+ch(b'IEND',b''))"});
    ASSERT_TRUE(made && made->exitCode == 0);
    png = made->out;
  }
  c.logo_path = (dir.path() / "logo.png").string();
  ASSERT_TRUE(writeFile(c.logo_path, png));
  const fs::path config = dir.path() / "config.json";
  ASSERT_TRUE(writeFile(config, toJson(c).dump(2)));

  auto packed = run({QUORVEL_PACKAGER, "--config", config.string()});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->exitCode, 0) << packed->out;
  EXPECT_EQ(packed->out, "setup gerado: " + c.output_path + "\n");

  auto info = run({"dpkg-deb", "--info", c.output_path});
  ASSERT_TRUE(info && info->exitCode == 0) << (info ? info->out : "");
  EXPECT_NE(info->out.find(" Package: quorvel-app-demo\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find(", php-cli, php-sqlite3\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find(" Maintainer: Loja Ltda <vendas@loja.example>\n"), std::string::npos) << info->out;
  auto contents = run({"dpkg-deb", "--contents", c.output_path});
  ASSERT_TRUE(contents && contents->exitCode == 0);
  EXPECT_NE(info->out.find(" md5sums "), std::string::npos) << info->out;
  for (const char* path : {"root/root", "./usr/lib/quorvel-app-demo/demo", "./usr/bin/quorvel-app-demo -> ",
                           "./usr/share/applications/quorvel-app-demo.desktop",
                           "./usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png",
                           "./usr/share/doc/quorvel-app-demo/copyright", "./usr/share/doc/quorvel-app-demo/changelog.gz"})
    EXPECT_NE(contents->out.find(path), std::string::npos) << path << "\n" << contents->out;

  // Installed by dpkg into a throw-away root (its libraries are not there, so
  // the dependencies are let pass): the program is the distribution, byte for byte.
  const fs::path installed = dir.path() / "installed";
  ASSERT_TRUE(makeDirs(installed / "var/lib/dpkg/info") && makeDirs(installed / "var/lib/dpkg/updates") &&
              writeFile(installed / "var/lib/dpkg/status", ""));
  auto x = run({"dpkg", "--root=" + installed.string(), "--log=/dev/null", "--force-depends", "--force-not-root",
                "--install", c.output_path});
  ASSERT_TRUE(x);
  ASSERT_EQ(x->exitCode, 0) << x->out;
  auto status = run({"dpkg", "--root=" + installed.string(), "--status", "quorvel-app-demo"});
  ASSERT_TRUE(status);
  EXPECT_NE(status->out.find("Status: install ok installed\n"), std::string::npos) << status->out;
  EXPECT_EQ(*readFile(installed / "usr/lib/quorvel-app-demo/demo"), *readFile(c.app_exe_path));
  EXPECT_TRUE(fs::is_regular_file(installed / "usr/bin/quorvel-app-demo"));  // the link resolves inside the root
  EXPECT_EQ(*readFile(installed / "usr/share/icons/hicolor/48x48/apps/quorvel-app-demo.png"), png);
  if (findExecutable("desktop-file-validate")) {
    auto valid = run({"desktop-file-validate", (installed / "usr/share/applications/quorvel-app-demo.desktop").string()});
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->exitCode, 0) << valid->out;
    EXPECT_EQ(valid->out, "");
  }
  if (findExecutable("lintian")) {
    auto lint = run({"lintian", "--tag-display-limit", "0", c.output_path});
    if (std::getenv("QUORVEL_SHOW_LINTIAN")) std::fprintf(stderr, "%s", lint ? lint->out.c_str() : "");
    ASSERT_TRUE(lint);
    EXPECT_EQ(lint->out.find("E: "), std::string::npos) << lint->out;
  }
}

}  // namespace
}  // namespace quorvel
