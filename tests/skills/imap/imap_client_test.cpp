// The IMAP client: wire encodings, envelopes and dates, and a session against
// scripted peers that stall, flood or lie.
#include "skills/imap/imap_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "tests/support/scripted_tcp_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::ScriptedTcpServer;

// "Á" is U+00C1, whose bytes 00 C1 become "AME"; the slash between folders is plain text and ends
// the encoded run. "😀" lies above U+FFFF and travels as the surrogate pair D83D DE00. The
// undecodable names each break another rule: "&Jjo" has no closing "-", "*" is not in the
// alphabet, and "&2D0-" holds D83D without its second half.
TEST(ImapUtf7, EncodesAndDecodesFolderNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"INBOX", "INBOX"},
      {"Enviados & Itens", "Enviados &- Itens"},
      {"Lixeira/Área", "Lixeira/&AME-rea"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"😀", "&2D3eAA-"},
      {"", ""},
  };
  // Each row is checked both ways, so the wire form must be the exact one the encoder writes, not
  // merely one the decoder accepts.
  for (auto [utf8, wire] : cases) {
    EXPECT_EQ(encodeImapUtf7(utf8), wire) << utf8;
    EXPECT_EQ(decodeImapUtf7(wire), utf8) << wire;
  }
  // A name that does not decode is shown as the server sent it.
  for (std::string_view bad : {"&Jjo", "a&*-b", "&2D0-"}) EXPECT_EQ(decodeImapUtf7(bad), bad);
}

// An unreadable date is formatted as empty text, so an empty expectation stands for a refusal. The
// weekday is not compared with the date: 5 March 2026 is a Thursday and is accepted with "Tue".
// Missing seconds read as 00, the year 99 as 1999, and 29 February passes in 2024 but not in 2027.
TEST(ImapDates, ReadsMessageAndInternalDates) {
  const std::pair<std::string_view, std::string_view> messageDates[] = {
      {"Tue, 05 Mar 2026 14:07:09 -0300", "2026-03-05T14:07:09-03:00"},
      {"5 Mar 2026 14:07 +0000 (UTC)", "2026-03-05T14:07:00Z"},
      {"Sun, 31 Dec 1divided", ""},
      {"Fri, 1 Jan 99 23:59:59 EST", "1999-01-01T23:59:59-05:00"},
      {"Mon, 29 Feb 2027 10:00:00 +0530", ""},
      {"Thu, 29 Feb 2024 10:00:00 +0530", "2024-02-29T10:00:00+05:30"},
      {"", ""},
      {"Thu, 32 Jan 2026 10:00:00 +0000", ""},
  };
  for (auto [text, want] : messageDates) EXPECT_EQ(formatRfc3339(parseMessageDate(text)), want) << text;
  // The server's own format differs: dashes between the parts, a day that may be padded with a
  // space, and a zone that is required, as the last row shows.
  const std::pair<std::string_view, std::string_view> internalDates[] = {
      {"05-Mar-2026 14:07:09 -0300", "2026-03-05T14:07:09-03:00"},
      {" 5-Mar-2026 02:00:00 +0000", "2026-03-05T02:00:00Z"},
      {"05-Xyz-2026 14:07:09 -0300", ""},
      {"05-Mar-2026 14:07:09", ""},
  };
  for (auto [text, want] : internalDates) EXPECT_EQ(formatRfc3339(parseInternalDate(text)), want) << text;
}

