/*
 * Checks the small helpers for hex, UTF-8, secret comparison, random text and file descriptors.
 * The text helpers are run against fixed pairs of input and expected output. The descriptor test
 * instead moves one block of bytes from a writer thread to a reader thread over a pipe, while the
 * main thread keeps interrupting both.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "base/hex.h"
#include "base/random_text.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

TEST(Hex, LowerForTextsUpperForEscapes) {
  // The length is given because the text begins with a zero byte, where a view built from the bare
  // literal would end.
  EXPECT_EQ(hexText(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexText(""), "");
  std::string escaped;
  for (unsigned char b : {0x00, 0x2f, 0xc3, 0xff}) appendUpperHex(escaped, b);
  EXPECT_EQ(escaped, "002FC3FF");
}

TEST(Utf8, EachLengthAtItsEdges) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'A', "A"},           {0x7F, "\x7F"},          {0x80, "\xC2\x80"},         {U'ç', "\xC3\xA7"},
      {0x7FF, "\xDF\xBF"},   {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},   {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (auto [cp, want] : cases) {
    // Starting from "x" shows that the character is appended and what was there stays.
    std::string out = "x";
    appendUtf8(out, cp);
    EXPECT_EQ(out, "x" + std::string(want)) << static_cast<unsigned>(cp);
  }
}

TEST(SameSecretText, OnlyTheWholeNonEmptySecretMatches) {
  struct Case {
    std::string_view given, want;
    bool same;
  };
  const Case cases[] = {
      {"abc123", "abc123", true}, {"abc124", "abc123", false}, {"abc12", "abc123", false},
      {"abc1234", "abc123", false}, {"", "", false},           {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSecretText(c.given, c.want), c.same) << c.given << " / " << c.want;
  auto a = randomHex(16), b = randomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// Empty, but it must be installed: by default SIGUSR1 would end the process.
void onSignal(int) {}

// A writer held up on a full pipe and hit by signals still writes every
// byte, and the reader reads them all: neither stops at EINTR or a short count.
TEST(Descriptor, WholeWritesAndReadsGoOnThroughSignals) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: a blocked call returns EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // 8 MiB is far more than a pipe holds by default, so the writer has to block until the reader
  // catches up.
  std::string bytes(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);

  std::atomic<bool> written{false};
  int writeResult = -1;
  std::thread writer([&] {
    // The close has to follow the last byte, as the reader sees the end of its input only once the
    // write end is shut.
    writeResult = writeAll(out.get(), bytes);
    (void)::close(out.release());
    written = true;
  });
  std::string read;
  int readResult = -1;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    readResult = readAll(in.get(), read);
    finished = true;
  });
  const pthread_t readerThread = reader.native_handle();
  const pthread_t writerThread = writer.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (!written) ::pthread_kill(writerThread, SIGUSR1);
    ::pthread_kill(readerThread, SIGUSR1);
  }
  // Joining comes before the plain int results are read and before the old signal action returns.
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(writeResult, 0);
  EXPECT_EQ(readResult, 0);
  EXPECT_TRUE(read == bytes) << read.size();
}

}  // namespace
}  // namespace quorvel
