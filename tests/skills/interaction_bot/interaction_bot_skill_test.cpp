#include "skills/interaction_bot/interaction_bot_skill.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/fake_desktop_input.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

NormalizedInteractionBotRequest checked(std::string_view body) {
  auto object = LenientObject::parse(body);
  EXPECT_TRUE(object.has_value()) << body;
  auto request = decodeInteractionBotRequest(*object);
  EXPECT_TRUE(request.has_value()) << body;
  auto normalized = request->normalize();
  EXPECT_TRUE(normalized.has_value()) << body << ": " << normalized.error().text();
  return *normalized;
}

TEST(InteractionBotSkill, EachActionDrivesTheDesktopAndReportsItsRecord) {
  struct Case {
    std::string_view body;
    std::vector<std::string> calls;
    std::string_view result;
  };
  const std::vector<std::string> ctrlV = {"key 17 down", "key 86 down", "key 86 up", "key 17 up"};
  auto pasted = [&](std::string first) {
    std::vector<std::string> calls{std::move(first)};
    calls.insert(calls.end(), ctrlV.begin(), ctrlV.end());
    return calls;
  };
  const Case cases[] = {
      {R"({"action":"click","x":10,"y":"20"})",
       {"move 10 20", "button left down", "button left up"},
       R"({"action":"click","x":10,"y":20,"button":"left","message":"Clique executado com sucesso."})"},
      {R"({"action":"click","x":-5,"y":0,"button":"Direito"})",
       {"move -5 0", "button right down", "button right up"},
       R"({"action":"click","x":-5,"y":0,"button":"right","message":"Clique executado com sucesso."})"},
      {R"({"action":"click","x":1,"y":2,"button":"middle"})",
       {"move 1 2", "button left down", "button left up"},
       R"({"action":"click","x":1,"y":2,"button":"left","message":"Clique executado com sucesso."})"},
      {R"({"action":"Move-Mouse","x":300,"y":400})",
       {"move 300 400"},
       R"({"action":"move_mouse","x":300,"y":400,"message":"Mouse movido com sucesso."})"},
      {R"({"action":"get_pixel_color","x":7,"y":8})",
       {"pixel 7 8"},
       R"({"action":"get_pixel_color","x":7,"y":8,"red":255,"green":0,"blue":10,"hex":"#ff000a",)"
       R"("message":"Cor do pixel obtida com sucesso."})"},
      {R"({"action":"send_keys","keys":" ctrl + v "})",
       ctrlV,
       R"({"action":"send_keys","keys":"ctrl + v","message":"Tecla ou atalho enviado com sucesso."})"},
      {R"({"action":"send_keys","keys":"ctrl+shift+s"})",
       {"key 17 down", "key 16 down", "key 83 down", "key 83 up", "key 16 up", "key 17 up"},
       R"({"action":"send_keys","keys":"ctrl+shift+s","message":"Tecla ou atalho enviado com sucesso."})"},
      {R"({"action":"send_keys","keys":"page down"})",
       {"key 34 down", "key 34 up"},
       R"({"action":"send_keys","keys":"page down","message":"Tecla ou atalho enviado com sucesso."})"},
      {R"({"action":"send_keys","keys":"ctrl+"})",
       {"key 17 down", "key 17 up"},
       R"({"action":"send_keys","keys":"ctrl+","message":"Tecla ou atalho enviado com sucesso."})"},
      {R"({"action":"paste_text","text":"  olá 😀 "})",
       pasted("clipboard text   olá 😀 "),
       R"({"action":"paste_text","character_count":9,"message":"Texto colado com sucesso."})"},
  };
  for (const auto& c : cases) {
    FakeDesktopInput input;
    input.colour = {255, 0, 10};
    auto run = runInteractionBotSkill(checked(c.body), input);
    ASSERT_TRUE(run.has_value()) << c.body << ": " << run.error().error.text();
    EXPECT_EQ(input.calls, c.calls) << c.body;
    EXPECT_EQ(run->result.dump(), c.result) << c.body;
    EXPECT_EQ(run->message, run->result["message"]) << c.body;
  }
}

TEST(InteractionBotSkill, PastesAnExistingFileByItsCleanedPath) {
  TempDir dir;
  auto file = dir.path() / "nota.txt";
  ASSERT_TRUE(writeFileAtomic(file, "x").has_value());
  std::string written = dir.path().string() + "//./sub/../nota.txt";
  FakeDesktopInput input;
  auto run = runInteractionBotSkill(checked(R"({"action":"paste_file","path":" )" + written + R"( "})"), input);
  ASSERT_TRUE(run.has_value()) << run.error().error.text();
  const std::vector<std::string> calls = {"clipboard files " + file.string(), "key 17 down", "key 86 down",
                                          "key 86 up", "key 17 up"};
  EXPECT_EQ(input.calls, calls);
  EXPECT_EQ(run->result.dump(), R"({"action":"paste_file","path":")" + file.string() +
                                    R"(","message":"Arquivo colado com sucesso."})");
}

