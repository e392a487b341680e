/*
 * Holds the rules for app ids as tables of input and wanted output. normalizeIdentifier repairs
 * free text into an id, suggestIdentifier does so within 64 characters, while validateAppID and
 * validateNewAppID refuse what does not fit. One test passes normalised output to the validator,
 * so a change to either side has to keep the two in step.
 */
#include "base/identifier.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(NormalizeIdentifier, FoldsAccentsAndSeparators) {
  // A run of separators becomes one dash and dashes at the ends go, so "a . b" gives "a-b". Other
  // signs vanish without leaving a dash: "a!b" gives "ab". When nothing is left, the id is "app".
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
      {"a--b", "a-b"},
      {"9-lives-2", "9-lives-2"},
      {"z", "z"},
      {"MEU_APP", "meu-app"},
      {"a . b", "a-b"},
      {"-x-", "x"},
      {"x-", "x"},
      {"a-!-b", "a-b"},
      {"a!b", "ab"},
      {"ÉLAN\xC2\xA0Ñu", "elan-nu"},
      {"a\xFF" "b", "ab"},
      // Overlong and surrogate encodings are invalid bytes, not letters or separators.
      {"a\xC1\xA1" "b", "ab"},
      {"a\xC0\xAE" "b", "ab"},
      {"x\xED\xA0\x80y", "xy"},
      {"\xE0\x80\xAD" "z", "z"},
      {"\xC3", "app"},
      // Full lower-casing: letters outside Latin-1 whose lower case is ASCII.
      {"\xC4\xB0STANBUL", "istanbul"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"\tMeu\u2003App\u3000", "meu-app"},
      {"Ünïcôdé Çà", "unicode-ca"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeIdentifier(in), want) << in;
}

TEST(ValidateAppID, AcceptsOnlyThePattern) {
  // The pattern is wider than the normal form: "a--b" passes here, although normalizeIdentifier
  // folds it to "a-b".
  for (auto good : {"a", "9-lives", "a--b"}) EXPECT_TRUE(validateAppID(good)) << good;
  for (auto bad : {"-a", "A", "a_b", ""}) {
    auto r = validateAppID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "identificador inválido");
  }
}

TEST(SuggestIdentifier, CutsLongIdsWithoutATrailingDash) {
  // In the fourth row the normalised id has 65 characters; cut to 64 it would end in the dash, so
  // 63 remain.
  const std::pair<std::string, std::string> cases[] = {
      {"Meu App", "meu-app"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(200, 'x'), std::string(64, 'x')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},  // the cut falls on the separator
      {std::string(63, 'a') + "---bcd", std::string(63, 'a')},
      {"", "app"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(suggestIdentifier(in), want) << in;
}

TEST(ValidateNewAppID, RefusesIdsPastTheBound) {
  EXPECT_TRUE(validateNewAppID(std::string(64, 'a')));
  EXPECT_EQ(validateNewAppID(std::string(65, 'a')).error().text(), "identificador muito longo: use no máximo 64 caracteres");
  EXPECT_EQ(validateNewAppID("A").error().text(), "identificador inválido");
}

TEST(NormalizeIdentifier, OutputAlwaysPassesValidation) {
  for (std::string_view in : {"", " ", "-", "_a_", "\xFF\xFE", "Ω", "9", "a--b", "--", "ação"})
    EXPECT_TRUE(validateAppID(normalizeIdentifier(in))) << in;
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  // The literal is split after \xFF because a hex escape would swallow the "a" as one more digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"}, {"\xC2\xA0x\xE3\x80\x80", "x"}, {"\t\r\n", ""}, {"\xFF" "a", "\xFF" "a"}, {"é ", "é"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace quorvel