// Reading takes two steps: parseImapResponse builds the number and the nested values, and
// parseFetchItems gives them meaning. The envelope goes by position, so when the literal is edited
// every NIL must stay: date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message
// id. In the "to" list, the entry with a mailbox and no host opens a group and the all-NIL entry
// closes it, which leaves one real address.
TEST(ImapFetch, ParsesEnvelopeWithEncodedWords) {
  auto r = parseImapResponse(
      "* 3 FETCH (UID 41 RFC822.SIZE 1200 FLAGS (\\Seen \\Flagged) INTERNALDATE \"05-Mar-2026 14:07:09 -0300\" "
      "ENVELOPE (\"Tue, 05 Mar 2026 14:07:09 -0300\" \"=?utf-8?q?fatura_de_mar=C3=A7o?=\" "
      "((\"=?ISO-8859-1?Q?Jos=E9?=\" NIL \"jose\" \"example.com\")) NIL NIL "
      "((NIL NIL \"grupo\" NIL)(\"Ana\" NIL \"ana\" \"x.test\")(NIL NIL NIL NIL)) NIL NIL NIL \"<id@x>\"))\r\n");
  ASSERT_TRUE(r) << r.error().text();
  auto m = parseFetchItems(*r->number, r->values[0]);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->seqNum, 3u);
  EXPECT_EQ(m->uid, 41u);
  EXPECT_EQ(m->size, 1200u);
  EXPECT_EQ(m->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(formatRfc3339(m->internalDate), "2026-03-05T14:07:09-03:00");
  ASSERT_TRUE(m->envelope);
  EXPECT_EQ(m->envelope->subject, "fatura de março");
  ASSERT_EQ(m->envelope->from.size(), 1u);
  EXPECT_EQ(m->envelope->from[0].name, "José");
  EXPECT_EQ(m->envelope->from[0].mailbox, "jose");
  ASSERT_EQ(m->envelope->to.size(), 1u);  // group markers left out
  EXPECT_EQ(m->envelope->to[0].host, "x.test");
  EXPECT_EQ(m->envelope->messageID, "<id@x>");

  for (std::string_view bad : {"* 1 FETCH (UID)\r\n", "* 1 FETCH (UID x)\r\n", "* 1 FETCH (UID 99999999999)\r\n"}) {
    auto b = parseImapResponse(bad);
    // These lines are well formed as responses, so the refusal has to come from the second step: a
    // UID without a value, one that is no number, and 99999999999, which does not fit in 32 bits.
    ASSERT_TRUE(b) << bad;
    EXPECT_FALSE(parseFetchItems(1, b->values[0])) << bad;
  }
}

TEST(ImapHeaderText, ReadsUnlabelledEightBitTextAsWindows1252) {
  // When adding rows, mind that a \x escape swallows every hex digit after it: "\xE7o" works
  // because o is none, but a letter from a to f would become part of the byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Promo\xE7\xE3o \x80 5", "Promoção € 5"},          // raw Latin bytes, as old mailers send them
      {"j\xC3\xA1 em UTF-8", "já em UTF-8"},               // kept as it is
      {"=?utf-8?q?fatura?= de mar\xE7o", "fatura de março"},  // encoded words beside raw bytes
      {"x\x81y", "x\xEF\xBF\xBDy"},                         // a byte Windows-1252 leaves undefined
  };
  // Bytes that form valid UTF-8 are kept; only others are read as Windows-1252. A lone E7 is not
  // valid UTF-8 and becomes "ç", while C3 A1 is and stays "á".
  for (auto [raw, want] : cases) EXPECT_EQ(decodeHeaderWords(raw), want) << raw;
}

// A client on the scripted peer's port.
Result<std::unique_ptr<ImapClient>> connect(const ScriptedTcpServer& server, std::chrono::milliseconds greeting = 2s,
                                            ImapReaderLimits limits = {}) {
  // The deadline is a fixed point in time, so it covers the whole dial and does not start again
  // with each step.
  auto stream = NetStream::dial("127.0.0.1", server.port(), std::chrono::steady_clock::now() + 2s);
  if (!stream) return fail(stream.error());
  // Opening reads the greeting, so a refused, missing or malformed one fails here, before any
  // command can be sent. The stream moves into the client.
  return ImapClient::open(std::move(*stream), greeting, limits);
}

