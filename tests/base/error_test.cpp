#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<int> parsePort(std::string_view text) {
  if (text.empty()) return fail("porta vazia");
  return 49219;
}

TEST(Error, WrapKeepsTheCauseChain) {
  Error inner("database is locked");
  auto outer = inner.wrap("falha ao abrir banco de dados").wrap("database init");
  EXPECT_EQ(outer.text(), "database init: falha ao abrir banco de dados: database is locked");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "falha ao abrir banco de dados: database is locked");
  EXPECT_EQ(outer.root().text(), "database is locked");
  EXPECT_TRUE(outer.has("database is locked"));
  EXPECT_FALSE(outer.has("locked"));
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
  const Error outer = Error::withCause("não encontrado", Error("x", ErrorKind::Timeout));
  EXPECT_EQ(Error("fechado", ErrorKind::Closed).wrap("a").kind(), ErrorKind::Closed);
  EXPECT_EQ(outer.kind(), ErrorKind::Timeout);
  EXPECT_EQ(fail("y", ErrorKind::NotFound).error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace quorvel
