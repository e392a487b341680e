// Start with the system: the request rules, the entry's file name and text,
// and the status record read through a fake autostart folder.
#include "skills/startup/startup_skill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file_io.h"
#include "platform/autostart_entries.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Keeps the entries in memory, keyed by file name, so that nothing touches the disk. Setting one
// of the errors makes that operation alone fail and leaves the stored files as they were.
class FakeAutostart : public AutostartEntries {
 public:
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<Error> failRead, failWrite, failRemove;

  // Tests see this path only in error texts; nothing is created there.
  fs::path folder() const override { return "/home/ana/.config/autostart"; }
  Result<std::optional<std::string>> read(std::string_view file) override {
    if (failRead) return fail(*failRead);
    auto it = files.find(file);
    // A missing file is a successful read without a value, so "no entry" stays distinct from a
    // read that failed.
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view file, std::string_view text) override {
    if (failWrite) return fail(*failWrite);
    files.insert_or_assign(std::string(file), std::string(text));
    return ok();
  }
  Status remove(std::string_view file) override {
    if (failRemove) return fail(*failRemove);
    // Erasing a name that isn't there succeeds too, which lets a second disable pass.
    files.erase(std::string(file));
    return ok();
  }
};

DistributionManifest manifestOf(std::string appID, std::string name) {
  DistributionManifest m;
  m.app_id = std::move(appID);
  m.name = std::move(name);
  return m;
}

