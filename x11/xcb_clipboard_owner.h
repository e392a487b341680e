#pragma once
// The CLIPBOARD of an X display held by a process of its own: the content a
// job puts there stays on offer after the job, and after this program, until
// another program takes the selection.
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

// The owner's whole run. It reads the forms from `fd` until the other end
// stops writing, takes the selection, answers "ok" (or why it could not) on
// `fd`, then serves the selection until another program takes it or the
// display ends. Its exit status for main().
int runXcbClipboardOwner(int fd);

}  // namespace quorvel
