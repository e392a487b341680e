#pragma once
// Addresses that leave the program: a typed web address made whole, the
// user's browser for http and https, WhatsApp send links, and the file
// manager showing a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "platform/desktop_opener.h"

namespace quorvel {

// Trimmed; "https://" in front unless it already starts with http:// or
// https://; must parse and have a host. Error: "url inválida".
Result<Url> normalizeExternalURL(std::string_view text);

// Only http and https reach the browser (a missing host is let through).
Status OpenExternalURL(DesktopOpener& opener, std::string_view address);

// A "whatsapp://send" link with a phone number, written back in parsed form.
Result<std::string> normalizeWhatsAppSendURL(std::string_view text);

// "." and ".." elements and doubled separators collapsed, no trailing separator.
std::filesystem::path cleanPath(const std::filesystem::path& path);
// Shows the file selected in the file manager; whether it exists is not checked.
Status openExplorerSelect(DesktopOpener& opener, const std::filesystem::path& path);

}  // namespace quorvel
