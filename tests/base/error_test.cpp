/*
 * Checks the error type as a chain: wrapping puts a new message in front of an existing error,
 * which stays reachable as the cause. Text, root and kind are then read through that chain, and
 * Result and Status carry such errors out of functions. System error numbers enter the same scheme
 * by being mapped to a kind.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

// Only emptiness matters here: "x" succeeds with 49219 just as a number would, which gives the
// tests one success and one failure path.
Result<int> parsePort(std::string_view text) {
  if (text.empty()) return fail("porta vazia");
  return 49219;
}

TEST(Error, WrapKeepsTheCauseChain) {
  Error inner("database is locked");
  auto outer = inner.wrap("falha ao abrir banco de dados").wrap("database init");
  EXPECT_EQ(outer.text(), "database init: falha ao abrir banco de dados: database is locked");
  ASSERT_NE(outer.cause(), nullptr);
  // cause() drops just the outermost message, while root() walks to the innermost error.
  EXPECT_EQ(outer.cause()->text(), "falha ao abrir banco de dados: database is locked");
  EXPECT_EQ(outer.root().text(), "database is locked");
  // Wrapping must leave the original untouched: it gains no cause and remains its own root,
  // compared by address.
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(&inner.root(), &inner);
}

TEST(Error, ResultsCarryValuesOrErrors) {
  auto good = parsePort("x");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 49219);
  auto bad = parsePort("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "porta vazia");
  Status s = ok();
  EXPECT_TRUE(s);
  Status f = fail(Error("x").wrap("y"));
  EXPECT_EQ(f.error().text(), "y: x");
  EXPECT_EQ(f.error().cause()->text(), "x");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(Error, KindIsTheNearestOneAlongTheCauses) {
  const Error timeout("i/o timeout", ErrorKind::Timeout);
  EXPECT_EQ(timeout.kind(), ErrorKind::Timeout);
  EXPECT_EQ(timeout.wrap("falha ao ler").kind(), ErrorKind::Timeout);
  EXPECT_EQ(Error::withCause("o servidor não respondeu", timeout).kind(), ErrorKind::Timeout);
  EXPECT_EQ(Error("outra").kind(), ErrorKind::Other);
  // No kind is given for the outer error, so the lookup moves on to its cause and finds Timeout.
  const Error outer = Error::withCause("não encontrado", Error("x", ErrorKind::Timeout));
  EXPECT_EQ(Error("fechado", ErrorKind::Closed).wrap("a").kind(), ErrorKind::Closed);
  EXPECT_EQ(outer.kind(), ErrorKind::Timeout);
  EXPECT_EQ(fail("y", ErrorKind::NotFound).error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(Error, SystemErrorsTakeTheirKindFromTheNumber) {
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::NotFound}, {ENOTDIR, ErrorKind::NotFound},  {EADDRINUSE, ErrorKind::InUse},
      {EBUSY, ErrorKind::InUse},     {EACCES, ErrorKind::Denied},     {EPERM, ErrorKind::Denied},
      {ETIMEDOUT, ErrorKind::Timeout}, {ECONNREFUSED, ErrorKind::Refused}, {EEXIST, ErrorKind::Other},
      {ENOBUFS, ErrorKind::Other},   {0, ErrorKind::Other},
  };
  // Numbers without a specific kind, such as EEXIST and 0, must give Other.
  for (auto [code, kind] : cases) {
    EXPECT_EQ(errnoKind(code), kind) << code;
    const Error e = systemError(code);
    EXPECT_EQ(e.text(), std::strerror(code));
    EXPECT_EQ(e.wrap("bind").kind(), kind) << code;
  }
}

}  // namespace
}  // namespace quorvel
