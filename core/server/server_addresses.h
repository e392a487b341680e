#pragma once
// Addresses on the local server handed to pages and the front end, and the
// identification of the app behind a request.
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "base/url.h"

namespace quorvel {

// Each builder starts from the base address ("http://127.0.0.1:port", or
// empty, which leaves a path without a host).
std::string urlForApp(std::string_view base, std::string_view appID);
std::string backupURLForApp(std::string_view base, std::string_view appID);
std::string restoreURLForApp(std::string_view base, std::string_view appID, std::string_view fileName);
std::string generalBackupURL(std::string_view base);
std::string generalRestoreURL(std::string_view base, std::string_view fileName);

// The app of a "/apps/<id>/..." path, or empty.
std::string appIDFromServedPath(std::string_view path);
// The calling app: query app_id, else header X-Quorvel-App-ID, else the
// Referer's "/apps/" path; empty when none gives a valid id.
std::string inferSkillAppID(const HttpRequest& req);

// "scheme://host[:port]" of an absolute http(s) address, lower-cased, the
// default port left out; empty when the address has no such form.
std::string originOf(std::string_view url);

}  // namespace quorvel
