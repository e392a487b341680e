/*
 * Tests pointer, key, pixel and clipboard calls on X, mostly where they must fail cleanly: a
 * server that stops answering, a key X does not have, a Wayland session, a clipboard owner that
 * never takes over. Tests that need a display start their own Xvfb and point DISPLAY at it, which
 * keeps them off the user's desktop. The clipboard is covered from a full transfer read back by
 * another program down to the encoding of the offers.
 */
#include "x11/xcb_desktop_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x11/xcb_clipboard_owner.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A display of its own, reached as $DISPLAY.
class XcbDesktopInputOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    // The display's name is known only once Xvfb runs, hence the optional that is filled here.
    display_.emplace("DISPLAY", x_.display());
  }
  testing::Xvfb x_;
  // This server as the display, with no Wayland session to prefer; all put back after.
  std::optional<ScopedEnv> display_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
};

TEST_F(XcbDesktopInputOnX, AServerThatStopsAnsweringEndsTheCallAtItsLimit) {
  auto input = makeXcbDesktopInput({.callLimit = 1s});
  // A first call that succeeds shows the server was reachable, so the later failure comes from the
  // stop.
  ASSERT_TRUE(input->movePointer(10, 10));
  // SIGSTOP freezes the server but leaves its socket open, so the client meets silence and not a
  // closed connection.
  ASSERT_EQ(::kill(x_.pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  auto moved = input->movePointer(20, 20);
  auto between = std::chrono::steady_clock::now();
  auto colour = input->pixel(1, 1);
  auto end = std::chrono::steady_clock::now();
  ::kill(x_.pid(), SIGCONT);
  // Checked only after SIGCONT, because a failing ASSERT returns at once and would leave the
  // server frozen.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(moved.error().text(), "o servidor X não respondeu a tempo");
  // The next call does not wait a whole limit again for the same silent server.
  ASSERT_FALSE(colour);
  EXPECT_EQ(colour.error().kind(), ErrorKind::Timeout);
  EXPECT_GE(between - start, 1s);
  EXPECT_LT(end - between, 1s);  // the second call does not wait a limit of its own
  // Once the server answers again, so does the next call.
  EXPECT_TRUE(input->movePointer(30, 30));
}

TEST_F(XcbDesktopInputOnX, ALargeTextStaysWholeOnTheClipboard) {
  auto input = makeXcbDesktopInput({.clipboardOwnerExe = QUORVEL_EXE});
  // The largest body a page may send, nearly all of it text.
  std::string text(1000000, 'a');
  // A distinct ending makes a cut-off text recognisable; the whole is 1000003 bytes.
  text += "fim";
  ASSERT_TRUE(input->setClipboardText(text));
  // The time limit on xclip keeps an owner that never delivers from hanging the test.
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen("timeout 5 xclip -o -selection clipboard", "r"), ::pclose);
  std::string read;
  char buf[65536];
  for (size_t n; out && (n = std::fread(buf, 1, sizeof buf, out.get())) > 0;) read.append(buf, n);
  EXPECT_EQ(read.size(), text.size());
  // A plain comparison, so that a failure does not print both texts in full.
  EXPECT_TRUE(read == text);
}

TEST(XcbDesktopInput, KeysWithoutAnXEquivalentAreRefusedBeforeAnyConnection) {
  // With no display, a connection attempt would fail with an error of its own; getting the key's
  // message, 0xE5 being 229, shows that the key is checked first.
  ScopedEnv display("DISPLAY", std::nullopt);
  auto input = makeXcbDesktopInput();
  auto s = input->pressKey(0xE5, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "a tecla 229 não existe no X");
}

TEST(XcbDesktopInput, AWaylandSessionIsRefusedForEveryCall) {
  // A display of its own: a refusal that let a call through would reach it, not the user's.
  testing::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  ScopedEnv display("DISPLAY", x.display());
  for (auto [name, value] : {std::pair{"WAYLAND_DISPLAY", "wayland-0"}, std::pair{"XDG_SESSION_TYPE", "wayland"}}) {
    const std::string_view set = name;
    // Each round sets exactly one of the two variables and unsets the other, so either alone must
    // be enough for the refusal.
    ScopedEnv wayland("WAYLAND_DISPLAY", set == "WAYLAND_DISPLAY" ? std::optional<std::string>(value) : std::nullopt);
    ScopedEnv session("XDG_SESSION_TYPE", set == "XDG_SESSION_TYPE" ? std::optional<std::string>(value) : std::nullopt);
    auto input = makeXcbDesktopInput();
    const std::string refused = "o bot de interação não funciona numa sessão Wayland";
    EXPECT_EQ(input->movePointer(1, 1).error().text(), refused) << name;
    EXPECT_EQ(input->pixel(1, 1).error().text(), refused) << name;
    EXPECT_EQ(input->setClipboardText("a").error().text(), refused) << name;
  }
}

TEST(ClipboardOwner, AnOwnerThatNeverHoldsTheSelectionIsAFailureNotAHang) {
  TempDir dir;
  const auto silent = dir.path() / "silent";
  // exec turns the shell into the sleep itself, so ending that one process leaves no child behind.
  ASSERT_TRUE(writeFile(silent, "#!/bin/sh\nexec sleep 30\n"));
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path exe;
    std::string text;
  };
  // The first program exits at once and is reported as ended. The second stays alive without
  // taking the selection, so only the deadline of 500 ms ends the wait.
  for (const Case& c : {Case{"/bin/false", "o dono da área de transferência terminou"},
                        Case{silent, "o dono da área de transferência não respondeu a tempo"}}) {
    auto start = std::chrono::steady_clock::now();
    auto s = startClipboardOwner(systemProcessLauncher(), c.exe, {{"UTF8_STRING", "a"}}, start + 500ms);
    ASSERT_FALSE(s) << c.exe;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(ClipboardOffers, RoundTripAnyBytesAndRefuseBrokenForms) {
  // The first text contains a line that looks like a length, so it survives only if the reader
  // goes by the stated length and not by line breaks.
  const std::vector<ClipboardOffer> offers = {
      {"UTF8_STRING", "olá\n2\nfim"}, {"text/uri-list", "file:///a\r\n"}, {"TEXT", ""}};
  auto back = decodeClipboardOffers(encodeClipboardOffers(offers));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, offers);
  // In order: no input, no length, 5 bytes promised but 3 present, an empty type, a negative
  // length, and a length with a stray letter.
  for (std::string_view broken : {"", "UTF8_STRING\n", "UTF8_STRING\n5\nabc", "\n1\na", "A\n-1\n", "A\n1x\na"}) {
    auto refused = decodeClipboardOffers(broken);
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error().text(), "conteúdo da área de transferência malformado");
  }
}

}  // namespace
}  // namespace quorvel
