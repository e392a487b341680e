/*
 * Speaks the client side of SMTP over one stream, in step with the server: a command goes out as
 * one line and its whole reply is read before the next. A session calls readGreeting first, then
 * startTls and authPlain if wanted, then mail, rcpt, beginData, writeData and endData, and quit at
 * the end. The EHLO greeting is sent by the first method that needs it, and the extensions it
 * reports shape later commands. Bytes read past a reply's end wait in buffer_ for the next one.
 */
#include "skills/smtp/smtp_client.h"

#include <fmt/core.h>

#include <cctype>

#include "base/base64.h"

namespace quorvel {
namespace {

constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr int kMaxReplyLines = 1000;

// The number of digits in expect sets how much of the code must match: 5 accepts 500 to 599, 25
// accepts 250 to 259, and 250 only itself.
bool replyMatches(int code, int expect) {
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A command argument may not end the line early nor carry other controls.
Status checkLine(std::string_view text) {
  for (unsigned char c : text) {
    // A line break inside an address would end the command, and the server would take the rest as
    // a command of its own.
    if (c == '\r' || c == '\n') return fail("smtp: A line must not contain CR or LF");
    if (c < 0x20 || c == 0x7f) return fail("smtp: A line must not contain control characters");
  }
  return ok();
}

}  // namespace

SmtpClient::SmtpClient(std::unique_ptr<NetStream> stream, std::string serverName,
                       std::chrono::milliseconds replyTimeout)
    : stream_(std::move(stream)), serverName_(std::move(serverName)), replyTimeout_(replyTimeout) {}

// Takes one line from buffer_ and reads more only while it holds no line break. A read may bring
// several lines or half of one; what follows the break stays for the next call. The line comes
// back without its CR LF or LF.
Result<std::string> SmtpClient::readLine(Deadline deadline) {
  while (true) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked before each read, so a server that never ends its line cannot fill the memory; the
    // buffer passes the limit by at most one chunk.
    if (buffer_.size() > kMaxReplyLine) return fail("smtp: linha de resposta longa demais");
    char chunk[4096];
    auto n = stream_->read(chunk, sizeof chunk, deadline);
    if (!n) {
      if (n.error().kind() == ErrorKind::Timeout)
        return fail(fmt::format("o servidor SMTP não respondeu em {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(replyTimeout_).count()));
      return fail(n.error());
    }
    if (*n == 0) return fail("conexão encerrada pelo servidor SMTP");
    buffer_.append(chunk, *n);
  }
}

// Multi-line replies ("250-..." up to "250 ...") come back as one text joined by "\n".
Result<SmtpClient::Reply> SmtpClient::readReply() {
  // One deadline covers all lines of the reply, so a server that sends them slowly gets no fresh
  // time for each.
  Deadline deadline = std::chrono::steady_clock::now() + replyTimeout_;
  Reply reply;
  for (int i = 0; i < kMaxReplyLines; ++i) {
    auto line = readLine(deadline);
    if (!line) return fail(line.error());
    bool wellFormed = line->size() >= 3 && std::isdigit(static_cast<unsigned char>((*line)[0])) &&
                      std::isdigit(static_cast<unsigned char>((*line)[1])) &&
                      std::isdigit(static_cast<unsigned char>((*line)[2])) &&
                      (line->size() == 3 || (*line)[3] == ' ' || (*line)[3] == '-');
    if (!wellFormed) return fail("smtp: resposta inválida do servidor: " + *line);
    int code = std::stoi(line->substr(0, 3));
    // All lines of a reply must carry the same code: "250-a" followed by "550 b" is refused.
    if (i > 0 && code != reply.code) return fail("smtp: resposta inválida do servidor: " + *line);
    reply.code = code;
    if (i > 0) reply.text += '\n';
    if (line->size() > 4) reply.text += line->substr(4);
    // A space after the code, or nothing at all, marks the last line; "-" means more follow.
    // "250-a" and "250 b" give code 250 and the text "a\nb".
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
  }
  return fail("smtp: resposta longa demais do servidor");
}

Status SmtpClient::send(std::string_view line) {
  Deadline deadline = std::chrono::steady_clock::now() + replyTimeout_;
  auto written = stream_->write(std::string(line) + "\r\n", deadline);
  if (!written && written.error().kind() == ErrorKind::Timeout)
    return fail(fmt::format("o servidor SMTP não recebeu dados em {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(replyTimeout_).count()));
  return written;
}

Result<SmtpClient::Reply> SmtpClient::command(std::string_view line, int expect) {
  if (auto sent = send(line); !sent) return fail(sent.error());
  auto reply = readReply();
  if (!reply) return fail(reply.error());
  // The server's own code and text become the error, as in "550 no such user".
  if (!replyMatches(reply->code, expect)) return fail(fmt::format("{:03} {}", reply->code, reply->text));
  return reply;
}

Status SmtpClient::readGreeting() {
  auto reply = readReply();
  if (!reply) return fail(reply.error());
  if (reply->code != 220) return fail(fmt::format("{:03} {}", reply->code, reply->text));
  return ok();
}

Status SmtpClient::ehlo() {
  auto reply = command("EHLO localhost", 250);
  if (!reply) return fail(reply.error());
  // Emptied on each greeting, because the list sent after STARTTLS may differ from the one sent in
  // the clear.
  extensions_.clear();
  std::string_view text = reply->text;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (first) {  // the server's own name
      first = false;
      continue;
    }
    // "SIZE 1000" is stored as SIZE with "1000", and a word alone with an empty value. Keys are in
    // upper case, so lookups must be too.
    size_t space = line.find(' ');
    std::string key = upper(line.substr(0, space));
    extensions_[key] = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  }
  return ok();
}

// Greets once, before the first command that needs it; a refusal of both EHLO
// and HELO is kept and reported by every later command.
Status SmtpClient::hello() {
  if (!greeted_) {
    // Set before anything is sent, so a failed greeting is not tried again.
    greeted_ = true;
    if (!ehlo()) {
      // A failed EHLO returns before it clears the list, and HELO reports no extensions.
      extensions_.clear();
      auto helo = command("HELO localhost", 250);
      helloStatus_ = helo ? ok() : Status(std::unexpected(helo.error()));
    }
  }
  return helloStatus_;
}

bool SmtpClient::extension(std::string_view name) {
  // A failed greeting also answers false here; the error itself comes from the next command that
  // calls hello().
  if (!hello()) return false;
  return extensions_.contains(upper(name));
}

Status SmtpClient::startTls(Deadline handshakeDeadline) {
  if (auto h = hello(); !h) return h;
  if (auto r = command("STARTTLS", 220); !r) return fail(r.error());
  buffer_.clear();  // nothing read before the handshake may count as encrypted
  if (auto tls = stream_->startTls(serverName_, handshakeDeadline); !tls) return tls;
  // The session starts over once encrypted, so the server is greeted again. This calls ehlo()
  // directly because hello() would return its kept status without sending anything.
  return ehlo();
}

Status SmtpClient::authPlain(std::string_view user, std::string_view password) {
  if (auto h = hello(); !h) return h;
  // Names are compared as given, with no lookup. For these three the password may go over a plain
  // stream; for others the session is ended before it is sent.
  bool loopback = serverName_ == "localhost" || serverName_ == "127.0.0.1" || serverName_ == "::1";
  if (!stream_->encrypted() && !loopback) {
    (void)quit();
    return fail("a senha só é enviada por conexão criptografada");
  }
  std::string response;
  // PLAIN sends an empty identity, the user and the password with a zero byte before each of the
  // last two: user "a" and password "b" make four bytes. Base64 keeps these bytes, and any line
  // break in them, off the command line.
  response += '\0';
  response += user;
  response += '\0';
  response += password;
  // Sent without command(), because two different codes, 235 and 334, need their own handling
  // here.
  if (auto sent = send("AUTH PLAIN " + base64Encode(response)); !sent) return sent;
  auto reply = readReply();
  if (!reply) return fail(reply.error());
  if (reply->code == 235) return ok();
  if (reply->code == 334) {  // PLAIN has nothing more to say: cancel the exchange
    (void)command("*", 5);
    return fail("o servidor pediu um passo de autenticação inesperado");
  }
  return fail(fmt::format("{:03} {}", reply->code, reply->text));
}

Status SmtpClient::mail(std::string_view from) {
  // Checked before the greeting, so a bad address sends nothing.
  if (auto line = checkLine(from); !line) return line;
  if (auto h = hello(); !h) return h;
  std::string cmd = fmt::format("MAIL FROM:<{}>", from);
  // These parameters may be sent only to a server that announced them; after a HELO fallback
  // neither is added.
  if (extensions_.contains("8BITMIME")) cmd += " BODY=8BITMIME";
  if (extensions_.contains("SMTPUTF8")) cmd += " SMTPUTF8";
  auto reply = command(cmd, 250);
  return reply ? ok() : Status(std::unexpected(reply.error()));
}

Status SmtpClient::rcpt(std::string_view to) {
  if (auto line = checkLine(to); !line) return line;
  // Takes any 25x reply, since 251 also accepts the recipient and says the message will be
  // forwarded. Unlike mail(), this does not greet, so mail() must come first.
  auto reply = command(fmt::format("RCPT TO:<{}>", to), 25);
  return reply ? ok() : Status(std::unexpected(reply.error()));
}

Status SmtpClient::beginData() {
  // 354 is the server's go-ahead for the text; on any other code the message must not be written,
  // as its lines would be read as commands.
  auto reply = command("DATA", 354);
  return reply ? ok() : Status(std::unexpected(reply.error()));
}

// Lines that start with "." get a second one (RFC 5321 4.5.2); bare LF
// becomes CR LF; the text ends with a line break before the final dot.
Status SmtpClient::writeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // The message ".a\nb" goes out as "..a\r\nb\r\n": the dot is doubled, the bare LF gains a CR,
    // and the missing last break is added below. A CR LF already there stays as it is.
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  // One more second for each full 64 KiB, so 1 MiB gets 16 seconds on top of the reply timeout.
  Deadline deadline = std::chrono::steady_clock::now() + replyTimeout_ + std::chrono::seconds(out.size() / 65536);
  auto written = stream_->write(out, deadline);
  if (!written && written.error().kind() == ErrorKind::Timeout)
    return fail("o servidor SMTP parou de receber a mensagem");
  return written;
}

Status SmtpClient::endData() {
  // The lone dot ends the text only on a line of its own, which writeData's closing line break
  // provides. The server's verdict on the whole message is this reply.
  auto reply = command(".", 250);
  return reply ? ok() : Status(std::unexpected(reply.error()));
}

Status SmtpClient::quit() {
  if (auto h = hello(); !h) return h;
  auto reply = command("QUIT", 221);
  // The stream is closed whatever the answer to QUIT was, so no command can follow.
  stream_->close();
  return reply ? ok() : Status(std::unexpected(reply.error()));
}

}  // namespace quorvel
