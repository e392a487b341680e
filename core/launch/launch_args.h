#pragma once
// The command line of a window process: which mode it opens in, for which app
// or address, and with which page suffix. Every window is the same executable,
// so this is the only way one process tells the next what to show.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/launch/launch_mode.h"

namespace quorvel {


inline constexpr std::string_view kOptOpenApp = "--open-app";
inline constexpr std::string_view kOptOpenAI = "--open-ai";
inline constexpr std::string_view kOptOpenInternalBrowser = "--open-internal-browser";
inline constexpr std::string_view kOptOpenRemoteApp = "--open-remote-app";
inline constexpr std::string_view kOptAppURLSuffix = "--app-url-suffix";

struct LaunchArgs {
  LaunchMode mode = LaunchMode::Manage;
  std::string appID;
  std::string url;
  std::string urlSuffix;
  bool operator==(const LaunchArgs&) const = default;
};

// Takes the arguments after the program name. Never fails: a bad value leaves
// the fields as they were (or, for the internal browser, opens it blank).
LaunchArgs parseLaunchArgs(std::span<const std::string> args);

// Trimmed text as unpadded base64url, so any address survives as one argument.
std::string encodeLaunchValue(std::string_view text);
// The trimmed decoded text; nothing for padding, foreign characters or an empty result.
std::optional<std::string> decodeLaunchValue(std::string_view text);

// "" stays ""; a suffix starting with "#", "?" or "/" is kept; anything else gets "#".
std::string normalizeAppLaunchURLSuffix(std::string_view text);
// The trimmed address followed by the normalised suffix; "" for a blank address.
std::string appendLaunchURLSuffix(std::string_view url, std::string_view suffix);

// The running executable, symbolic links resolved when that works.
Result<std::filesystem::path> currentExecutablePath();

}  // namespace quorvel
