#include "dataserver/powershell_script.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include "base/file_io.h"
#include "base/identifier.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// U+0027 and U+2018 to U+201B in UTF-8.
constexpr std::array<std::string_view, 5> kSingleQuotes = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

}  // namespace

std::string powerShellQuoted(std::string_view value) {
  std::string out = "'";
  while (!value.empty()) {
    bool quote = false;
    for (auto q : kSingleQuotes) {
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
  return out + "'";
}

std::string dataServerPowerShellArrayLiteral(std::span<const std::string> items) {
  std::string out;
  for (const auto& item : items) {
    if (trimSpace(item).empty()) continue;
    if (!out.empty()) out += ", ";
    out += powerShellQuoted(item);
  }
  return "@(" + out + ")";
}

std::string windowsCommandLineArgument(std::string_view arg) {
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

std::string dataServerPowerShellFileParameters(const fs::path& script) {
  std::string out;
  for (std::string_view part : {std::string_view("-NoProfile"), std::string_view("-ExecutionPolicy"),
                                std::string_view("Bypass"), std::string_view("-File")})
    out += windowsCommandLineArgument(part) + " ";
  return out + windowsCommandLineArgument(script.string());
}

fs::path dataServerTempScriptPath(std::string_view prefix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / (std::string(prefix) + std::to_string(::getpid()) + ".ps1");
}

Result<fs::path> writeTempDataServerPowerShellScript(std::string_view prefix, std::string_view text) {
  fs::path path = dataServerTempScriptPath(prefix);
  if (auto s = writeFileAtomic(path, text, 0600); !s) return fail(s.error().wrap("não foi possível preparar o script do PowerShell"));
  return path;
}

}  // namespace quorvel
