// The SMTP exchange against a real server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "skills/smtp/smtp_skill.h"
#include "tests/support/smtp_test_server.h"

namespace quorvel {
namespace {

using test::SmtpServerOptions;
using test::SmtpTestServer;

// A failed start is recorded as a non-fatal failure and comes back as null, so callers must follow
// with ASSERT_TRUE(server) before they dereference it.
std::unique_ptr<SmtpTestServer> startServer(const SmtpServerOptions& options) {
  auto server = SmtpTestServer::start(options);
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// Goes through the real normalize(), so sendSMTPMail gets the kind of record it gets in use. The
// arguments must form a valid request, because the result is dereferenced whatever the expectation
// says.
NormalizedSmtpRequest request(std::string host, int port, std::string to = "ana@example.test") {
  SmtpSkillRequest r;
  r.host = std::move(host);
  r.port = port;
  r.email = SmtpTestServer::login();
  r.password = SmtpTestServer::password();
  r.to = std::move(to);
  r.subject = "Teste";
  r.body = "corpo";
  auto n = r.normalize();
  EXPECT_TRUE(n) << n.error().text();
  return *n;
}

// Plays the configured port on the test server's real one.
SmtpSendOptions via(const SmtpTestServer& server, std::string connectHost = "127.0.0.1") {
  SmtpSendOptions o;
  o.connectHost = std::move(connectHost);
  // Only the socket goes to this port. The request's own port still picks the TLS rules and
  // appears in the success text: request("localhost", 465) starts TLS at once and reports
  // localhost:465.
  o.connectPort = server.port();
  o.replyTimeout = std::chrono::seconds(10);
  return o;
}

// The first match wins, which matters for a command sent twice, such as EHLO before and after
// STARTTLS. With no match the result is a null Json.
Json firstOf(const std::vector<Json>& dialogue, std::string_view cmd) {
  for (const auto& j : dialogue)
    if (j.value("cmd", "") == cmd) return j;
  return Json();
}

TEST(SendSMTPMail, SendsToEveryRecipientOverStarttls) {
  auto server = startServer({.starttls = true, .smtputf8 = true});
  ASSERT_TRUE(server);
  SmtpSkillRequest r;
  r.host = "localhost";
  // No SmtpSendOptions are passed in this test, so the request must carry the server's real port.
  // STARTTLS is then used because the server offers it.
  r.port = server->port();
  r.email = SmtpTestServer::login();
  r.password = SmtpTestServer::password();
  r.to = "Ana <ana@example.test>, bia@example.test";
  // A blind copy must count as a recipient (two in to plus this one gives the 3 in the success
  // text) yet stay out of the message itself.
  r.cco = "caio@example.test";
  r.fromName = "Loja do Zé";
  r.subject = "Olá, pedido";
  // The second line starts with a dot, which SMTP would read as the end of the message if it stood
  // alone. The client has to double it on the wire.
  r.body = "<p>Seu pedido chegou.</p>\n.linha com ponto\n";
  auto n = r.normalize();
  ASSERT_TRUE(n) << n.error().text();

  auto sent = sendSMTPMail(*n);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, "E-mail enviado com sucesso para 3 destinatário(s) usando localhost:" +
                       std::to_string(server->port()) + ".");

  // This order fixes the indexes used below: 0 EHLO, 1 STARTTLS, 2 EHLO, 3 AUTH, 4 MAIL, 5 to 7
  // RCPT, 8 DATA. The second EHLO is needed because what a server announced before TLS no longer
  // counts after it.
  EXPECT_EQ(server->commands(), (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT",
                                                          "RCPT", "RCPT", "DATA", "QUIT"}));
  auto d = server->dialogue();
  EXPECT_EQ(d[0]["arg"], "localhost");
  EXPECT_FALSE(d[0]["tls"]);
  // Starts at 2 because the first EHLO and STARTTLS itself still travel in clear; from the second
  // EHLO on, everything must be encrypted.
  for (size_t i = 2; i < d.size(); ++i) EXPECT_TRUE(d[i]["tls"]) << d[i].dump();
  EXPECT_EQ(d[3]["mechanism"], "PLAIN");
  EXPECT_EQ(d[3]["login"], SmtpTestServer::login());
  EXPECT_EQ(d[3]["password"], SmtpTestServer::password());
  EXPECT_EQ(d[4]["arg"], SmtpTestServer::login());
  // The parameters depend on what the server announces. The HELO test further down, where nothing
  // is announced, expects a bare MAIL FROM.
  EXPECT_EQ(d[4]["options"], (Json{"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(d[5]["arg"], "ana@example.test");
  EXPECT_EQ(d[6]["arg"], "bia@example.test");
  EXPECT_EQ(d[7]["arg"], "caio@example.test");

  std::string content = d[8]["content"];
  // In the Q encoding a space becomes an underscore and é becomes its two UTF-8 bytes, C3 A9.
  EXPECT_NE(content.find("From: =?utf-8?q?Loja_do_Z=C3=A9?= <conta@example.test>\r\n"), std::string::npos);
  EXPECT_NE(content.find("\r\nSubject: =?utf-8?q?Ol=C3=A1,_pedido?=\r\n"), std::string::npos);
  // Nothing in the request asks for HTML; the type follows from the <p> tag in the body.
  EXPECT_NE(content.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(content.find("\r\nTo: ana@example.test, bia@example.test\r\n"), std::string::npos);
  EXPECT_EQ(content.find("caio"), std::string::npos);
  // Dot-stuffing is undone by the server: the line arrives as written.
  EXPECT_NE(content.find("\r\n\r\n<p>Seu pedido chegou.</p>\r\n.linha com ponto\r\n"), std::string::npos) << content;
}

TEST(SendSMTPMail, KeepsThePasswordOffAPlainLinkExceptToLoopback) {
  struct Case {
    // host is what the request names, while bind is where the server listens and the socket
    // connects.
    std::string host, bind, want;  // want empty: the send succeeds
  };
  const Case cases[] = {
      {"mail.test", "127.0.0.1", "falha na autenticação SMTP: a senha só é enviada por conexão criptografada"},
      {"127.0.0.1", "127.0.0.1", ""},
      {"localhost", "127.0.0.1", ""},
      {"::1", "::1", ""},
  };
  for (const auto& c : cases) {
    // The server offers AUTH without TLS, so a refusal can only come from the client.
    auto server = startServer({.bindHost = c.bind, .authInClear = true});
    ASSERT_TRUE(server);
    // Port 2525 demands neither STARTTLS nor TLS from the first byte, so the exchange gets as far
    // as the password rule.
    auto n = request(c.host, 2525);
    auto sent = sendSMTPMail(n, via(*server, c.bind));
    if (c.want.empty()) {
      EXPECT_TRUE(sent) << c.host << ": " << sent.error().text();
      EXPECT_EQ(firstOf(server->dialogue(), "AUTH")["password"], SmtpTestServer::password()) << c.host;
    } else {
      ASSERT_FALSE(sent) << c.host;
      EXPECT_EQ(sent.error().text(), c.want);
      // text() includes the name of the step that failed, while root() gives the innermost error
      // without that prefix.
      EXPECT_EQ(sent.error().root().text(), "a senha só é enviada por conexão criptografada");
      // No AUTH appears, so the password never left the client, and the session is still closed
      // politely with QUIT.
      EXPECT_EQ(server->commands(), (std::vector<std::string>{"EHLO", "QUIT"})) << c.host;
    }
  }
}

TEST(SendSMTPMail, RequiresStarttlsOnPort587) {
  // Loopback may receive a password in clear on other ports, but on 587 the missing STARTTLS is an
  // error even for localhost.
  auto plain = startServer({.authInClear = true});
  ASSERT_TRUE(plain);
  auto sent = sendSMTPMail(request("localhost", 587), via(*plain));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "o servidor SMTP na porta 587 não suporta STARTTLS");
  // The client leaves right after EHLO, without the QUIT that the password refusal above sends.
  EXPECT_EQ(plain->commands(), (std::vector<std::string>{"EHLO"}));

  auto tls = startServer({.starttls = true});
  ASSERT_TRUE(tls);
  // The certificate is checked against the name in the request, so mail.test passes although the
  // socket goes to 127.0.0.1.
  sent = sendSMTPMail(request("mail.test", 587), via(*tls));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(firstOf(tls->dialogue(), "AUTH")["tls"]);
}

TEST(SendSMTPMail, StopsBeforeDataWhenARecipientIsRefused) {
  auto server = startServer({.starttls = true, .refuse = {"bia@example.test"}});
  ASSERT_TRUE(server);
  auto n = request("localhost", 2525, "ana@example.test, bia@example.test, caio@example.test");
  auto sent = sendSMTPMail(n, via(*server));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "falha ao adicionar destinatário bia@example.test: 550 5.1.1 mailbox unavailable");
  // One refused recipient aborts the whole send. The third address is not tried, and without DATA
  // the accepted first one receives nothing either.
  EXPECT_EQ(server->commands(), (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT"}));
}

TEST(SendSMTPMail, SpeaksTlsFromTheFirstByteOnPort465) {
  auto server = startServer({.implicitTls = true, .authInClear = true});
  ASSERT_TRUE(server);
  auto sent = sendSMTPMail(request("localhost", 465), via(*server));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, "E-mail enviado com sucesso para 1 destinatário(s) usando localhost:465.");
  // A single EHLO and no STARTTLS: the link is encrypted before the first command, so nothing has
  // to be announced again.
  EXPECT_EQ(server->commands(), (std::vector<std::string>{"EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}));
  for (const auto& j : server->dialogue()) EXPECT_TRUE(j["tls"]) << j.dump();
}

TEST(SendSMTPMail, RefusesACertificateItCannotTrust) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    std::string host;
    int port;
    // Only the start is compared, since the reason for the failed verification follows it.
    std::string wantPrefix;
  };
  // Crosses both ways into TLS with both faults, an unknown issuer and a name the certificate
  // doesn't cover. The STARTTLS cases carry an extra prefix naming that step.
  const Case cases[] = {
      {"implicit, unknown CA", {.implicitTls = true, .authInClear = true, .untrusted = true}, "localhost", 465,
       "tls: falha ao verificar o certificado de localhost: "},
      {"implicit, other name", {.implicitTls = true, .authInClear = true}, "smtp.outro.test", 465,
       "tls: falha ao verificar o certificado de smtp.outro.test: "},
      {"starttls, unknown CA", {.starttls = true, .untrusted = true}, "localhost", 587,
       "falha ao iniciar STARTTLS: tls: falha ao verificar o certificado de localhost: "},
      {"starttls, other name", {.starttls = true}, "smtp.outro.test", 2525,
       "falha ao iniciar STARTTLS: tls: falha ao verificar o certificado de smtp.outro.test: "},
  };
  for (const auto& c : cases) {
    auto server = startServer(c.server);
    ASSERT_TRUE(server);
    auto sent = sendSMTPMail(request(c.host, c.port), via(*server));
    ASSERT_FALSE(sent) << c.name;
    EXPECT_TRUE(sent.error().text().starts_with(c.wantPrefix)) << c.name << ": " << sent.error().text();
    // A rejected certificate must end the exchange before the credentials are sent.
    for (const auto& cmd : server->commands()) EXPECT_NE(cmd, "AUTH") << c.name;
  }
}

// A server that accepts and then says nothing.
class SilentServer {
 public:
  // Nothing here calls accept(). The kernel completes the handshake for a listening socket, so the
  // client connects and then waits for a greeting that doesn't come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The zeroed address left the port at 0, which lets the kernel choose a free one;
    // getsockname() reads it back in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One connection, answered from a table keyed by the command's first word;
// a reply "" closes the connection without answering.
class ScriptedServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept().
  ScriptedServer(std::string greeting, std::map<std::string, std::string> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() reads listen_ from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  // If no client ever came, the thread is still blocked in accept(). Shutting the socket down
  // wakes it so that join() returns, and the descriptor is closed only once the thread no longer
  // uses it.
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // The lines the client sent (the message itself as one entry).
  std::vector<std::string> lines() {
    // Joining guarantees that serve() has finished writing lines_. Call this only after the client
    // is done, or it blocks for as long as the connection stays open.
    thread_.join();
    // The destructor joins too, and joining a thread a second time throws, so an empty one takes
    // its place.
    thread_ = std::thread([] {});
    return lines_;
  }

 private:
  // Cuts the byte stream into CRLF lines. Outside the message each line is a command looked up by
  // its first word; inside it, lines are collected until a lone dot.
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // The negation and cast discard write()'s result without a warning; a client that has gone
    // shows up at the next read.
    auto say = [fd](const std::string& text) { (void)!::write(fd, text.data(), text.size()); };
    say(greeting_ + "\r\n");
    std::string buffer;
    bool inData = false;
    std::string data;
    char chunk[4096];
    while (true) {
      size_t end = buffer.find("\r\n");
      // Reads only when no full line is waiting, because one read may bring half a line or several
      // lines.
      if (end == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      std::string key;
      if (inData) {
        if (line != ".") {
          data += line + "\n";
          continue;
        }
        lines_.push_back(data);
        inData = false;
        // The end of the message gets its reply from the table as well, under the key ".".
        key = ".";
      } else {
        lines_.push_back(line);
        // "MAIL FROM:<a@x>" gives MAIL. A line without space or colon, such as DATA, is taken
        // whole because find_first_of() returns npos.
        key = line.substr(0, line.find_first_of(" :"));
      }
      auto it = replies_.find(key);
      std::string reply = it == replies_.end() ? "500 unknown" : it->second;
      if (reply.empty()) break;
      say(reply + "\r\n");
      // Only a 354 switches to message mode; after a refusal such as 451 the next line is again a
      // command.
      if (key == "DATA" && reply.starts_with("354")) inData = true;
      if (key == "QUIT") break;
    }
    ::close(fd);
  }

  std::string greeting_;
  std::map<std::string, std::string> replies_;
  int listen_ = -1;
  int port_ = 0;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// EHLO announces AUTH but not STARTTLS, so tests that log in with this table must name a loopback
// host for the client to send its password.
const std::map<std::string, std::string> kHappy = {
    {"EHLO", "250-mail.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN"}, {"HELO", "250 mail.test"},
    {"AUTH", "235 2.7.0 ok"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"},
    {".", "250 queued"}, {"QUIT", "221 bye"},
};

std::map<std::string, std::string> happyWith(std::map<std::string, std::string> changes) {
  auto replies = kHappy;
  // Replaces a reply or adds a new key. An empty value is kept, since it tells serve() to hang up.
  for (auto& [k, v] : changes) replies[k] = v;
  return replies;
}

TEST(SendSMTPMail, NamesTheStepThatFailed) {
  struct Case {
    const char* name;
    std::string greeting;
    std::map<std::string, std::string> replies;
    int port;
    std::string want;
  };
  // A refused greeting is reported without a prefix. In the challenge case the client cancels with
  // "*", and its own explanation is reported instead of the 501 that answers it. A refusal of both
  // EHLO and HELO is named as an authentication failure. A bad reply to QUIT fails the send even
  // though the message was already queued.
  const Case cases[] = {
      {"greeting", "554 5.3.2 sem servico", kHappy, 2525, "554 5.3.2 sem servico"},
      {"starttls", "220 ok", happyWith({{"EHLO", "250-mail.test\r\n250 STARTTLS"}, {"STARTTLS", "454 4.7.0 TLS indisponivel"}}),
       2525, "falha ao iniciar STARTTLS: 454 4.7.0 TLS indisponivel"},
      {"auth", "220 ok", happyWith({{"AUTH", "535 5.7.8 credenciais invalidas"}}), 2525,
       "falha na autenticação SMTP: 535 5.7.8 credenciais invalidas"},
      {"auth challenge", "220 ok", happyWith({{"AUTH", "334 "}, {"*", "501 cancelado"}}), 2525,
       "falha na autenticação SMTP: o servidor pediu um passo de autenticação inesperado"},
      {"hello refused", "220 ok", happyWith({{"EHLO", "502 nao"}, {"HELO", "501 tambem nao"}}), 2525,
       "falha na autenticação SMTP: 501 tambem nao"},
      {"mail", "220 ok", happyWith({{"MAIL", "553 5.7.1 remetente recusado"}}), 2525,
       "falha ao definir remetente SMTP: 553 5.7.1 remetente recusado"},
      {"data", "220 ok", happyWith({{"DATA", "451 4.3.0 tente depois"}}), 2525,
       "falha ao iniciar escrita da mensagem: 451 4.3.0 tente depois"},
      {"end of data", "220 ok", happyWith({{".", "552 5.3.4 grande demais"}}), 2525,
       "falha ao finalizar a mensagem: 552 5.3.4 grande demais"},
      {"quit", "220 ok", happyWith({{"QUIT", "500 hein"}}), 2525, "falha ao concluir envio SMTP: 500 hein"},
      {"closed", "220 ok", happyWith({{"MAIL", ""}}), 2525,
       "falha ao definir remetente SMTP: conexão encerrada pelo servidor SMTP"},
  };
  for (const auto& c : cases) {
    // Each case needs its own server, because one instance serves a single connection.
    ScriptedServer server(c.greeting, c.replies);
    SmtpSendOptions o;
    o.connectPort = server.port();
    o.replyTimeout = std::chrono::seconds(5);
    auto sent = sendSMTPMail(request("127.0.0.1", c.port), o);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().text(), c.want) << c.name;
  }
}

TEST(SendSMTPMail, FallsBackToHeloAndSendsNoParametersUnannounced) {
  ScriptedServer server("220 ok", happyWith({{"EHLO", "502 5.5.1 nao implementado"}}));
  SmtpSendOptions o;
  o.connectPort = server.port();
  auto sent = sendSMTPMail(request("127.0.0.1", 25), o);
  ASSERT_TRUE(sent) << sent.error().text();
  auto lines = server.lines();
  // The whole message counts as one entry, at index 6, between DATA and QUIT.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "EHLO localhost");
  EXPECT_EQ(lines[1], "HELO localhost");
  // "\0conta@example.test\0segredo" in base64
  EXPECT_EQ(lines[2], "AUTH PLAIN AGNvbnRhQGV4YW1wbGUudGVzdABzZWdyZWRv");
  EXPECT_EQ(lines[3], "MAIL FROM:<conta@example.test>");
  EXPECT_EQ(lines[4], "RCPT TO:<ana@example.test>");
  EXPECT_EQ(lines[5], "DATA");
  EXPECT_EQ(lines[7], "QUIT");
}

TEST(SendSMTPMail, RefusesALineBreakInTheEnvelope) {
  ScriptedServer server("220 ok", kHappy);
  auto n = request("127.0.0.1", 2525);
  // Set after normalize() so that the check made while sending is the one under test.
  n.envelopeFrom = "conta@example.test\r\nRCPT TO:<alvo@x>";
  SmtpSendOptions o;
  o.connectPort = server.port();
  auto sent = sendSMTPMail(n, o);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "falha ao definir remetente SMTP: smtp: A line must not contain CR or LF");
  auto lines = server.lines();
  // The sender is rejected before any part of its command is written, so no injected RCPT can
  // reach the server either.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("MAIL")) << l;
}

TEST(SendSMTPMail, GivesUpOnASilentServer) {
  SilentServer silent;
  SmtpSendOptions o;
  o.replyTimeout = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  auto sent = sendSMTPMail(request("127.0.0.1", silent.port()), o);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "o servidor SMTP não respondeu em 1 s");
  // Far above the one-second limit to allow for a slow machine, yet low enough to show that
  // replyTimeout ended the wait.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SendSMTPMail, ReportsAClosedPort) {
  int port;
  {
    SilentServer s;  // take a free port and let it go again
    port = s.port();
  }
  auto sent = sendSMTPMail(request("127.0.0.1", port));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "não foi possível conectar a 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace quorvel
