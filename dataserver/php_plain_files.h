#pragma once
// Which paths of a PHP app its built-in server would only hand out as files:
// the local server answers those itself, with its own static files' headers,
// and leaves the scripts, the router's own paths and the data API to PHP.
#include <string_view>

namespace quorvel {

// `rest` is the path below the app's folder, "/" first, decoded. False for a
// folder, a PHP script (any letter case), and anything below "api/", where
// the router and the data API decide.
bool phpAppPlainFilePath(std::string_view rest);

}  // namespace quorvel
