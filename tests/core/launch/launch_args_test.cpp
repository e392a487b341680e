/*
 * Checks how command-line arguments become a launch mode with its application id, address and
 * suffix, and how encoded option values are written and read back. A table drives parseLaunchArgs
 * and builds its encoded arguments with encodeLaunchValue, so the codec tests pin literal encoded
 * texts as well, which a round trip alone would not catch. Suffix handling and the lookup of the
 * running program are tested on their own. The tests share no state.
 */
#include "core/launch/launch_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  LaunchArgs want;
};

std::string enc(std::string_view s) { return encodeLaunchValue(s); }

TEST(ParseLaunchArgs, Table) {
  const std::string url = "https://example.com/a?b=c&d=e#f";
  // A later mode option that is accepted replaces the earlier one and clears what it set:
  // --open-app x followed by a valid --open-ai gives AI with the address and an empty appID. The
  // suffix is separate and survives mode changes, as the row with /sub shows. Option names are
  // matched in exact case, so --OPEN-APP is ignored, and a missing required value leaves Manage.
  const ParseCase cases[] = {
      {{}, {LaunchMode::Manage, "", "", ""}},
      {{"foo", "--bar", "--OPEN-APP", "x"}, {LaunchMode::Manage, "", "", ""}},
      {{"--open-app", ""}, {LaunchMode::App, "app", "", ""}},
      {{"--open-app="}, {LaunchMode::App, "app", "", ""}},
      {{"--open-app", "Meu App"}, {LaunchMode::App, "meu-app", "", ""}},
      {{"  --open-app=Ação Rápida "}, {LaunchMode::App, "acao-rapida", "", ""}},
      {{"--open-app"}, {LaunchMode::Manage, "", "", ""}},
      {{"--open-app", "x", "--open-ai", enc(url)}, {LaunchMode::AI, "", url, ""}},
      {{"--open-ai", enc(url), "--open-app", "x"}, {LaunchMode::App, "x", "", ""}},
      {{"--open-ai=" + enc(url)}, {LaunchMode::AI, "", url, ""}},
      // A bad value changes nothing but is still consumed as the value.
      {{"--open-app", "x", "--open-ai", "aGk="}, {LaunchMode::App, "x", "", ""}},
      {{"--open-remote-app", "bad!", "--open-app"}, {LaunchMode::Manage, "", "", ""}},
      {{"--open-remote-app", enc(" https://r.example/x ")}, {LaunchMode::RemoteApp, "", "https://r.example/x", ""}},
      {{"--open-remote-app=" + enc(url), "--open-remote-app=%%"}, {LaunchMode::RemoteApp, "", url, ""}},
      {{"--open-internal-browser"}, {LaunchMode::InternalBrowser, "", "", ""}},
      {{"--open-app", "x", "--open-internal-browser"}, {LaunchMode::InternalBrowser, "", "", ""}},
      {{"--open-internal-browser", enc(url)}, {LaunchMode::InternalBrowser, "", url, ""}},
      {{"--open-internal-browser="}, {LaunchMode::InternalBrowser, "", "", ""}},
      {{"--open-internal-browser=!!"}, {LaunchMode::InternalBrowser, "", "", ""}},
      {{"--open-internal-browser=" + enc(url)}, {LaunchMode::InternalBrowser, "", url, ""}},
      // The optional value is taken only when it decodes, even if it looks like an option.
      {{"--open-internal-browser", "--open-app"},
       {LaunchMode::InternalBrowser, "", *decodeLaunchValue("--open-app"), ""}},
      {{"--open-internal-browser", "--open-app=x"}, {LaunchMode::App, "x", "", ""}},
      {{"--app-url-suffix", enc("page=2")}, {LaunchMode::Manage, "", "", "#page=2"}},
      {{"--app-url-suffix=" + enc("?x=1")}, {LaunchMode::Manage, "", "", "?x=1"}},
      {{"--app-url-suffix", enc("p"), "--app-url-suffix", "bad="}, {LaunchMode::Manage, "", "", "#p"}},
      {{"--app-url-suffix", enc("/sub"), "--open-app", "a", "--open-ai", enc(url)}, {LaunchMode::AI, "", url, "/sub"}},
      {{"--app-url-suffix"}, {LaunchMode::Manage, "", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = parseLaunchArgs(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(got.mode, c.want.mode) << shown;
    EXPECT_EQ(got.appID, c.want.appID) << shown;
    EXPECT_EQ(got.url, c.want.url) << shown;
    EXPECT_EQ(got.urlSuffix, c.want.urlSuffix) << shown;
  }
}

TEST(LaunchValueCodec, EncodesUnpaddedBase64URL) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},       {"f", "Zg"},     {"fo", "Zm8"}, {"foo", "Zm9v"},
      {"  foo\t", "Zm9v"}, {"???", "Pz8_"}, {">>>", "Pj4-"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(encodeLaunchValue(in), want) << in;
}

TEST(LaunchValueCodec, RoundTrips) {
  // Lengths one, two and three cover each remainder of the three-byte Base64 group. None of the
  // texts has outer blanks, because encoding trims them and they would not come back.
  for (std::string_view text : {"https://example.com/a?b=c&d=e#f", "ção ünïcode", "?x=1", "a", "ab", "abc",
                                "C:\\dados\\app\\index.html"}) {
    auto back = decodeLaunchValue(encodeLaunchValue(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, text);
  }
}

TEST(LaunchValueCodec, DecodeRefusesBadValues) {
  // A lone Z carries six bits, less than one byte, so it cannot decode; = is refused even where
  // standard padding would put it.
  for (std::string_view bad : {"", "   ", "Zm9v=", "Zg==", "Zm9v!", "Z", "Zm 9v", "Pz8/", "Pz8+",
                               "ICA" /* two blanks: empty once trimmed */}) {
    EXPECT_FALSE(decodeLaunchValue(bad)) << bad;
  }
  EXPECT_EQ(decodeLaunchValue(" Zm9v "), "foo");
  EXPECT_EQ(decodeLaunchValue("IGZvbyA"), "foo");  // " foo " decoded and trimmed
}

TEST(LaunchURLSuffix, NormalisesAndAppends) {
  const std::pair<std::string_view, std::string_view> norm[] = {
      {"", ""}, {"   ", ""}, {"page=2", "#page=2"}, {" #a ", "#a"}, {"?x=1", "?x=1"}, {"/sub", "/sub"},
  };
  for (auto [in, want] : norm) EXPECT_EQ(normalizeAppLaunchURLSuffix(in), want) << in;

  // The address is trimmed and then joined as plain text, so a trailing slash followed by /x keeps
  // both slashes. An empty address stays empty whatever the suffix, and p=2 gets its # before
  // joining.
  struct {
    std::string_view url, suffix, want;
  } const appends[] = {
      {"  http://a/  ", "/x", "http://a//x"},
      {"", "#x", ""},
      {"  ", "#x", ""},
      {"http://a", "", "http://a"},
      {"http://a", "p=2", "http://a#p=2"},
  };
  for (auto c : appends) EXPECT_EQ(appendLaunchURLSuffix(c.url, c.suffix), c.want) << c.url << c.suffix;
}

TEST(CurrentExecutablePath, IsTheRunningTestBinary) {
  auto exe = currentExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "quorvel_core_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace quorvel
