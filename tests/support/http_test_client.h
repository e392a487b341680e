#pragma once
// Byte-exact HTTP for tests: raw requests on a loopback port and a parsed view
// of the answer, so paths, Host headers and encodings go out exactly as written.
#include <map>
#include <string>
#include <string_view>

namespace quorvel::test {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::string header(const std::string& lowerName) const;
};

// A loopback port that was free a moment ago.
int freeLoopbackPort();
// A socket connected to the loopback port with a receive limit, or -1.
int connectLoopback(int port, int receiveSeconds = 10);
// Whether something accepts connections on the loopback port.
bool loopbackListening(int port);
// Sends the request text as written and reads until the server closes.
RawResponse rawRequest(int port, std::string_view request);
// GET with "Connection: close" and the usual Host, plus extra header lines.
RawResponse rawGet(int port, std::string_view target, std::string_view extraHeaders = "");
RawResponse rawSend(int port, std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extraHeaders = "");

}  // namespace quorvel::test
