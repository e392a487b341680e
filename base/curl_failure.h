#pragma once
// A transfer that libcurl refused, told in Portuguese: a short sentence for the
// user, then the library's own words as the cause.
#include <string>
#include <string_view>

namespace quorvel {

// "não foi possível conectar ao servidor: Failed to connect to 127.0.0.1 port 1
// after 0 ms: Couldn't connect to server". `detail` is the error buffer's text;
// when empty the code's own description stands in for it.
std::string curlFailureText(int code, std::string_view detail = {});

}  // namespace quorvel
