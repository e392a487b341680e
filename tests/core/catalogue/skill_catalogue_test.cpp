/*
 * Pins down the fixed list of skills and how an app's skills are stored, listed and asked for.
 * Lookups and key cleaning need no database; the fixture opens one holding two apps for the rest.
 * Storing cleans the keys, writes the rows and then calls the switch of a skill that has one.
 * Asking accepts an always-on skill without a row, and otherwise uses the manifest for the
 * embedded app and the rows for another app.
 */
#include "core/catalogue/skill_catalogue.h"
#include "core/catalogue/module.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

TEST(SkillCatalogue, ElevenSkillsInOrder) {
  const char* keys[] = {"smtp_email",     "imap_email",       "interaction_bot", "advanced_commands",
                        "web_get",        "internal_browser", "data_server",     "global_hotkeys",
                        "task_scheduler", "startup_windows",  "scheme_links"};
  auto catalogue = skillCatalogue();
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(catalogue.size(), std::size(keys));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].key, keys[i]);
    // The first ten skills can be chosen. The last one, at index 10, is always on and cannot be
    // chosen.
    EXPECT_EQ(catalogue[i].selectable, i < 10);
    EXPECT_EQ(catalogue[i].alwaysOn, i == 10);
    // An entry whose prompt file is missing or blank fails here, with the file name in the
    // message.
    EXPECT_FALSE(skillPromptText(catalogue[i].promptFile).empty()) << catalogue[i].promptFile;
  }
  // Routes use hyphens where keys use underscores, so a key cannot be passed to the route lookup.
  // The assertion comes first because the next line dereferences the pointer.
  ASSERT_NE(findSkillByRoute("interaction-bot"), nullptr);
  EXPECT_EQ(findSkillByRoute("interaction-bot")->name, "Bot de interação");
  EXPECT_EQ(findSkillByKey("internal_browser")->route, "internal-browser");
  EXPECT_EQ(findSkillByRoute("nada"), nullptr);
}

TEST(NormalizeSkillKeys, CleansAnyList) {
  // Keys are trimmed, merged and put in catalogue order. In the first row the two spellings of
  // web_get become one, scheme_links goes because it cannot be chosen, and WEB_GET and foo go
  // because no key matches them exactly. That leaves smtp_email before web_get.
  const std::pair<Keys, Keys> cases[] = {
      {{" web_get", "smtp_email", "web_get", "scheme_links", "WEB_GET", "foo"}, {"smtp_email", "web_get"}},
      {{}, {}},
      {{"", "  "}, {}},
      {{"startup_windows", "data_server", "imap_email", "\tdata_server\n"}, {"imap_email", "data_server", "startup_windows"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeSkillKeys(in), want);
}

TEST(SkillPromptText, TrimmedEmbeddedTextOrEmpty) {
  auto text = skillPromptText(" skill_smtp.txt ");
  EXPECT_FALSE(text.empty());
  // The cast matters for accented text: isspace has undefined behaviour for negative char values
  // other than EOF.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.front())));
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
  // A path from outside only ever names a file of the folder itself.
  EXPECT_EQ(skillPromptText("../prompts/skill_smtp.txt"), text);
  // An unknown name and a blank one both give empty text, so a caller sees no error.
  EXPECT_EQ(skillPromptText("nada.txt"), "");
  EXPECT_EQ(skillPromptText("  "), "");
}

// Holds two stored apps and the list of switch calls. The hooks write to that list through this
// object, so they must not outlive the test.
class SkillStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    for (const char* id : {"loja", "outro"})
      ASSERT_TRUE(db_.createApp(ManagedApp{.id = id, .name = id, .description = "", .created_at = "2026-01-01 00:00:00",
                                           .updated_at = "2026-01-01 00:00:00", .is_remote = false}));
  }
  void TearDown() override {
    db_.close();
  }

  // A switch on the data-server key that writes down what it was asked to do.
  CatalogueHooks recordingHooks() {
    CatalogueHooks h;
    h.skillSwitches.push_back({.key = "data_server",
                               .on = [this](const std::string& id) -> Status {
                                 // The first call is noted before the failure check and the second
                                 // after it, so the list shows how far the switch got.
                                 calls_.push_back("config " + id);
                                 if (!configFailure_.empty()) return fail(configFailure_);
                                 calls_.push_back("files " + id);
                                 return ok();
                               },
                               .off = [this](const std::string& id) { calls_.push_back("stop " + id); }});
    return h;
  }

  TempDir dir_;
  // The order of these members matters: the path comes from the folder and the variable from the
  // path. All are ready before SetUp opens the database.
  fs::path root_ = dir_.path();
  ScopedEnv appdata_{"APPDATA", root_.string()};
  Database db_;
  std::vector<std::string> calls_;
  // Any text here makes the switch fail with that text; empty means success.
  std::string configFailure_;
};