TEST(StartupRequest, MapsTheActionsAndTheirAliases) {
  // The second value is the normalized action, or the error text when normalize() refuses. Case
  // and surrounding spaces are ignored, an empty object means get_status, and a null enabled
  // counts as missing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "get_status"},          {R"({"action":" Status "})", "get_status"},
      {R"({"action":"get"})", "get_status"}, {R"({"action":"query"})", "get_status"},
      {R"({"action":"ON"})", "enable"},      {R"({"action":"start"})", "enable"},
      {R"({"action":"stop"})", "disable"},   {R"({"action":"remove"})", "disable"},
      {R"({"action":"off"})", "disable"},    {R"({"action":"set","enabled":false})", "set_enabled"},
      {R"({"action":"toggle"})", "ação de Iniciar com o sistema inválida"},
      {R"({"action":"set_enabled"})", "enabled obrigatório"},
      {R"({"action":"set-enabled","enabled":null})", "enabled obrigatório"},
  };
  for (const auto& [body, want] : cases) {
    auto decoded = decodeStartupRequest(*LenientObject::parse(body));
    ASSERT_TRUE(decoded) << body;
    auto n = decoded->normalize();
    EXPECT_EQ(n ? n->action : n.error().text(), want) << body;
  }
  // A value of the wrong type is refused while decoding, before normalize() gets to see the
  // action.
  auto wrong = decodeStartupRequest(*LenientObject::parse(R"({"enabled":"sim"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "o campo enabled deve ser booleano, não texto");
}

TEST(StartupEntry, ValueNameFileNameAndCommand) {
  // The name is trimmed and used if anything is left, then the app id, then a fixed word.
  const std::pair<DistributionManifest, const char*> names[] = {
      {manifestOf("loja", "  Loja Demo "), "Quorvel - Loja Demo"},
      {manifestOf(" loja ", "  "), "Quorvel - loja"},
      {manifestOf("", ""), "Quorvel - Aplicativo"},
  };
  for (const auto& [manifest, want] : names) EXPECT_EQ(startupValueName(manifest), want);

  // Whatever the manifest's name holds, the file stays one bare name in the folder.
  for (const char* hostile : {"../../.bashrc", "a/b", "linha\nExec=rm -rf ~", "..", "/"}) {
    const std::string file = startupEntryFileName(std::string("Quorvel - ") + hostile);
    EXPECT_EQ(file.find('/'), std::string::npos) << hostile;
    EXPECT_EQ(file.find('\n'), std::string::npos) << hostile;
    EXPECT_EQ(file.find(".."), std::string::npos) << hostile;
    EXPECT_TRUE(file.starts_with("quorvel-") && file.ends_with(".desktop")) << file;
  }
  // Names that fold to one identifier still get entries of their own.
  EXPECT_NE(startupEntryFileName("Quorvel - Loja"), startupEntryFileName("Quorvel - loja"));
  // The name has to come out the same each time, because status and disable find the file by
  // computing it again.
  EXPECT_EQ(startupEntryFileName("Quorvel - Loja"), startupEntryFileName("Quorvel - Loja"));

  // Quotes, dollar signs, backticks and backslashes get a backslash inside the quoted argument.
  // The percent sign is doubled instead, since a single one starts a field code in an Exec line.
  EXPECT_EQ(startupCommand("/opt/Loja \"Demo\"/100%/$HOME`x`\\loja"),
            R"("/opt/Loja \"Demo\"/100%%/\$HOME\`x\`\\loja")");

  // The line break in the name must come out as a backslash and an n. A real one would start a
  // second Exec line and change what runs at login.
  const std::string text = startupEntryText("Quorvel - Loja\nExec=/bin/false", "/opt/loja/loja");
  EXPECT_NE(text.find("\nName=Quorvel - Loja\\nExec=/bin/false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/loja/loja\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nExec=/bin/false"), std::string::npos) << text;
}

class StartupStatusTest : public ::testing::Test {
 protected:
  StartupTarget target_ = startupTarget(manifestOf("loja", "Loja"), "/opt/Loja/loja");
  FakeAutostart entries_;

  // Looking the entry up through here creates it when absent, so a test that needs "no entry" must
  // not call this.
  std::string& entry() { return entries_.files[target_.fileName]; }
};

TEST_F(StartupStatusTest, ReadsTheEntryIntoTheRecord) {
  struct Case {
    const char* text;  // null: no entry
    OrderedJson want;
  };
  const auto base = [&](bool on) {
    return OrderedJson{{"available", true}, {"value_name", "Quorvel - Loja"}, {"command", "\"/opt/Loja/loja\""}, {"enabled", on}};
  };
  // These two fields belong to the record only when the entry has an Exec line; without one, the
  // record is the same as for no entry at all.
  auto with = [&](bool on, std::string current, bool matches) {
    auto r = base(on);
    r["current_value"] = std::move(current);
    r["matches_current_executable"] = matches;
    return r;
  };
  // Spaces around the equals sign are dropped, while trailing ones stay in current_value but don't
  // spoil the match. Hidden=true or the GNOME key set to false turns enabled off, yet the command
  // still matches: the two answers are independent. An empty Exec counts as disabled but still
  // reports its empty value.
  const Case cases[] = {
      {nullptr, base(false)},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/Loja/loja\"\n", with(true, "\"/opt/Loja/loja\"", true)},
      {"[Desktop Entry]\nExec = \"/opt/Loja/loja\"  \n", with(true, "\"/opt/Loja/loja\"  ", true)},
      // Linux paths differ by letter case.
      {"[Desktop Entry]\nExec=\"/opt/loja/loja\"\n", with(true, "\"/opt/loja/loja\"", false)},
      {"[Desktop Entry]\nExec=\"/usr/bin/outro\"\n", with(true, "\"/usr/bin/outro\"", false)},
      {"[Desktop Entry]\nExec=   \n", with(false, "", false)},
      {"[Desktop Entry]\nExec=\"/opt/Loja/loja\"\nHidden=true\n", with(false, "\"/opt/Loja/loja\"", true)},
      {"[Desktop Entry]\nExec=\"/opt/Loja/loja\"\nX-GNOME-Autostart-enabled=false\n",
       with(false, "\"/opt/Loja/loja\"", true)},
      {"[Desktop Entry]\nName=x\n", base(false)},
      // Only the [Desktop Entry] group counts.
      {"[Desktop Action x]\nExec=\"/opt/Loja/loja\"\n[Desktop Entry]\nName=x\n", base(false)},
      {"[Desktop Entry]\nExec=\"/opt/Loja/loja\"\n[Desktop Action x]\nHidden=true\n", with(true, "\"/opt/Loja/loja\"", true)},
  };
  for (const auto& c : cases) {
    entries_.files.clear();
    // A null text leaves the folder empty, so the entry is not even looked up.
    if (c.text) entry() = c.text;
    auto status = startupStatus(entries_, target_);
    ASSERT_TRUE(status) << (c.text ? c.text : "none");
    EXPECT_EQ(status->message, "Status consultado.");
    EXPECT_EQ(status->result, c.want) << (c.text ? c.text : "none");
  }
}

TEST_F(StartupStatusTest, FailuresKeepTheRecord) {
  entry() = "isto não é um desktop entry";
  auto broken = startupStatus(entries_, target_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().error.text(),
            "a entrada de início automático não é um arquivo Desktop Entry: /home/ana/.config/autostart/" + target_.fileName);
  // A failure still carries the record, so the caller can show the name and state beside the
  // error.
  EXPECT_EQ(broken.error().result["enabled"], false);
  EXPECT_EQ(broken.error().result["value_name"], "Quorvel - Loja");

  // The read error has to be left behind here: enabling goes on to the write and reports that
  // failure, although the stored text is still the unreadable one.
  entries_.failWrite = Error("disco cheio");
  auto on = setStartupEnabled(entries_, target_, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().error.text(), "disco cheio");
  EXPECT_EQ(on.error().result["enabled"], false);

  entries_.failRemove = Error("permissão negada");
  auto off = setStartupEnabled(entries_, target_, false);
  ASSERT_FALSE(off);
  // After a failed change the record gives the state opposite to the one requested: still on when
  // the removal failed, still off when the write did.
  EXPECT_EQ(off.error().result["enabled"], true);
}

