#pragma once
// Putting values into PowerShell scripts and scripts into files: the quoted
// forms every value takes inside a script, the Windows command line that
// starts one, and the temporary file it runs from.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/windows_quoting.h"

namespace quorvel {

// @('a', 'b'): the items that are not blank, each through powerShellQuoted; "@()" for none.
std::string dataServerPowerShellArrayLiteral(std::span<const std::string> items);
// "-NoProfile -ExecutionPolicy Bypass -File <script>", each part escaped.
std::string dataServerPowerShellFileParameters(const std::filesystem::path& script);

// <temporary folder>/<prefix><process id>.ps1
std::filesystem::path dataServerTempScriptPath(std::string_view prefix);
// The text as it is (UTF-8, no byte-order mark), mode 0600, replacing an
// earlier file of that name; written beside it and renamed into place, so
// a link planted under the name is replaced, never followed.
Result<std::filesystem::path> writeTempDataServerPowerShellScript(std::string_view prefix, std::string_view text);

}  // namespace quorvel