TEST_F(SkillStoreTest, ListSkillsMarksTheStoredOnes) {
  // With an empty app id the ten selectable skills are still listed, none of them enabled.
  auto plain = ListSkills(db_, "");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 10u);
  for (const auto& info : *plain) {
    EXPECT_FALSE(info.enabled);
    EXPECT_NE(info.key, "scheme_links");
    EXPECT_FALSE(info.prompt_text.empty()) << info.key;
  }
  EXPECT_EQ(toJson(plain->front())["prompt_file"], "skill_smtp.txt");
  // The front end builds a skill's endpoints from the route its record carries.
  for (const auto& info : *plain) EXPECT_EQ(info.route, findSkillByKey(info.key)->route) << info.key;
  const OrderedJson first = toJson(plain->front());
  // Comparing the dumped text checks the order of the fields too. The two long texts are copied
  // from the record itself, so just their place is tested.
  EXPECT_EQ(first.dump(), OrderedJson({{"key", "smtp_email"},
                                       {"route", "smtp"},
                                       {"name", "Enviar e-mails via SMTP"},
                                       {"description", first["description"]},
                                       {"prompt_file", "skill_smtp.txt"},
                                       {"prompt_text", first["prompt_text"]},
                                       {"enabled", false}})
                              .dump());

  // The row is stored under "loja" and asked for as " Loja ", so the listing has to apply the
  // identifier rule.
  ASSERT_TRUE(db_.replaceAppSkills("loja", {"web_get"}));
  auto loja = ListSkills(db_, " Loja ");
  ASSERT_TRUE(loja);
  for (const auto& info : *loja) EXPECT_EQ(info.enabled, info.key == "web_get") << info.key;
  // An app without rows (or without a catalogue row at all) has nothing enabled.
  auto ghost = ListSkills(db_, "fantasma");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(std::none_of(ghost->begin(), ghost->end(), [](const SkillInfo& i) { return i.enabled; }));

  // The always-on skill has a list of its own, because the normal listing leaves it out.
  auto always = alwaysOnSkillInfos();
  ASSERT_EQ(always.size(), 1u);
  EXPECT_EQ(always[0].key, "scheme_links");
  EXPECT_TRUE(always[0].enabled);
}

TEST_F(SkillStoreTest, AppHasSkill) {
  ASSERT_TRUE(db_.replaceAppSkills("outro", {"smtp_email"}));
  DistributionRuntime rt;
  // The capital letter and the blanks around the skill are deliberate: both manifest values must
  // be normalised before they are compared.
  rt.manifest.app_id = "Loja";
  rt.manifest.skills = {" global_hotkeys "};
  struct Case {
    const DistributionRuntime* runtime;
    const char* app;
    const char* key;
    bool want;
  } cases[] = {
      {nullptr, "loja", "scheme_links", true},      // always on, no row
      {nullptr, "loja", " scheme_links ", true},    // the catalogue lookup trims
      {nullptr, "loja", "nao_existe", false},
      {nullptr, "outro", "smtp_email", true},       // stored row
      {nullptr, "Outro", "smtp_email", true},       // identifier rule on the id
      {nullptr, "outro", " smtp_email", false},     // the stored row is asked with the key as given
      {nullptr, "outro", "web_get", false},
      {nullptr, "loja", "global_hotkeys", false},
      {&rt, "loja", "global_hotkeys", true},        // manifest of the embedded app
      {&rt, "outro", "global_hotkeys", false},      // another app asks its rows
      {&rt, "outro", "smtp_email", true},
      {&rt, "loja", "smtp_email", false},
  };
  for (const auto& c : cases) {
    auto got = AppHasSkill(db_, c.runtime, c.app, c.key);
    // Not having a skill is a successful answer that holds false, so success and value are checked
    // apart.
    ASSERT_TRUE(got) << c.app << "/" << c.key;
    EXPECT_EQ(*got, c.want) << (c.runtime ? "dist " : "") << c.app << "/" << c.key;
  }
}