TEST_F(StartupStatusTest, EnableWritesTheCurrentCommandAndDisableRemovesIt) {
  // An entry left by another executable must be overwritten, not accepted as already enabled.
  entry() = "[Desktop Entry]\nExec=\"/usr/bin/velho\"\n";
  auto on = setStartupEnabled(entries_, target_, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->message, "Inicialização com o sistema ativada.");
  EXPECT_EQ(on->result["enabled"], true);
  EXPECT_EQ(on->result["matches_current_executable"], true);
  EXPECT_EQ(entry(), startupEntryText("Quorvel - Loja", "/opt/Loja/loja"));

  // The second round finds nothing to remove and must still succeed with the same message.
  for (int twice = 0; twice < 2; ++twice) {
    auto off = setStartupEnabled(entries_, target_, false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->message, "Inicialização com o sistema desativada.");
    EXPECT_EQ(off->result["enabled"], false);
    EXPECT_FALSE(off->result.contains("current_value"));
  }
  // Looks at the map directly, because entry() would add the very entry whose absence is being
  // checked.
  EXPECT_TRUE(entries_.files.empty());
}

// What enable writes, status reads back as this executable, whatever its path holds.
TEST(StartupEntry, AnyExecutablePathReadsBackAsItself) {
  // Shared by all the paths: they have the same value name and so the same file, and each enable
  // overwrites the one before.
  FakeAutostart entries;
  for (const char* exe : {"/opt/Loja Demo/loja", "/opt/a\"b/$HOME/`id`/100%/c\\d", "/opt/linha\nExec=/bin/false/x", " /opt/x"}) {
    const StartupTarget target = startupTarget(manifestOf("loja", "Loja"), exe);
    auto on = setStartupEnabled(entries, target, true);
    ASSERT_TRUE(on) << exe;
    EXPECT_EQ(on->result["enabled"], true) << exe;
    EXPECT_EQ(on->result["matches_current_executable"], true) << exe;
    // Reading must undo only the escaping of the file format. The shell-like quoting of the
    // command stays, so the value equals target.command and not the bare path.
    EXPECT_EQ(on->result["current_value"], target.command) << exe;
    const std::string& text = entries.files.at(target.fileName);
    // No line more than an entry of a plain path has: nothing in the path starts a key.
    const std::string plain = startupEntryText("Quorvel - Loja", "/opt/x");
    // An unescaped line break in the path would raise the count, even if the extra line were not
    // an Exec key.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n')) << text;
  }
}

// The desktop's own checker takes the entry of an awkward name and path.
TEST(StartupEntry, PassesTheDesktopEntryChecker) {
  // A non-zero status means the tool wasn't found, and the test is skipped instead of failing on
  // machines without it.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "desktop-file-validate is not installed";
  TempDir scratch;
  const fs::path file = scratch.path() / "entrada.desktop";
  // The name tries a parent path, a line break, quotes and a field code; the path adds a dollar
  // sign, a percent sign, a space and a backslash.
  ASSERT_TRUE(writeFile(file, startupEntryText("Quorvel - ../Loja\n\"x\" %u", "/opt/a\"b/$x/100%/c d/\\e")));
  // Error output is merged into standard output, because popen() captures only the latter.
  const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
  std::string out;
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, run)) out += buf;
  EXPECT_EQ(::pclose(run), 0) << out;
  // The exit status alone isn't enough: any printed remark, even with status 0, fails the test.
  EXPECT_EQ(out, "");
}

