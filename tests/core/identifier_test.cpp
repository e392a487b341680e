/*
 * Checks how free text is folded into an identifier and which identifiers are valid.
 */
#include "core/identifier.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(NormalizeIdentifier, FoldsAccentsAndSeparators) {
  // Runs of separators become one hyphen, other signs vanish and outer hyphens go, so "a-!-b"
  // gives "a-b". If nothing is left, the result is "app".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Controle de Estoque 2.0 ", "controle-de-estoque-2-0"},
      {"Ação_Rápida", "acao-rapida"},
      {"___", "app"},
      {"Straße", "strae"},
      {"", "app"},
      {"---", "app"},
      {"!!!", "app"},
      {"  ", "app"},
      {"Meu App", "meu-app"},
      {"meu-app", "meu-app"},
      {"MEU_APP", "meu-app"},
      {"a . b", "a-b"},
      {"-x-", "x"},
      {"x-", "x"},
      {"a-!-b", "a-b"},
      {"a!b", "ab"},
      {"ÉLAN\xC2\xA0Ñu", "elan-nu"},
      {"a\xFF" "b", "ab"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeIdentifier(in), want) << in;
}

TEST(ValidateAppID, AcceptsOnlyThePattern) {
  // Doubled hyphens are valid here, although folding would not produce them.
  for (auto good : {"a", "9-lives", "a--b"}) EXPECT_TRUE(validateAppID(good)) << good;
  for (auto bad : {"-a", "A", "a_b", ""}) {
    auto r = validateAppID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "identificador inválido");
  }
}

}  // namespace
}  // namespace quorvel