TEST_F(SkillStoreTest, SetAppSkillsStoresCleanKeysAndTellsTheDataServer) {
  auto hooks = recordingHooks();
  // Four keys go in and two are stored. They come back with data_server first, although the
  // catalogue lists smtp_email before it, so this order belongs to the stored rows.
  ASSERT_TRUE(SetAppSkills(db_, hooks, "Loja", {"data_server", " smtp_email", "scheme_links", "x"}));
  EXPECT_EQ(*db_.listAppSkills("loja"), (Keys{"data_server", "smtp_email"}));
  EXPECT_EQ(calls_, (Keys{"config loja", "files loja"}));

  calls_.clear();
  // An empty list removes the rows, and the data server is told to stop because its key is no
  // longer among them.
  ASSERT_TRUE(SetAppSkills(db_, hooks, "loja", {}));
  EXPECT_TRUE(db_.listAppSkills("loja")->empty());
  EXPECT_EQ(calls_, (Keys{"stop loja"}));

  // A data-server failure is returned; the skills stay stored.
  calls_.clear();
  configFailure_ = "falha de teste";
  auto failed = SetAppSkills(db_, hooks, "loja", {"data_server"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "falha de teste");
  // The missing "files" entry shows that the switch stopped at its first step.
  EXPECT_EQ(calls_, (Keys{"config loja"}));
  EXPECT_EQ(*db_.listAppSkills("loja"), (Keys{"data_server"}));
}

TEST_F(SkillStoreTest, SetAppSkillsRefusals) {
  CatalogueHooks hooks;  // none
  // Storing needs an existing app, while listing the same unknown id succeeds with nothing
  // enabled.
  auto missing = SetAppSkills(db_, hooks, "fantasma", {"web_get"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");

  // As the window calls it: refused in a distribution before anything is stored.
  DistributionRuntime rt;
  rt.manifest.app_id = "loja";
  rt.manifest.name = " Loja ";
  const Module module = catalogueModule([&] {
    CatalogueContext c;
    c.db = &db_;
    c.distribution = &rt;
    return c;
  });
  // This points into the module's own list, so the module has to stay alive until the call below.
  const Operation* set = nullptr;
  for (const auto& o : module.operations)
    if (o.name == "SetAppSkills") set = &o;
  ASSERT_TRUE(set);
  // The arguments travel as one JSON array in parameter order: the app id, then the list of keys.
  auto locked = invokeOperation(*set, Json::array({"loja", Json::array({"web_get"})}), &rt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(),
            "esta distribuição abre apenas o app incorporado (Loja) e não permite acesso às funções normais de "
            "gestão do Quorvel");
  EXPECT_TRUE(db_.listAppSkills("loja")->empty());

  // No switch is registered here, and storing the data-server key still succeeds.
  ASSERT_TRUE(SetAppSkills(db_, hooks, "loja", {"data_server"}));
  // TearDown closes the database once more after this, so closing twice has to be allowed.
  db_.close();
  auto closed = SetAppSkills(db_, hooks, "loja", {"web_get"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sql: database is closed");
}

}  // namespace
}  // namespace quorvel