TEST(StartupRun, WithoutTheExecutablesPathFailsWithoutARecord) {
  // Its manifest is left empty, which is why the last check expects the fallback name.
  DistributionRuntime dist;
  FakeAutostart entries;
  StartupDeps deps{.distribution = &dist, .entries = &entries, .executablePath = []() -> Result<fs::path> {
                     return fail("readlink: sem acesso");
                   }};
  auto run = runStartupSkill(deps, {.action = "get_status", .enabled = std::nullopt});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().error.text(), "não foi possível identificar o executável atual: readlink: sem acesso");
  // Without a path there is no command to describe, so the record is null, unlike the failures
  // above that still return one.
  EXPECT_TRUE(run.error().result.is_null());

  deps.executablePath = [] { return Result<fs::path>(fs::path("/opt/x")); };
  // Nothing was ever enabled in this folder, and disabling succeeds all the same.
  auto set = runStartupSkill(deps, {.action = "set_enabled", .enabled = false});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->message, "Inicialização com o sistema desativada.");
  EXPECT_EQ(set->result["value_name"], "Quorvel - Aplicativo");
}

TEST(StartupRoute, RefusesOutsideADistributionBeforeTheSkillCheck) {
  TempDir scratch;
  fs::create_directories(scratch.path() / "apps");
  SkillApiDeps deps;
  // Only demo has the skill, so the two apps would get different answers if that check ran first.
  deps.appHasSkill = [](std::string_view app, std::string_view) -> Result<bool> { return app == "demo"; };
  auto made = test::makeSkillTestServer(std::move(deps));
  made.port = test::freeLoopbackPort();
  ASSERT_TRUE(made.server->Start(scratch.path() / "apps", made.port));
  // Both get the same 400. For outro, the 403 expected in the next test would show up here if the
  // skill were checked before the distribution.
  const test::SkillRefusalCase cases[] = {
      {"demo", R"({"action":"status"})", 400, std::string(kStartupOnlyDistributed)},
      {"outro", R"({"action":"status"})", 400, std::string(kStartupOnlyDistributed)},
  };
  test::expectSkillRefusals(made, "startup-windows", cases);
  // A GET on the submit route is refused by method, even with the right secret.
  EXPECT_EQ(
      test::rawGet(made.port, "/__quorvel__/api/skills/demo/startup-windows/submit", made.secretHeader("demo")).status,
      405);
}

TEST(StartupRoute, InADistributionWritesTheUsersAutostartEntry) {
  TempDir scratch;
  fs::create_directories(scratch.path() / "apps");
  const fs::path config = scratch.path() / "config";
  // Sends the entry to the scratch folder, away from the autostart folder of whoever runs the
  // tests.
  ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
  // The server gets a pointer to this, so it is declared before made and outlives it.
  DistributionRuntime dist;
  dist.manifest = manifestOf("demo", "../Loja");
  SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
    // The skill's key has an underscore, while the route is spelled with a hyphen.
    return app == "demo" && key == "startup_windows";
  };
  SkillsDeps skills;
  // With entries null the route works on the real autostart folder, here the one below
  // XDG_CONFIG_HOME, as the file check further down confirms.
  skills.startup = {.distribution = &dist, .entries = nullptr, .executablePath = [] {
                      return Result<fs::path>(fs::path("/opt/loja/loja"));
                    }};
  auto made = test::makeSkillTestServer(std::move(deps), {}, skills);
  made.port = test::freeLoopbackPort();
  ASSERT_TRUE(made.server->Start(scratch.path() / "apps", made.port));
  // Now that a distribution is present, the skill check decides for outro, and demo gets as far as
  // the validation of its action.
  const test::SkillRefusalCase cases[] = {
      {"outro", R"({})", 403, "este app não tem a habilidade Iniciar com o sistema habilitada"},
      {"demo", R"({"action":"toggle"})", 400, "ação de Iniciar com o sistema inválida"},
  };
  test::expectSkillRefusals(made, "startup-windows", cases);

  auto on = test::finishedSkillJob(made, "demo", test::submitSkill(made, "demo", "startup-windows", R"({"action":"on"})"));
  EXPECT_EQ(on["status"], "success");
  EXPECT_EQ(on["message"], "Inicialização com o sistema ativada.");
  EXPECT_EQ(on["result"]["value_name"], "Quorvel - ../Loja");
  // The value name keeps "../Loja" as written, but the file name is made from it as one plain
  // name, so the entry can't land outside autostart.
  const fs::path file = config / "autostart" / startupEntryFileName("Quorvel - ../Loja");
  auto text = readFile(file);
  ASSERT_TRUE(text) << file;
  EXPECT_EQ(*text, startupEntryText("Quorvel - ../Loja", "/opt/loja/loja"));
  // Exactly one file: enabling leaves no temporary or second entry behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);

  auto off = test::finishedSkillJob(made, "demo",
                                   test::submitSkill(made, "demo", "startup-windows", R"({"action":"disable"})"));
  EXPECT_EQ(off["result"]["enabled"], false);
  // Checks the disk as well as the job's result, since the record alone wouldn't prove that the
  // file is gone.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quorvel