TEST(InteractionBotSkill, AFailedStepEndsTheRunWithItsTextAndTheDesktopsReason) {
  struct Case {
    std::string_view body;
    std::string failOn;
    std::string_view text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"action":"move_mouse","x":1,"y":2})", "move", "não foi possível posicionar o mouse: no display",
       {"move 1 2"}},
      {R"({"action":"click","x":1,"y":2})", "move", "não foi possível posicionar o mouse: no display", {"move 1 2"}},
      {R"({"action":"click","x":1,"y":2})", "button left up", "não foi possível clicar com o mouse: no display",
       {"move 1 2", "button left down", "button left up"}},
      {R"({"action":"get_pixel_color","x":1,"y":2})", "pixel", "não foi possível ler a cor do pixel: no display",
       {"pixel 1 2"}},
      {R"({"action":"paste_text","text":"a"})", "clipboard",
       "não foi possível copiar o texto para a área de transferência: no display", {"clipboard text a"}},
      // A key that fails to go down leaves no key held behind it.
      {R"({"action":"send_keys","keys":"ctrl+alt+del"})", "key 46 down", "não foi possível enviar a tecla: no display",
       {"key 17 down", "key 18 down", "key 46 down", "key 18 up", "key 17 up"}},
      {R"({"action":"send_keys","keys":"ctrl+alt+del"})", "key 46 up", "não foi possível enviar a tecla: no display",
       {"key 17 down", "key 18 down", "key 46 down", "key 46 up", "key 46 up", "key 18 up", "key 17 up"}},
      {R"({"action":"paste_text","text":"a"})", "key 86 down", "não foi possível enviar a tecla: no display",
       {"clipboard text a", "key 17 down", "key 86 down", "key 17 up"}},
      // Coordinates the desktop cannot take never reach it.
      {R"({"action":"move_mouse","x":2147483648,"y":0})", "",
       "não foi possível posicionar o mouse: coordenada fora do alcance da tela", {}},
      {R"({"action":"get_pixel_color","x":0,"y":-2147483649})", "",
       "não foi possível ler a cor do pixel: coordenada fora do alcance da tela", {}},
  };
  for (const auto& c : cases) {
    FakeDesktopInput input;
    input.failOn = c.failOn;
    auto run = runInteractionBotSkill(checked(c.body), input);
    ASSERT_FALSE(run.has_value()) << c.body;
    EXPECT_EQ(run.error().error.text(), c.text) << c.body;
    EXPECT_TRUE(run.error().result.is_null()) << c.body;
    EXPECT_EQ(input.calls, c.calls) << c.body << " failing on " << c.failOn;
  }
}

TEST(InteractionBotSkill, RunsTakeTurnsOnTheDesktop) {
  FakeDesktopInput input;
  input.delay = std::chrono::microseconds(200);
  auto ctrlS = checked(R"({"action":"send_keys","keys":"ctrl+s"})");
  auto enter = checked(R"({"action":"send_keys","keys":"enter"})");
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) (void)runInteractionBotSkill(enter, input);
  });
  for (int i = 0; i < 20; ++i) (void)runInteractionBotSkill(ctrlS, input);
  other.join();
  // Every combination stays whole: Ctrl never goes down around another run's Enter.
  const std::vector<std::string> whole = {"key 17 down", "key 83 down", "key 83 up", "key 17 up"};
  const std::vector<std::string> lone = {"key 13 down", "key 13 up"};
  size_t at = 0, combos = 0;
  while (at < input.calls.size()) {
    const auto& expected = input.calls[at] == "key 13 down" ? lone : whole;
    ASSERT_LE(at + expected.size(), input.calls.size());
    EXPECT_EQ(std::vector<std::string>(input.calls.begin() + at, input.calls.begin() + at + expected.size()),
              expected) << "at call " << at;
    at += expected.size();
    ++combos;
  }
  EXPECT_EQ(combos, 40u);
}

TEST(InteractionBotSkill, ARecordThatIsNoObjectIsKeptUnderResult) {
  EXPECT_EQ(finishInteractionBotResult(OrderedJson::array({1, 2}), "click").dump(),
            R"({"result":[1,2],"action":"click","message":"Clique executado com sucesso."})");
  EXPECT_EQ(finishInteractionBotResult(OrderedJson{{"output", "aviso"}}, "paste_text").dump(),
            R"({"output":"aviso","action":"paste_text","message":"Texto colado com sucesso."})");
}

}  // namespace
}  // namespace quorvel
