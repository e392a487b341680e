/*
 * Quotes text for two Windows readers with different rules: the command-line parser, where
 * backslashes matter only before a double quote, and PowerShell's single-quoted strings, where a
 * quote is written twice.
 */
#include "base/windows_quoting.h"

#include <array>

namespace quorvel {

namespace {

// U+0027 and U+2018 to U+201B in UTF-8.
constexpr std::array<std::string_view, 5> kSingleQuotes = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

}  // namespace

std::string windowsCommandLineArgument(std::string_view arg) {
  // An empty argument still gets its quotes; without them it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string powerShellSingleQuoteEscaped(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    bool quote = false;
    for (auto q : kSingleQuotes) {
      // Typographic quotes take several bytes, so the whole sequence is matched and doubled, not
      // its first byte.
      if (value.starts_with(q)) {
        out += q;
        out += q;
        value.remove_prefix(q.size());
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += value.front();
      value.remove_prefix(1);
    }
  }
  return out;
}

std::string powerShellQuoted(std::string_view value) { return "'" + powerShellSingleQuoteEscaped(value) + "'"; }

}  // namespace quorvel
