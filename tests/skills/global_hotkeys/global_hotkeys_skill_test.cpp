// The global-hotkeys route: its request rules, the gate that comes before the
// skill check, the jobs that reach the hotkey manager, and what a press does.
#include "skills/global_hotkeys/global_hotkeys_skill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "skills/module.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(GlobalHotkeysRequest, NormalisesOrRefusesWithItsTexts) {
  struct Case {
    const char* body;
    const char* error;  // empty: accepted with the fields below
    const char* action;
    const char* id;
    const char* functionName;
    const char* windowAction;
  };
  // The function name comes from function_name or function, then target, then the id the caller
  // gave; a blank one counts as missing. Without an id, one is built from the lowercased name and
  // the accelerator without its plus signs: "abrirBusca" and "Ctrl+Alt+B" give
  // "abrirbusca-ctrlaltb". Such a derived id is not used as the function name, which stays empty
  // when just an accelerator is sent.
  const Case cases[] = {
      {R"({"action":"  Register ","id":"a","accelerator":"Ctrl+K"})", "", "register", "a", "a", "restore"},
      {R"({"id":"a","accelerator":"Ctrl+K"})", "", "register", "a", "a", "restore"},
      {R"({"action":"remove","id":"a"})", "ação de teclas de atalho inválida", "", "", "", ""},
      {R"({"id":"a","accelerator":"Ctrl+K","window_action":"Minimize"})", "", "register", "a", "a", "minimize"},
      {R"({"id":"a","accelerator":"Ctrl+K","window_action":"hide"})", "window_action inválido", "", "", "", ""},
      {R"({"function_name":" abrirBusca ","accelerator":" Ctrl+Alt+B "})", "", "register", "abrirbusca-ctrlaltb",
       "abrirBusca", "restore"},
      {R"({"accelerator":"Ctrl+Alt+B"})", "", "register", "ctrlaltb", "", "restore"},
      {R"({"id":"x","function":" f2 ","target":"t","accelerator":"Alt+1"})", "", "register", "x", "f2", "restore"},
      {R"({"id":"x","function_name":"  ","target":" alvo ","accelerator":"Alt+1"})", "", "register", "x", "alvo",
       "restore"},
      {R"({"id":"a","accelerator":"  "})", "accelerator obrigatório", "", "", "", ""},
      // Parsed on the hotkey thread: the job fails there, not the submission.
      {R"({"id":"a","accelerator":"K"})", "", "register", "a", "a", "restore"},
      {R"({"action":"unregister"})", "id obrigatório", "", "", "", ""},
      {R"({"action":"Unregister","id":" a "})", "", "unregister", "a", "", "restore"},
      {R"({"action":"list","window_action":"none"})", "", "list", "", "", "none"},
      {R"({"action":"CLEAR"})", "", "clear", "", "", "restore"},
  };
  for (const auto& c : cases) {
    auto body = LenientObject::parse(c.body);
    ASSERT_TRUE(body) << c.body;
    auto decoded = decodeGlobalHotkeysRequest(*body);
    // Decoding must succeed even for the rows that are refused; their texts come from normalize().
    ASSERT_TRUE(decoded) << c.body;
    auto n = decoded->normalize();
    // An empty literal starts with its terminating zero, so this is false for accepted rows.
    // Refused rows skip the field checks because they hold no value to read.
    if (*c.error) {
      ASSERT_FALSE(n) << c.body;
      EXPECT_EQ(n.error().text(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(n) << c.body << ": " << n.error().text();
    EXPECT_EQ(n->action, c.action) << c.body;
    EXPECT_EQ(n->id, c.id) << c.body;
    EXPECT_EQ(n->functionName, c.functionName) << c.body;
    EXPECT_EQ(n->windowAction, c.windowAction) << c.body;
  }
}

TEST(GlobalHotkeysRequest, PayloadIsAnObjectOrNothing) {
  auto object = decodeGlobalHotkeysRequest(*LenientObject::parse(R"({"action":"list","payload":{"a":1}})"));
  ASSERT_TRUE(object);
  // Taken by value, since the Result that normalize() returns is a temporary and a reference into
  // it would dangle.
  auto payload = object->normalize().value().payload;
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, OrderedJson({{"a", 1}}));
  // A JSON null leaves the optional empty instead of storing a null value in it.
  auto none = decodeGlobalHotkeysRequest(*LenientObject::parse(R"({"action":"list","payload":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->normalize().value().payload);
  // Text that itself contains a JSON object is still text and is not parsed a second time. The
  // refusal comes from decoding, before an action is looked at.
  auto text = decodeGlobalHotkeysRequest(*LenientObject::parse(R"({"payload":"{\"a\":1}"})"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "o campo payload deve ser objeto, não texto");
}

TEST(GlobalHotkeysSupported, OnlyADistributionStartedAsItselfForItsOwnApp) {
  DistributionRuntime dist;
  dist.manifest.app_id = "Loja Demo";
  struct Case {
    const DistributionRuntime* dist;
    LaunchMode mode;
    const char* app;
    bool want;
  };
  // Both ids are normalised before they are compared, so the manifest's "Loja Demo" matches
  // "loja-demo" and " Loja Demo ". A matching distribution is not enough by itself: the fourth row
  // has one but was launched in App mode, and is refused.
  const Case cases[] = {
      {&dist, LaunchMode::Distributed, "loja-demo", true},
      {&dist, LaunchMode::Distributed, " Loja Demo ", true},
      {&dist, LaunchMode::Distributed, "outro", false},
      {&dist, LaunchMode::App, "loja-demo", false},
      {nullptr, LaunchMode::App, "loja-demo", false},
      {nullptr, LaunchMode::Manage, "loja-demo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globalHotkeysSupportedForApp(c.dist, c.mode, c.app), c.want) << c.app << " " << static_cast<int>(c.mode);
}

// The desktop of the manager's thread: combinations another program holds
// are refused with the reason X gives.
class FakeGrabber : public GlobalHotkeyGrabber {
 public:
  explicit FakeGrabber(std::set<std::uint32_t> heldElsewhere) : heldElsewhere_(std::move(heldElsewhere)) {}
  // The modifiers are ignored, so a key in heldElsewhere_ is refused in any combination. A
  // successful grab records its id for ungrab to find.
  Status grab(int id, std::uint32_t keysym, unsigned) override {
    if (heldElsewhere_.contains(keysym)) return fail("BadAccess (outro cliente do X já usa a combinação)", ErrorKind::InUse);
    grabs_.insert(id);
    return ok();
  }
  // An unknown id gives false rather than an error, as erase() returns the number of elements it
  // removed.
  Result<bool> ungrab(int id) override { return grabs_.erase(id) > 0; }
  // Sleeps for the full timeout so that a loop calling this does not spin, and reports no event.
  // No key press therefore reaches the route tests; what a press does is tested through
  // dispatchGlobalHotkey.
  std::optional<GlobalKeyEvent> waitForEvent(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }

 private:
  std::set<std::uint32_t> heldElsewhere_;
  std::set<int> grabs_;
};

class GlobalHotkeysRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    // The skill list and the supported check below disagree on purpose. "demo" passes both,
    // "outro" has just the skill, "sem-skill" is just supported, and other ids such as "nenhum"
    // have neither, so a refusal shows which check ran first.
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return (app == "demo" || app == "outro") && key == "global_hotkeys";
    };
    SkillsDeps skills;
    skills.globalHotkeys = {.supported = [](std::string_view app) { return app == "demo" || app == "sem-skill"; },
                            .manager = [this]() -> HotkeyManager& { return manager_; }};
    made_ = test::makeSkillTestServer(std::move(deps), {}, skills);
    made_.port = test::freeLoopbackPort();
    ASSERT_TRUE(made_.server->Start(scratch_.path() / "apps", made_.port));
  }
  // Stops the manager while the fixture's members still exist, before their destructors begin.
  void TearDown() override { manager_.stop(); }

  // Submits a body and returns the finished job. The 200 means only that the submission was
  // accepted; a hotkey that cannot be registered still gets it, and the failure appears in the
  // job's status and message.
  Json job(const std::string& app, const std::string& body) {
    auto accepted = test::submitSkill(made_, app, "global-hotkeys", body);
    EXPECT_EQ(accepted.status, 200) << body << accepted.body;
    return test::finishedSkillJob(made_, app, accepted);
  }

  // Members are destroyed in reverse order, so the server goes before the manager its callbacks
  // refer to, and the scratch folder goes last.
  TempDir scratch_;
  HotkeyManager manager_{[]() -> Result<std::unique_ptr<GlobalHotkeyGrabber>> {
                           return std::make_unique<FakeGrabber>(std::set<std::uint32_t>{0x0071 /* q */});
                         },
                         nullptr};
  test::SkillTestServer made_;
};

TEST_F(GlobalHotkeysRouteTest, TheDistributionGateComesBeforeTheSkillCheck) {
  const std::string refused(kGlobalHotkeysOnlyDistributed);
  // "nenhum" fails both checks and gets the gate's text, which proves that the gate comes first;
  // "sem-skill" passes the gate and is stopped by the skill check. The body is judged after both.
  // The "json inválido: " prefix marks a decoding failure, while a text from normalize() is sent
  // as it is.
  const test::SkillRefusalCase cases[] = {
      // Has the skill, but this process is not its distribution.
      {"outro", R"({"id":"a","accelerator":"Ctrl+K"})", 403, refused},
      {"nenhum", R"({"id":"a","accelerator":"Ctrl+K"})", 403, refused},
      {"sem-skill", R"({"id":"a","accelerator":"Ctrl+K"})", 403, "este app não tem a habilidade Teclas de atalho habilitada"},
      {"demo", R"({"action":"remove"})", 400, "ação de teclas de atalho inválida"},
      {"demo", R"({"payload":"texto"})", 400, "json inválido: o campo payload deve ser objeto, não texto"},
  };
  test::expectSkillRefusals(made_, "global-hotkeys", cases);
  // A POST for "outro" gets 403, so the 405 here shows that the method is checked before the gate.
  auto get = test::rawGet(made_.port, "/__quorvel__/api/skills/outro/global-hotkeys/submit", made_.secretHeader("outro"));
  EXPECT_EQ(get.status, 405);
}

// The jobs share one manager and depend on their order. Only the first registration succeeds,
// which is why the list counts 1 and the clear removes 1.
TEST_F(GlobalHotkeysRouteTest, JobsCarryTheManagersMessagesAndResults) {
  // The accelerator is sent in lower case and comes back in its canonical spelling, "Ctrl+Alt+B".
  // The target repeats the function name although none was sent.
  auto registered = job("demo", R"({"function_name":"abrirBusca","accelerator":"ctrl+alt+b","payload":{"n":1}})");
  EXPECT_EQ(registered["status"], "success");
  EXPECT_EQ(registered["message"], "Tecla de atalho registrada.");
  EXPECT_EQ(registered["result"], Json({{"id", "abrirbusca-ctrlaltb"},
                                        {"accelerator", "Ctrl+Alt+B"},
                                        {"function_name", "abrirBusca"},
                                        {"target", "abrirBusca"},
                                        {"window_action", "restore"},
                                        {"payload", {{"n", 1}}}}));

  // A key without a modifier is accepted by the request rules and fails later, in the job, with a
  // null result.
  auto grammar = job("demo", R"({"id":"k","accelerator":"K"})");
  EXPECT_EQ(grammar["status"], "error");
  EXPECT_EQ(grammar["message"], "accelerator precisa incluir Ctrl, Alt, Shift ou Win");
  EXPECT_TRUE(grammar["result"].is_null());

  // The capital Q resolves to the keysym of the lowercase letter, 0x0071, which the fake grabber
  // holds, and the grabber's reason is appended to the manager's own text.
  auto held = job("demo", R"({"id":"q","accelerator":"Ctrl+Q"})");
  EXPECT_EQ(held["status"], "error");
  EXPECT_EQ(held["message"], "não foi possível registrar a tecla de atalho: BadAccess (outro cliente do X já usa a combinação)");

  // The two failed registrations must leave no entry behind.
  auto listed = job("demo", R"({"action":"list"})");
  EXPECT_EQ(listed["message"], "Teclas de atalho listadas.");
  EXPECT_EQ(listed["result"]["count"], 1);
  EXPECT_EQ(listed["result"]["hotkeys"][0]["id"], "abrirbusca-ctrlaltb");

  // Removing an id that was never registered is a success with removed set to false, so a page can
  // repeat the call without handling an error.
  auto unknown = job("demo", R"({"action":"unregister","id":"nunca"})");
  EXPECT_EQ(unknown["status"], "success");
  EXPECT_EQ(unknown["result"], Json({{"id", "nunca"}, {"removed", false}}));

  auto cleared = job("demo", R"({"action":"clear"})");
  EXPECT_EQ(cleared["message"], "Teclas de atalho removidas.");
  EXPECT_EQ(cleared["result"], Json({{"removed", 1}}));
}

TEST(DispatchGlobalHotkey, MovesTheWindowThenAlwaysTellsTheFrontEnd) {
  // The order of the calls matters: for "restore" the window is shown first and then unminimised.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"restore", {"show", "unminimise"}},
      {"minimize", {"minimise"}},
      {"none", {}},
  };
  for (const auto& [action, calls] : cases) {
    // A new window for each action keeps the recorded calls and events of one row out of the next.
    FakeWindowShell window;
    dispatchGlobalHotkey(&window, {.id = "busca",
                                   .accelerator = "Ctrl+Alt+B",
                                   .functionName = "abrirBusca",
                                   .windowAction = action,
                                   .payload = OrderedJson{{"q", "x"}}});
    EXPECT_EQ(window.calls, calls) << action;
    // This has to stop the test on failure, because emitted[0] is read next.
    ASSERT_EQ(window.emitted.size(), 1u) << action;
    EXPECT_EQ(window.emitted[0].first, "quorvel:global-hotkey");
    // The event's arguments are an array holding one object, whose target mirrors the function
    // name.
    EXPECT_EQ(window.emitted[0].second, Json::array({Json{{"id", "busca"},
                                                          {"accelerator", "Ctrl+Alt+B"},
                                                          {"function_name", "abrirBusca"},
                                                          {"target", "abrirBusca"},
                                                          {"window_action", action},
                                                          {"payload", {{"q", "x"}}}}}));
  }
  // Without a window the call must simply return. The "restore" action is used so that the window
  // step meets the null pointer too, not just the event.
  dispatchGlobalHotkey(nullptr, {.id = "busca", .accelerator = "Ctrl+B", .functionName = "", .windowAction = "restore",
                                 .payload = std::nullopt});
}

TEST(GlobalHotkeysBridge, ReachesOnlyThePagesOfTheAppTheSkillAnswersFor) {
  const PageScript bridge = globalHotkeysBridge([](std::string_view app) { return app == "demo"; });
  EXPECT_EQ(bridge.skillKey, "global_hotkeys");
  EXPECT_NE(bridge.script("demo").find("global-hotkeys/submit"), std::string::npos);
  // An empty script means that the page gets nothing. A missing check, as in the next line, counts
  // as unsupported, so even "demo" gets no script there.
  EXPECT_EQ(bridge.script("outro"), "");
  EXPECT_EQ(globalHotkeysBridge(nullptr).script("demo"), "");
}

}  // namespace
}  // namespace quorvel
