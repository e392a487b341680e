/*
 * Finds a password written in an app's requirement notes, and makes and checks bcrypt hashes of
 * passwords. The search runs from the last note to the first and, inside a note, from the bottom
 * line up, stopping at the first non-empty value. An empty string means that nothing was found; an
 * error comes only from reading the notes. Hashing and checking go through libcrypt, each call
 * with its own scratch data.
 */
#include "dataserver/access_password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {

namespace {

// Enough to make a guess cost real time, short enough for a save to feel instant.
constexpr unsigned long kBcryptCost = 10;

// Compared with a lower-cased line, so entries must stay in lower-case ASCII. Their order decides
// when one line holds several phrases.
constexpr std::array<std::string_view, 4> kPasswordPhrases = {
    "senha de banco de dados", "senha do banco de dados", "senha de acesso", "senha fixa"};

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= a text ending in a newline yields a last empty line, and an empty text yields one; end
  // + 1 then passes the size and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimChars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string normalizeExplicitPasswordValue(std::string_view value) {
  value = trimSpace(value);
  if (value.empty()) return {};
  const char first = value.front();
  // Quotes keep blanks and outer punctuation in the value; with no closing quote the rest of the
  // line is taken.
  if (first == '"' || first == '\'' || first == '`') {
    auto rest = value.substr(1);
    auto close = rest.find(first);
    return std::string(trimSpace(close == std::string_view::npos ? rest : rest.substr(0, close)));
  }
  std::size_t end = 0;
  while (end < value.size() && !isBlank(value[end])) ++end;
  // Only the ends are trimmed: "(abc.1)." gives "abc.1". A word made of punctuation alone becomes
  // empty, so the caller searches on.
  return std::string(trimChars(value.substr(0, end), ".,;:()[]{}"));
}

std::string extractDataServerAccessPasswordFromContent(std::string_view content) {
  auto lines = linesOf(content);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = trimSpace(*it);
    if (line.empty()) continue;
    // ASCII folding keeps byte offsets, so a phrase found in the lower-case
    // line marks the same place in the line as written.
    const std::string lower = lowerASCII(line);
    if (lower.find("senha") == std::string::npos) continue;
    for (auto phrase : kPasswordPhrases) {
      auto at = lower.find(phrase);
      if (at == std::string::npos) continue;
      auto rest = line.substr(at + phrase.size());
      // Words may stand between phrase and separator, and later separators belong to the value:
      // "senha fixa do app = a:b" gives "a:b".
      auto sep = rest.find_first_of(":=");
      if (sep == std::string_view::npos) continue;
      auto value = normalizeExplicitPasswordValue(rest.substr(sep + 1));
      if (!value.empty()) return value;
    }
  }
  return {};
}

std::string extractDataServerAccessPassword(const std::vector<Requirement>& requirements) {
  for (auto it = requirements.rbegin(); it != requirements.rend(); ++it) {
    auto found = extractDataServerAccessPasswordFromContent(it->content);
    if (!found.empty()) return found;
  }
  return {};
}

Result<std::string> dataServerAccessPassword(Database& db, std::string_view appID) {
  auto notes = db.listRequirements(normalizeIdentifier(appID));
  if (!notes) return fail(notes.error());
  return extractDataServerAccessPassword(*notes);
}

Result<std::string> hashAccessPassword(std::string_view password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // Given no random bytes, the library draws the salt itself, so hashing one password twice gives
  // different texts.
  if (!crypt_gensalt_rn("$2y$", kBcryptCost, nullptr, 0, setting.data(), static_cast<int>(setting.size())))
    return fail("não foi possível gerar o sal da senha de acesso");
  auto data = std::make_unique<crypt_data>();
  const std::string clear(password);
  const char* hashed = crypt_rn(clear.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(data->input, sizeof(data->input));
  // crypt_rn reports failure as null or as a text starting with "*". The result points into data,
  // hence the copy on return.
  if (!hashed || hashed[0] == '*') return fail("não foi possível proteger a senha de acesso");
  return std::string(hashed);
}

bool accessPasswordMatches(std::string_view password, std::string_view hash) {
  // A bcrypt hash has 60 characters; shorter texts and other schemes are refused before the slow
  // hashing.
  if (!hash.starts_with("$2") || hash.size() < 60) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string clear(password), stored(hash);
  // The stored hash serves as the setting: it carries its own cost and salt, so changing
  // kBcryptCost leaves older hashes checkable.
  const char* again = crypt_rn(clear.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(data->input, sizeof(data->input));
  // The length test keeps CRYPTO_memcmp within both texts; its time does not show where they
  // differ.
  return again && std::strlen(again) == stored.size() && CRYPTO_memcmp(again, stored.data(), stored.size()) == 0;
}

}  // namespace quorvel