// Each peer misbehaves in one way, and the client must give up by itself, with an error that names
// the reason, within a bounded time. The peers that wait for the close keep the connection open,
// so that the client's own limit ends the session and not a hang-up by the server.
TEST(ImapClient, EndsCleanlyWhatAHostileServerDoes) {
  struct Case {
    std::string_view name;
    ScriptedTcpServer::Script script;
    // A fragment to look for in the client's error, not the whole text.
    std::string_view error;
  };
  const std::string greeting = "* OK IMAP4rev1 ready\r\n";
  const Case cases[] = {
      {"greeting never comes", [](ScriptedPeer& p) { p.closedWithin(3000); }, "tempo limite de rede excedido"},
      {"greeting without end",
       [](ScriptedPeer& p) {
         // Up to 200 × 64 KiB = 12.5 MiB without a line end, against the 1 MiB line limit set
         // below. The send fails once the client has hung up, which ends the loop.
         for (int i = 0; i < 200 && p.send(std::string(64 * 1024, 'a')); ++i) {
         }
       },
       "limite"},
      {"refused greeting", [](ScriptedPeer& p) { p.send("* BYE too many connections\r\n"); },
       "too many connections"},
      {"garbage greeting", [](ScriptedPeer& p) { p.send("HTTP/1.1 400 Bad Request\r\n"); }, "malformada"},
      {"huge literal in a listing",
       [greeting](ScriptedPeer& p) {
         p.send(greeting);
         std::string tag = ScriptedPeer::tagOf(p.readLine());
         // Announces 64 MiB and sends none of it. The client must refuse on the announced size,
         // before it sets memory aside or waits for the bytes.
         p.send("* LIST () \"/\" {67108864}\r\n");
         p.closedWithin(3000);
       },
       "literal de 67108864 bytes"},
      {"untagged flood",
       [greeting](ScriptedPeer& p) {
         p.send(greeting);
         p.readLine();
         std::string flood;
         // One such block holds 2000 untagged answers, already twice the 1000 the client is set to
         // accept.
         for (int i = 0; i < 2000; ++i) flood += "* 1 EXISTS\r\n";
         while (p.send(flood)) {
         }
       },
       "respostas demais"},
      {"a line every so often",
       [greeting](ScriptedPeer& p) {
         p.send(greeting);
         p.readLine();
         // Some 4 s of lines, one every 100 ms. A timeout that began anew with each line would
         // never run out, so it has to cover the command as a whole.
         for (int i = 0; i < 40 && p.send("* OK still here\r\n"); ++i) std::this_thread::sleep_for(100ms);
       },
       "tempo limite de rede excedido"},
      {"answer to another tag",
       [greeting](ScriptedPeer& p) {
         p.send(greeting);
         p.readLine();
         // Taking this completion for the answer would leave the client out of step with the
         // server on every later command.
         p.send("Z9 OK LIST done\r\n");
         p.closedWithin(3000);
       },
       "etiqueta inesperada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTcpServer server(c.script);
    auto start = std::chrono::steady_clock::now();
    // Limits far below the amounts sent, so the floods end quickly.
    auto client = connect(server, 1500ms, {.maxLineBytes = 1 << 20, .maxLiteralBytes = 1 << 20, .maxDepth = 32});
    std::string error;
    // The first four peers already fail at the greeting; the others greet properly and must fail
    // in the listing.
    if (!client) {
      error = client.error().text();
    } else {
      (*client)->setCommandTimeout(1500ms);
      (*client)->setMaxUntagged(1000);
      auto listed = (*client)->list("", "*");
      ASSERT_FALSE(listed);
      error = listed.error().text();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The greeting and the command may take 1.5 s each, 3 s together, which leaves a second to
    // spare.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

TEST(ImapClient, LoginQuotesCredentialsAndHonoursLoginDisabled) {
  // The script runs beside the test, so the lines it records need a lock on both sides.
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedTcpServer server([&](ScriptedPeer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    while (true) {
      std::string line = p.readLine(3000);
      // An empty line means that nothing came in time or the client is gone, and ends the script.
      if (line.empty()) return;
      {
        std::lock_guard lock(mu);
        seen.push_back(line);
      }
      std::string tag = ScriptedPeer::tagOf(line);
      if (line.find("LOGIN") != std::string::npos) {
        // The untagged capabilities come ahead of the tagged refusal. The client has to take them
        // in even though the command itself fails, since the third login depends on them.
        p.send("* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n" + tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
      } else if (line.find("LOGOUT") != std::string::npos) {
        p.send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      }
    }
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().text();
  auto refused = (*client)->login("ana@x", "se\"cr\\et");
  ASSERT_FALSE(refused);
  // The bracketed response code is for programs and is left out of the text.
  EXPECT_EQ(refused.error().text(), "Authentication failed.");
  // A line break would end the command and start another one.
  EXPECT_FALSE((*client)->login("ana@x", "pw\r\nQ9 DELETE INBOX"));
  // The failed login's answer announced LOGINDISABLED: nothing more is sent.
  auto disabled = (*client)->login("ana@x", "pw");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "o servidor IMAP não aceita login nesta conexão (LOGINDISABLED)");
  EXPECT_TRUE((*client)->logout());
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 2u);
  // The tag is cut off at the first space, so the check does not depend on how the client numbers
  // its commands. The password se"cr\et goes out with a backslash before the quote and another
  // before its own backslash.
  EXPECT_EQ(seen[0].substr(seen[0].find(' ') + 1), "LOGIN \"ana@x\" \"se\\\"cr\\\\et\"");
  for (const auto& line : seen) EXPECT_EQ(line.find("DELETE"), std::string::npos) << line;
  // Three logins were tried and one reached the server: the line break and LOGINDISABLED each
  // stopped theirs before anything was sent. "LOGOUT" does not contain "LOGIN" and is not counted.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& l) { return l.find("LOGIN") != std::string::npos; }), 1);
}

// The password never reaches an error: a server that repeats the command it
// got is answered with a text of the client's own, and any other text stays
// as the server wrote it, whatever letters the password shares with it.
TEST(ImapClient, ALoginErrorNeverCarriesThePassword) {
  struct Case {
    const char* password;
    std::string answer;  // to LOGIN, after the tag
    bool bye;            // the server says it in a BYE and hangs up
    std::string error;   // what the client reports
  };
  // The fourth answer repeats the password as it was escaped on the wire, so a search for the
  // plain password alone would miss it. In the second, "a" occurs inside an ordinary word, and the
  // whole text is replaced.
  const Case cases[] = {
      {"zz9", "NO [AUTHENTICATIONFAILED] Invalid credentials (3 tries)", false, "Invalid credentials (3 tries)"},
      // Its own text, whole: no letter of the server's is starred out.
      {"a", "NO [AUTHENTICATIONFAILED] Invalid password", false, "o servidor IMAP recusou o login"},
      {"segredo", "NO unknown command: LOGIN \"ana@x\" \"segredo\"", false, "o servidor IMAP recusou o login"},
      {"se\"cr\\et", "BAD parse error near \"se\\\"cr\\\\et\"", false, "o servidor IMAP recusou o login"},
      {"segredo", "* BYE closing after LOGIN segredo", true, ""},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server([&](ScriptedPeer& p) {
      p.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
      std::string line = p.readLine(3000);
      if (line.empty()) return;
      if (c.bye) {
        p.send(c.answer + "\r\n");
        return;
      }
      p.send(ScriptedPeer::tagOf(line) + " " + c.answer + "\r\n");
      (void)p.closedWithin(3000);
    });
    auto client = connect(server);
    ASSERT_TRUE(client) << client.error().text();
    auto refused = (*client)->login("ana@x", c.password);
    ASSERT_FALSE(refused) << c.answer;
    // For the BYE row the wording is left open and only the two checks below apply.
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error().text(), c.error) << c.answer;
    }
    // This also binds the client's own text: with the password "a" it passes because that sentence
    // has no lower-case a. A new wording may need another password in that row.
    EXPECT_EQ(refused.error().text().find(c.password), std::string::npos) << refused.error().text();
    EXPECT_EQ(refused.error().text().find("*"), std::string::npos) << refused.error().text();
  }
}

TEST(ImapClient, RefusesBytesSentAheadOfTheTlsHandshake) {
  ScriptedTcpServer server([](ScriptedPeer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
    std::string tag = ScriptedPeer::tagOf(p.readLine());
    // Both lines go out in one send, so the second is likely to be in the client's buffer when the
    // handshake should begin. If it were kept, text sent in the clear would later pass for an
    // answer given under TLS.
    p.send(tag + " OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n");
    p.closedWithin(3000);
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().text();
  auto tls = (*client)->startTls("localhost");
  // The client must refuse to go on, not just drop the extra bytes.
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().text().find("antes do início do TLS"), std::string::npos) << tls.error().text();
}

}  // namespace
}  // namespace quorvel
