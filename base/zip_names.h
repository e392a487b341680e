#pragma once
// Entry names of ZIP archives: the program reads and writes them as UTF-8 only.
#include <string>
#include <string_view>

namespace quorvel {

bool isValidUTF8(std::string_view text);

// The name as an archive stores it: valid UTF-8 unchanged, else every byte
// that breaks it written as "%XX", so a file of any name on disk can be kept.
std::string zipStorableName(std::string_view name);

}  // namespace quorvel
