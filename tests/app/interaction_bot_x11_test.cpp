/*
 * Drives the interaction bot against a real X server and checks each effect from outside the bot:
 * in the lines a helper window prints, and in what xdotool and xclip report. The fixture brings up
 * the server, then the input, then the window, and waits until the window says it is ready. A
 * test's JSON body is parsed, decoded, normalized and run as a job, so one string tells at which
 * stage it ended. Window lines are consumed in order, so a test has to read those it does not care
 * about too. The last test uses no fixture and expects the same reason from each input call when
 * no display is set.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "skills/interaction_bot/interaction_bot_skill.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x11/xcb_desktop_input.h"

#include <xcb/xcb.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The test window of tests/helpers, its printed lines read as they come.
class TestWindow {
 public:
  // Starts the helper with its standard output on a pipe. If the pipe cannot be made, both members
  // stay -1 and line() gives "".
  TestWindow() {
    int fds[2];
    // Close-on-exec drops both original descriptors in the helper; the copy made by dup2 does not
    // inherit the flag. Descriptor 1 is then the helper's one write end, so its exit shows as end
    // of file here.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execl(QUORVEL_X_TEST_WINDOW, QUORVEL_X_TEST_WINDOW, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~TestWindow() {
    // The test for a positive pid matters after a failed fork: kill with -1 would signal every
    // process the user may signal. Waiting afterwards leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line, or "" when none comes in time.
  std::string line(std::chrono::milliseconds wait = 5s) {
    // The deadline is set once, so output arriving in pieces cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Looks in the buffer before polling, because one read may bring several lines. The rest
      // stays for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // A negative timeout would make poll wait forever, so the time left is checked first. With
      // out_ at -1 poll ignores the entry and simply runs out of time.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero is end of file: the helper has gone, and a last line without a newline is not
      // returned.
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Runs a shell command and returns its output without trailing newlines, much as $(...) does. The
// exit status is dropped, so a failing command shows up only as unexpected output.
std::string command(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Takes the keysym off every key of the display's map, as a layout without it would have.
void forgetKeysym(xcb_keysym_t keysym) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // The setup data belongs to the connection and is not freed here; the mapping reply is the
  // caller's to free.
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  const int per = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  // The keysyms lie in one flat array, `per` of them for each keycode. With 7 per keycode and a
  // lowest keycode of 8, index 15 is in row 2, so keycode 10. The whole row is blanked, not just
  // the matching entry.
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i) {
    if (syms[i] != keysym) continue;
    std::vector<xcb_keysym_t> none(static_cast<size_t>(per), 0);
    xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(setup->min_keycode + i / per),
                                static_cast<uint8_t>(per), none.data());
  }
  std::free(map);
  // Changing the mapping has no reply. Asking for one here sends what is buffered and waits until
  // the server has handled it, so the new map is in force before the caller presses keys.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Two lowercase digits per byte, as the helper prints pasted data. The loop variable is unsigned
// because a negative char would widen to ffffffc3 instead of c3.
std::string hex(std::string_view bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

class InteractionBotOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    x_.becomeTheDisplay();
    input_ = makeXcbDesktopInput({.clipboardOwnerExe = QUORVEL_EXE});
    window_ = std::make_unique<TestWindow>();
    // Events sent before the window is up could be lost. Reading this line also leaves the tests'
    // own lines as the next ones.
    ASSERT_EQ(window_->line(), "ready");
  }

  // The job's record, or its failure text prefixed with "error: ".
  std::string run(const OrderedJson& body) {
    // Goes through the same steps as a submitted request. "refused: " means decoding or
    // normalizing turned it down before any input was sent; "error: " means the job ran and
    // failed.
    auto object = LenientObject::parse(body.dump());
    if (!object) return "bad body";
    auto request = decodeInteractionBotRequest(*object);
    if (!request) return "refused: " + request.error().text();
    auto checked = request->normalize();
    if (!checked) return "refused: " + checked.error().text();
    auto done = runInteractionBotSkill(*checked, *input_);
    if (!done) return "error: " + done.error().error.text();
    return done->result.dump();
  }

  std::string pointer() { return command("xdotool getmouselocation | cut -d' ' -f1,2"); }

  // Declared first and so destroyed last: the window and the input go while their server still
  // runs.
  testing::Xvfb x_;
  std::unique_ptr<DesktopInput> input_;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(InteractionBotOnX, MoveMouseLandsWhereAsked) {
  struct Case {
    int64_t x, y;
    std::string where;
  };
  // The screen is 1280 by 1024: a point beyond it stops at its edge.
  for (const Case& c : {Case{321, 123, "x:321 y:123"}, Case{0, 0, "x:0 y:0"}, Case{-40, 5000, "x:0 y:1023"},
                        Case{99999, 7, "x:1279 y:7"}}) {
    // The record repeats the point asked for, not the one reached: -40, 5000 is reported as such
    // while the pointer stops at 0, 1023.
    EXPECT_EQ(run({{"action", "move_mouse"}, {"x", c.x}, {"y", c.y}}),
              R"({"action":"move_mouse","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) +
                  R"(,"message":"Mouse movido com sucesso."})");
    EXPECT_EQ(pointer(), c.where);
  }
}

TEST_F(InteractionBotOnX, ClicksReachTheWindowAtTheAskedPoint) {
  EXPECT_EQ(run({{"action", "click"}, {"x", 150}, {"y", 160}}),
            R"({"action":"click","x":150,"y":160,"button":"left","message":"Clique executado com sucesso."})");
  EXPECT_EQ(window_->line(), "button 1 150 160");
  // The button may be named in Portuguese and in any case shown here; the record gives "right",
  // which X numbers as button 3.
  EXPECT_EQ(run({{"action", "click"}, {"button", "Direito"}, {"x", 250}, {"y", 120}}),
            R"({"action":"click","x":250,"y":120,"button":"right","message":"Clique executado com sucesso."})");
  EXPECT_EQ(window_->line(), "button 3 250 120");
}

TEST_F(InteractionBotOnX, PixelColourIsReadWithoutMovingThePointer) {
  // Parks the pointer at a known place away from the pixels read, so that any movement would show
  // at the end.
  ASSERT_EQ(command("xdotool mousemove 7 9 && xdotool getmouselocation | cut -d' ' -f1,2"), "x:7 y:9");
  EXPECT_EQ(run({{"action", "get_pixel_color"}, {"x", 120}, {"y", 200}}),
            R"({"action":"get_pixel_color","x":120,"y":200,"red":255,"green":0,"blue":0,"hex":"#ff0000",)"
            R"("message":"Cor do pixel obtida com sucesso."})");
  EXPECT_EQ(run({{"action", "get_pixel_color"}, {"x", 299}, {"y", 100}}),
            R"({"action":"get_pixel_color","x":299,"y":100,"red":0,"green":0,"blue":255,"hex":"#0000ff",)"
            R"("message":"Cor do pixel obtida com sucesso."})");
  EXPECT_EQ(pointer(), "x:7 y:9");
  // Columns run from 0 to 1279, so 1280 is the first one outside. Unlike a mouse move, a read
  // there fails instead of stopping at the edge.
  EXPECT_EQ(run({{"action", "get_pixel_color"}, {"x", 1280}, {"y", 0}}),
            "error: não foi possível ler a cor do pixel: o ponto está fora da tela");
}

TEST_F(InteractionBotOnX, KeysReachTheFocusedWindowWithOnlyTheirOwnModifiers) {
  // Only the outer spaces are trimmed in the record; those around the plus sign stay.
  EXPECT_EQ(run({{"action", "send_keys"}, {"keys", " ctrl + a "}}),
            R"({"action":"send_keys","keys":"ctrl + a","message":"Tecla ou atalho enviado com sucesso."})");
  // Control_L, then "a" with Control (4) held and no Shift (1).
  EXPECT_EQ(window_->line(), "key 0 0xffe3");
  EXPECT_EQ(window_->line(), "key 4 0x61");
  // F24 on no key: a spare keycode carries it for the moment.
  forgetKeysym(0xffd5);
  struct Case {
    std::string keys, line;
  };
  for (const Case& c : {Case{"page down", "key 0 0xff56"}, Case{"Enter", "key 0 0xff0d"},
                        Case{"F24", "key 0 0xffd5"}, Case{"shift+f24", "key 1 0xffd5"}}) {
    // The first 22 characters are exactly the start of a success record, while a failure would
    // begin with "error: " or "refused: ".
    EXPECT_EQ(run({{"action", "send_keys"}, {"keys", c.keys}}).substr(0, 22), R"({"action":"send_keys",)") << c.keys;
    std::string seen = window_->line();
    if (c.keys.starts_with("shift")) seen = window_->line();  // Shift_L first
    EXPECT_EQ(seen, c.line) << c.keys;
  }
}

TEST_F(InteractionBotOnX, PastedTextReachesTheWindowAndStaysOnTheClipboard) {
  const std::string text = "olá 😀";
  // The count is in UTF-16 units: four for "olá " and two for the emoji, which makes 6, against 5
  // code points and 9 bytes in UTF-8.
  EXPECT_EQ(run({{"action", "paste_text"}, {"text", text}}),
            R"({"action":"paste_text","character_count":6,"message":"Texto colado com sucesso."})");
  EXPECT_EQ(window_->line(), "key 0 0xffe3");
  EXPECT_EQ(window_->line(), "key 4 0x76");
  // Only the first 20 characters are compared, which leaves the rest of the offered list open. The
  // file test below compares its whole list.
  EXPECT_EQ(window_->line().substr(0, 20), "targets TARGETS TIME");
  EXPECT_EQ(window_->line(), "paste UTF8_STRING " + hex(text));
  // The job is over; the owner still answers.
  EXPECT_EQ(command("timeout 5 xclip -o -selection clipboard"), text);
}

TEST_F(InteractionBotOnX, PastedFileIsOfferedAsItsURI) {
  TempDir dir;
  auto file = dir.path() / "nota 1.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The doubled slash and the "." in the path must be gone from the record, which shows the path
  // normalized.
  auto done = run({{"action", "paste_file"}, {"path", dir.path().string() + "//./nota 1.txt"}});
  EXPECT_EQ(done, R"({"action":"paste_file","path":")" + file.string() +
                      R"(","message":"Arquivo colado com sucesso."})");
  // The space is escaped only in the URI; the record keeps the plain path.
  const std::string uri = "file://" + dir.path().string() + "/nota%201.txt";
  EXPECT_EQ(window_->line(), "key 0 0xffe3");
  EXPECT_EQ(window_->line(), "key 4 0x76");
  EXPECT_EQ(window_->line(), "targets TARGETS TIMESTAMP text/uri-list x-special/gnome-copied-files");
  // A URI list ends its line with CR LF. The other format puts "copy" on a line before the URI;
  // command() strips trailing newlines, so that check says nothing about a final one.
  EXPECT_EQ(window_->line(), "paste text/uri-list " + hex(uri + "\r\n"));
  EXPECT_EQ(command("timeout 5 xclip -o -selection clipboard -t x-special/gnome-copied-files"), "copy\n" + uri);
  // Text taken by another program ends the owner's offer.
  ASSERT_EQ(std::system("printf novo | timeout 5 xclip -i -selection clipboard"), 0);
  EXPECT_EQ(command("timeout 5 xclip -o -selection clipboard"), "novo");
}

TEST(InteractionBotWithoutDisplay, EveryActionFailsAtOnce) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  // Creating the input succeeds without a display; the failure comes from each call instead.
  auto input = makeXcbDesktopInput();
  const std::string reason = "nenhuma tela X disponível: DISPLAY não está definido";
  EXPECT_EQ(input->movePointer(1, 2).error().text(), reason);
  EXPECT_EQ(input->pressButton(PointerButton::Left, true).error().text(), reason);
  EXPECT_EQ(input->pressKey(65, true).error().text(), reason);
  EXPECT_EQ(input->pixel(1, 2).error().text(), reason);
  EXPECT_EQ(input->setClipboardText("a").error().text(), reason);
  EXPECT_EQ(input->setClipboardFiles({"/tmp"}).error().text(), reason);
  auto object = LenientObject::parse(R"({"action":"move_mouse","x":1,"y":2})");
  ASSERT_TRUE(object);
  auto request = decodeInteractionBotRequest(*object)->normalize();
  ASSERT_TRUE(request);
  auto done = runInteractionBotSkill(*request, *input);
  ASSERT_FALSE(done);
  // The skill puts its own description of the step in front of the input's reason.
  EXPECT_EQ(done.error().error.text(), "não foi possível posicionar o mouse: " + reason);
}

}  // namespace
}  // namespace quorvel
