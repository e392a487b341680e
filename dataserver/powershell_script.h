#pragma once
// Putting values into PowerShell scripts and scripts into files: the quoted
// forms every value takes inside a script, the Windows command line that
// starts one, and the temporary file it runs from.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// 'value' with every single quote PowerShell knows (the ASCII one and the
// four typographic ones) doubled, so no value can end the text early.
std::string powerShellQuoted(std::string_view value);
// @('a', 'b'): the items that are not blank, each quoted as above; "@()" for none.
std::string dataServerPowerShellArrayLiteral(std::span<const std::string> items);
// One argument as the Windows command-line parser reads it back.
std::string windowsCommandLineArgument(std::string_view arg);
// "-NoProfile -ExecutionPolicy Bypass -File <script>", each part escaped.
std::string dataServerPowerShellFileParameters(const std::filesystem::path& script);

// <temporary folder>/<prefix><process id>.ps1
std::filesystem::path dataServerTempScriptPath(std::string_view prefix);
// The text as it is (UTF-8, no byte-order mark), mode 0600, replacing an
// earlier file of that name; written beside it and renamed into place, so
// a link planted under the name is replaced, never followed.
Result<std::filesystem::path> writeTempDataServerPowerShellScript(std::string_view prefix, std::string_view text);

}  // namespace quorvel
