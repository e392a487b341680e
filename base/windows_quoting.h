#pragma once
// Texts put into Windows command lines and PowerShell scripts, written on any
// system for the Windows side to read back.
#include <string>
#include <string_view>

namespace quorvel {

// One argument as the Windows command-line parser reads it back.
std::string windowsCommandLineArgument(std::string_view arg);
// The text with every single quote PowerShell knows (the ASCII one and the
// four typographic ones) doubled, for use between single quotes.
std::string powerShellSingleQuoteEscaped(std::string_view value);
// 'value', escaped as above, so no value can end the text early.
std::string powerShellQuoted(std::string_view value);

}  // namespace quorvel
