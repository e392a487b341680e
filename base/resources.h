#pragma once
// Files carried inside the executable: "prompts/...", "frontend/dist/...",
// "dataserver/php/...", named by their path in the source tree.
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {
std::optional<std::string_view> embeddedResource(std::string_view name);
std::vector<std::string_view> embeddedResourceNames(std::string_view prefix);
}  // namespace quorvel
