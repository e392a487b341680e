#pragma once
// Text put into HTML markup.
#include <string>
#include <string_view>

namespace quorvel {

// "&", "'", "<", ">" and the double quote as character references.
std::string htmlEscape(std::string_view text);

}  // namespace quorvel
