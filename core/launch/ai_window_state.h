#pragma once
// The small state file of an AI window: which process shows it and at what address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

struct AIWindowState {
  long long pid = 0;
  std::string url;
};

// "ai-window.json" in the data root's "sys" folder.
std::filesystem::path aiWindowStatePath();
// A missing file gives none; a state without a positive pid or with a blank url gives none.
Result<std::optional<AIWindowState>> readAIWindowState();
Status writeAIWindowState(long long pid, std::string_view url);
// Removes the file only when it names `pid` (or `pid` is not positive), so a closing
// window never removes the file of a newer AI window.
Status clearAIWindowState(long long pid);

}  // namespace quorvel
