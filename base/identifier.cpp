#include "base/identifier.h"

#include <cstdint>

namespace quorvel {
namespace {

// Decodes one UTF-8 character at text[i], advancing i. An invalid byte reads as
// U+FFFD and only that byte is consumed, so overlong forms, surrogates and stray
// continuation bytes can never turn into ASCII letters.
char32_t nextChar(std::string_view text, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { ++i; return c; }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > text.size()) { ++i; return 0xFFFD; }
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Lower-cases the letters whose lower case survives the rule: ASCII, Latin-1,
// and the two letters outside them whose lower case is ASCII (dotted capital I,
// Kelvin sign). Every other lower case is dropped anyway.
char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return U'i';
  if (c == 0x212A) return U'k';
  return c;
}

char fold(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': return 'a';
    case U'è': case U'é': case U'ê': case U'ë': return 'e';
    case U'ì': case U'í': case U'î': case U'ï': return 'i';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': return 'o';
    case U'ù': case U'ú': case U'û': case U'ü': return 'u';
    case U'ç': return 'c';
    case U'ñ': return 'n';
    default: return 0;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    if (!isUnicodeSpace(nextChar(text, i))) break;
    start = i;
  }
  text.remove_prefix(start);
  // From the end, one character at a time: a long text is not read whole.
  // A character ends where the text does only when it starts at the nearest
  // lead byte and decodes to the end; anything else is a stray byte.
  size_t end = text.size();
  while (end > 0) {
    size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    size_t i = lead;
    const char32_t c = nextChar(text.substr(0, end), i);
    if (i != end || !isUnicodeSpace(c)) break;
    end = lead;
  }
  return text.substr(0, end);
}

std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

namespace {

// Already what the rule makes of it: lower-case letters and digits, single
// hyphens between them. Most stored identifiers are, and lists of thousands of
// apps normalize each one.
bool alreadyNormal(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (text.empty() || !alnum(text.front()) || !alnum(text.back())) return false;
  for (size_t i = 1; i < text.size(); ++i)
    if (!alnum(text[i]) && (text[i] != '-' || text[i - 1] == '-')) return false;
  return true;
}

}  // namespace

std::string normalizeIdentifier(std::string_view text) {
  if (alreadyNormal(text)) return std::string(text);
  text = trimSpace(text);
  std::string out;
  bool lastSeparator = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = lower(nextChar(text, i));
    if (char f = fold(c)) {
      out += f;
      lastSeparator = false;
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      out += static_cast<char>(c);
      lastSeparator = false;
    } else if (isUnicodeSpace(c) || c == U'-' || c == U'.' || c == U'_') {
      if (!out.empty() && !lastSeparator) {
        out += '-';
        lastSeparator = true;
      }
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "app" : out;
}

std::string suggestIdentifier(std::string_view text) {
  std::string id = normalizeIdentifier(text);
  if (id.size() > kMaxAppIDLength) id.resize(kMaxAppIDLength);
  while (id.back() == '-') id.pop_back();
  return id;
}

Status validateAppID(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool good = !text.empty() && alnum(text[0]);
  for (char c : text) good = good && (alnum(c) || c == '-');
  if (!good) return fail("identificador inválido");
  return ok();
}

Status validateNewAppID(std::string_view text) {
  if (auto valid = validateAppID(text); !valid) return valid;
  if (text.size() > kMaxAppIDLength) {
    return fail("identificador muito longo: use no máximo " + std::to_string(kMaxAppIDLength) + " caracteres");
  }
  return ok();
}

}  // namespace quorvel
