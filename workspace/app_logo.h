#pragma once
// The logo the user gives an app: "logo.png" (at most 512 on a side) and the
// one-image icon "logo.ico" (at most 256) in the app folder, where the pages,
// the shortcuts and the distributions find them.
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/catalogue/database.h"
#include "platform/window_shell.h"

namespace quorvel {

// Decodes the image, writes both files and gives the path of "logo.png". A
// file that cannot be decoded leaves the logo the app had untouched.
Result<std::string> saveAppLogo(std::string_view appID, std::string_view imagePath);

// Asks the window for an image and saves it as the app's logo; an empty path
// when the user cancels. Works inside a distribution too.
Result<std::string> ConfigureAppLogo(Database& db, WindowShell& window, std::string_view appID);

}  // namespace quorvel
