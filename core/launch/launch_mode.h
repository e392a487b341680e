#pragma once
// The mode a window process runs in, from its command line or its distribution.
#include <ostream>
#include <string_view>

namespace quorvel {

enum class LaunchMode { Manage, App, AI, InternalBrowser, RemoteApp, Distributed };

// As the start state and the logs write it: "manage", "app", "ai",
// "internal-browser", "remote-app", "distributed".
constexpr std::string_view launchModeName(LaunchMode m) {
  switch (m) {
    case LaunchMode::Manage: return "manage";
    case LaunchMode::App: return "app";
    case LaunchMode::AI: return "ai";
    case LaunchMode::InternalBrowser: return "internal-browser";
    case LaunchMode::RemoteApp: return "remote-app";
    case LaunchMode::Distributed: return "distributed";
  }
  return "manage";
}

// Modes whose window shows an address through the internal browser's host.
constexpr bool isAddressMode(LaunchMode m) { return m == LaunchMode::InternalBrowser || m == LaunchMode::RemoteApp; }
// Modes whose window shows one app of the catalogue.
constexpr bool showsOneApp(LaunchMode m) { return m == LaunchMode::App || m == LaunchMode::Distributed; }
// Modes that show a page of their own, so a failed local server is their launch error too.
constexpr bool showsAPage(LaunchMode m) { return showsOneApp(m) || m == LaunchMode::AI; }

inline std::ostream& operator<<(std::ostream& os, LaunchMode m) { return os << launchModeName(m); }

}  // namespace quorvel
