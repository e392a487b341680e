#pragma once
// A small SMTP client (RFC 5321) for sending one message: greeting, EHLO with
// HELO fallback, STARTTLS, AUTH PLAIN, envelope, DATA with dot-stuffing, QUIT.
// Errors carry the server's reply as "code text", or the connection's error.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "skills/road/net_stream.h"

namespace quorvel {

class SmtpClient {
 public:
  // serverName is the configured host: the TLS name and the loopback test of auth.
  SmtpClient(std::unique_ptr<NetStream> stream, std::string serverName, std::chrono::milliseconds replyTimeout);

  Status readGreeting();
  // Whether the server announced the extension; greets the server first.
  bool extension(std::string_view name);
  Status startTls(Deadline handshakeDeadline);
  bool encrypted() const { return stream_->encrypted(); }
  // RFC 4616 with an initial response. The password never crosses a plain
  // link unless the host is a loopback name; then QUIT is sent instead.
  Status authPlain(std::string_view user, std::string_view password);
  Status mail(std::string_view from);
  Status rcpt(std::string_view to);
  Status beginData();
  Status writeData(std::string_view message);
  Status endData();
  Status quit();

 private:
  struct Reply {
    int code = 0;
    std::string text;
  };

  Status hello();
  Status ehlo();
  Status send(std::string_view line);
  Result<Reply> readReply();
  Result<std::string> readLine(Deadline deadline);
  // Sends a command and reads its reply; a code of one or two digits matches as a prefix.
  Result<Reply> command(std::string_view line, int expect);

  std::unique_ptr<NetStream> stream_;
  std::string serverName_;
  std::chrono::milliseconds replyTimeout_;
  std::string buffer_;
  bool greeted_ = false;
  Status helloStatus_;
  std::map<std::string, std::string, std::less<>> extensions_;
};

}  // namespace quorvel
