/*
 * Follows an access password from the free text of a note to its stored form: it is extracted,
 * hashed with bcrypt, and written as a PHP literal that can be read back. The last test runs the
 * php command itself, so the hash is judged by the program that will verify it.
 */
#include "dataserver/access_password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dataserver/managed_files.h"

namespace quorvel {
namespace {

TEST(AccessPassword, ReadFromTheLowestQualifyingLine) {
  // An unquoted value ends at white space and sheds the punctuation around it, so "(abc123).,"
  // gives abc123. A quoted value may hold spaces and runs to its closing quote, or to the end when
  // there is none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Nada de senha aqui.", ""},
      {"Senha de acesso: abc123", "abc123"},
      {"senha de acesso = (abc123).,", "abc123"},
      {"SENHA FIXA: \"com espaco dentro\" resto", "com espaco dentro"},
      {"senha fixa: 'aberta sem fim", "aberta sem fim"},
      {"senha fixa: `crase` x", "crase"},
      {"Senha de acesso: primeira\nsenha de acesso: segunda", "segunda"},
      // No ":" or "=" behind the phrase: the line above answers.
      {"senha fixa: \"de cima\"\nusar senha fixa sem valor", "de cima"},
      // Phrase order wins over place in the line; the value follows its own phrase.
      {"senha fixa: fixa1 e senha de acesso: acesso1", "acesso1"},
      {"senha de banco de dados = bd1 senha de acesso: x", "bd1"},
      {"senha do banco de dados: bd2", "bd2"},
      {"senha de acesso:   \r\nsenha fixa: ok\r\n", "ok"},
      {"senha de acesso:", ""},
      {"Senha De Acesso: MaIuScUlA", "MaIuScUlA"},
  };
  for (auto [note, want] : cases) EXPECT_EQ(extractDataServerAccessPasswordFromContent(note), want) << note;
}

TEST(AccessPassword, TheNewestNoteWins) {
  // The last note names no password, so the one before it answers.
  std::vector<Requirement> notes = {{1, "loja", "senha de acesso: velha", "", ""},
                                    {2, "loja", "senha de acesso: nova", "", ""},
                                    {3, "loja", "sem senha nenhuma", "", ""}};
  EXPECT_EQ(extractDataServerAccessPassword(notes), "nova");
  EXPECT_EQ(extractDataServerAccessPassword({}), "");
}

TEST(AccessPassword, PHPLiteralsEscapeQuotesAndBackslashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "''"}, {"abc", "'abc'"}, {"a'b", R"('a\'b')"}, {R"(a\b)", R"('a\\b')"}, {R"(\')", R"('\\\'')"}};
  for (auto [in, want] : cases) EXPECT_EQ(phpSingleQuotedLiteral(in), want) << in;
  // Each text is written as a literal and read back from the PHP line, so escaping and unescaping
  // must undo each other.
  for (std::string_view text : {"", "a'b", R"(x\'y\\)", "$2y$10$abc"})
    EXPECT_EQ(storedAccessPasswordOf("const QUORVEL_ACCESS_PASSWORD = " + phpSingleQuotedLiteral(text) + ";"), text);
}

// PHP's own password_verify accepts the hash the program makes.
TEST(AccessPassword, HashIsBcryptThatPHPVerifies) {
  auto hash = hashAccessPassword("s3gr3d'o");
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_TRUE(hash->starts_with("$2y$10$"));
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(accessPasswordMatches("s3gr3d'o", *hash));
  EXPECT_FALSE(accessPasswordMatches("s3gr3d'", *hash));
  // An empty stored hash matches no password.
  EXPECT_FALSE(accessPasswordMatches("s3gr3d'o", ""));
  EXPECT_NE(*hashAccessPassword("s3gr3d'o"), *hash) << "a fresh salt each time";

  for (auto [tried, want] : {std::pair{"s3gr3d'o", "1"}, std::pair{"outra", "0"}}) {
    std::string cmd = "php -r 'echo password_verify(base64_decode($argv[1]), $argv[2]) ? 1 : 0;' ";
    // The password holds a single quote, which would end the shell's quoting, so it travels as
    // base64. The hash is put in single quotes because the shell would expand its dollar signs.
    std::string b64 = tried == std::string("outra") ? "b3V0cmE=" : "czNncjNkJ28=";
    cmd += b64 + " '" + *hash + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char out[8] = {};
    EXPECT_TRUE(std::fgets(out, sizeof out, p)) << tried;
    ::pclose(p);
    EXPECT_EQ(std::string(out), want) << tried;
  }
}

}  // namespace
}  // namespace quorvel
