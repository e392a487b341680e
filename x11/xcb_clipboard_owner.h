#pragma once
// The CLIPBOARD of an X display held by a process of its own: the content a
// job puts there stays on offer after the job, and after this program, until
// another program takes the selection.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// The argument that makes the program's executable a clipboard owner.
inline constexpr std::string_view kClipboardOwnerArgument = "--x-clipboard-owner";

// One form of the content: a target name ("UTF8_STRING", "text/uri-list") and its bytes.
struct ClipboardOffer {
  std::string target;
  std::string data;
  friend bool operator==(const ClipboardOffer&, const ClipboardOffer&) = default;
};

// The forms as the owner reads them from its descriptor: for each, the name,
// a line feed, the size in decimal, a line feed and the bytes.
std::string encodeClipboardOffers(const std::vector<ClipboardOffer>& offers);
Result<std::vector<ClipboardOffer>> decodeClipboardOffers(std::string_view bytes);

class ProcessLauncher;

// Starts an owner of the forms (`exe` with kClipboardOwnerArgument; empty:
// this process's own executable) and waits, no later than the deadline, until
// it holds the selection. An owner that has not answered by then is ended.
Status startClipboardOwner(ProcessLauncher& launcher, const std::filesystem::path& exe,
                           const std::vector<ClipboardOffer>& offers, std::chrono::steady_clock::time_point deadline);

// The owner's whole run. It reads the forms from `fd` until the other end
// stops writing, takes the selection, answers "ok" (or why it could not) on
// `fd`, then serves the selection until another program takes it or the
// display ends. Its exit status for main().
int runXcbClipboardOwner(int fd);

}  // namespace quorvel
