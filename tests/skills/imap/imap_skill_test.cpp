// The IMAP skill's request, connection rules, listing rules and runner.
#include "skills/imap/imap_skill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/executor.h"
#include "tests/support/scripted_tcp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::ScriptedTcpServer;

// Runs the steps a request goes through (parse, decode, normalise) and hands back the first error
// of any of them, so a table of cases needs to compare only one text.
Result<NormalizedImapRequest> normalized(std::string_view json) {
  auto body = LenientObject::parse(json);
  if (!body) return fail(body.error());
  auto request = decodeIMAPRequest(*body);
  if (!request) return fail(request.error());
  return request->normalize();
}

// Many cases hold more than one mistake, so the expected text also fixes the order of the checks.
// A blank password with port -1 reports the password, and port 65536 with the unknown action x
// reports the port.
TEST(ImapSkillRequest, ChecksInOrderWithTheFirstFailureShown) {
  // The saving actions look up the user's folders: this test's own.
  TempDir scratch;
  ScopedEnv home("HOME", (scratch.path() / "home").string());
  ScopedEnv appdata("APPDATA", (scratch.path() / "data").string());
  // A uid of 0 counts as not given: deleting with uid 0 and uids [0] leaves nothing to delete. For
  // get_message the list uids does not stand in for uid.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "host IMAP obrigatório"},
      {R"({"host":"  ","user":"a","password":"p","action":"list_folders"})", "host IMAP obrigatório"},
      {R"({"host":"h","password":"p","action":"x"})", "user ou email da conta IMAP é obrigatório"},
      {R"({"host":"h","user":"a","password":"  ","port":-1})", "password IMAP obrigatória"},
      {R"({"host":"h","user":"a","password":"p","port":65536,"action":"x"})", "porta IMAP inválida"},
      {R"({"host":"h","user":"a","password":"p","port":-1})", "porta IMAP inválida"},
      {R"({"host":"h","user":"a","password":"p","offset":-1})", "ação IMAP inválida"},
      {R"({"host":"h","user":"a","password":"p","action":"list_messages","offset":-1})", "offset IMAP inválido"},
      {R"({"host":"h","user":"a","password":"p","action":"list_messages","uid_gt":10,"uid_lt":10})",
       "uid_gt deve ser menor que uid_lt"},
      {R"({"host":"h","user":"a","password":"p","action":"get_message","uids":[7]})",
       "uid obrigatório para a ação solicitada"},
      {R"({"host":"h","user":"a","password":"p","action":"list_attachments"})", "uid obrigatório para a ação solicitada"},
      {R"({"host":"h","user":"a","password":"p","action":"list_cid_images"})", "uid obrigatório para a ação solicitada"},
      {R"({"host":"h","user":"a","password":"p","action":"save_attachments"})", "uid obrigatório para salvar anexos"},
      {R"({"host":"h","user":"a","password":"p","action":"save_attachments","uid":3,"target_dir":"."})",
       "target_dir deve ser uma pasta completa, começando por / ou ~: ."},
      {R"({"host":"h","user":"a","password":"p","action":"save_cid_images"})", "uid obrigatório para salvar imagens CID"},
      {R"({"host":"h","user":"a","password":"p","action":"save_cid_images","uid":3,"target_dir":"a/.."})",
       "target_dir deve ser uma pasta completa, começando por / ou ~: a/.."},
      {R"({"host":"h","user":"a","password":"p","action":"delete_messages","uid":0,"uids":[0]})",
       "informe pelo menos um uid para apagar mensagens"},
  };
  for (auto [json, want] : cases) {
    auto n = normalized(json);
    ASSERT_FALSE(n) << json;
    EXPECT_EQ(n.error().text(), want) << json;
  }
}

// Keys are matched without regard to case and texts are trimmed. When user and email are both
// given, user wins.
TEST(ImapSkillRequest, NormalisesWhatItAccepts) {
  auto n = normalized(
      R"({"HOST":" mail.test ","user":" ana ","email":"e@x","password":" pw ","port":"143","action":" List-Messages ",)"
      R"("limit":500,"mailbox":"  ","folder_uuid":" ABC ","uid":5,"uids":[5,0,3],"subject":" fat ",)"
      R"("target_dir":"a//b/./c/../d","attachment_names":[" a.pdf ","A.PDF","","b"]})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->host, "mail.test");
  EXPECT_EQ(n->user, "ana");
  EXPECT_EQ(n->password, "pw");
  EXPECT_EQ(n->port, 143);
  EXPECT_EQ(n->action, "list_messages");
  // The 500 asked for is cut down to the highest page size.
  EXPECT_EQ(n->limit, 100);
  EXPECT_EQ(n->mailbox, "INBOX");
  EXPECT_EQ(n->folderUUID, "abc");
  // uid 5 and uids [5,0,3] are merged into one list: the zero goes, the second 5 goes, and the
  // rest is sorted.
  EXPECT_EQ(n->uids, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(n->subjectContains, "fat");
  EXPECT_EQ(n->targetDir, "");  // only the saving actions read it
  // Once trimmed, " a.pdf " and "A.PDF" differ only in case, so the first spelling stays. The
  // empty name is dropped.
  EXPECT_EQ(n->attachmentNames, (std::vector<std::string>{"a.pdf", "b"}));

  // A port that is missing, 0, null or an empty string means the same thing, the IMAPS port 993.
  // These cases also show email taking the place of a missing user, and a limit of 20 when none is
  // given.
  const std::pair<std::string_view, int> ports[] = {
      {R"({"host":"h","email":"e","password":"p","action":"list_folders"})", 993},
      {R"({"host":"h","email":"e","password":"p","action":"list_folders","port":0})", 993},
      {R"({"host":"h","email":"e","password":"p","action":"list_folders","port":null})", 993},
      {R"({"host":"h","email":"e","password":"p","action":"list_folders","port":""})", 993},
  };
  for (auto [json, want] : ports) {
    auto p = normalized(json);
    ASSERT_TRUE(p) << json;
    EXPECT_EQ(p->port, want) << json;
    EXPECT_EQ(p->user, "e");
    EXPECT_EQ(p->limit, 20);
  }
  // A UID must be a whole unsigned 32-bit number.
  for (std::string_view bad : {R"({"uid":"5"})", R"({"uid":-1})", R"({"uid":1.5})", R"({"uid":4294967296})",
                               R"({"uids":[1,-2]})", R"({"uids":5})", R"({"host":5})"}) {
    // Each text is valid JSON and has to parse, so the failure checked below comes from the
    // decoding. 4294967296 is 2^32, one more than a UID can hold.
    auto body = LenientObject::parse(bad);
    ASSERT_TRUE(body);
    EXPECT_FALSE(decodeIMAPRequest(*body)) << bad;
  }
}

// The literal id fixes the derivation itself: any change to it would give known folders new ids.
// Case and outer blanks do not count in the first two arguments or in INBOX, whose name IMAP
// treats without regard to case, but Sent and sent remain two folders.
TEST(StableIMAPFolderUUID, GivesTheSameIdForTheSameAccountAndFolder) {
  EXPECT_EQ(stableIMAPFolderUUID("a", "b", "INBOX"), "808652f3-7424-5c67-995a-566803edbc2e");
  EXPECT_EQ(stableIMAPFolderUUID(" A ", "B", "inbox"), "808652f3-7424-5c67-995a-566803edbc2e");
  EXPECT_EQ(stableIMAPFolderUUID("a", "b", " Inbox "), "808652f3-7424-5c67-995a-566803edbc2e");
  EXPECT_NE(stableIMAPFolderUUID("a", "b", "Sent"), stableIMAPFolderUUID("a", "b", "sent"));
}

TEST(OrderImapDialAddresses, TriesIPv4FirstThenByText) {
  auto order = orderImapDialAddresses("mail.test", 993, {"2001:db8::1", "10.0.0.2", "9.0.0.1", " 10.0.0.2", "::ffff:1.2.3.4"});
  std::vector<std::string> got;
  for (const auto& a : order) got.push_back(a.network + "://" + a.addr);
  EXPECT_EQ(got, (std::vector<std::string>{"tcp4://1.2.3.4:993", "tcp4://10.0.0.2:993", "tcp4://9.0.0.1:993",
                                           "tcp6://[2001:db8::1]:993"}));
  // With no address resolved, the host itself is dialled on plain tcp. An IPv6 literal gets
  // brackets, since its colons would otherwise run into the port.
  auto fallback = orderImapDialAddresses("::1", 143, {});
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].network, "tcp");
  EXPECT_EQ(fallback[0].addr, "[::1]:143");
}

ImapFetchedMessage message(uint32_t seq, uint32_t uid, uint32_t size = 0) {
  ImapFetchedMessage m;
  m.seqNum = seq;
  m.uid = uid;
  m.size = size;
  return m;
}

// In the first list the sequence numbers 3, 2, 1 belong to the UIDs 5, 1, 10. The expected order
// 5, 1, 10 therefore shows that the sequence number outranks the UID.
TEST(ImapListing, SortsNewestFirstAndMatchesFilters) {
  // Takes the list by value, so the sort works on a copy, and returns pairs of UID and size that
  // can be compared directly.
  auto order = [](std::vector<ImapFetchedMessage> list) {
    sortIMAPFetchedMessagesNewestFirst(list);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& m : list) got.emplace_back(m.uid, m.size);
    return got;
  };
  using Order = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(order({message(1, 10), message(3, 5), message(2, 1)}), (Order{{5, 0}, {1, 0}, {10, 0}}));
  // Without sequence numbers the UID decides, then the size; equals keep their order.
  EXPECT_EQ(order({message(0, 7, 1), message(0, 9), message(0, 7, 9), message(0, 7, 1)}),
            (Order{{9, 0}, {7, 9}, {7, 1}, {7, 1}}));

  // Both text filters look for a part of the text and ignore case, for accented letters too. The
  // sender filter looks at the name and at the address.
  ImapFetchedMessage m = message(1, 8451);
  m.envelope = ImapEnvelope{};
  m.envelope->subject = "  Fatura de MARÇO ";
  m.envelope->from = {{"José Silva", "jose", "example.com"}};
  NormalizedImapRequest r;
  struct Case {
    std::string subject, from;
    uint32_t gt, lt;
    bool want;
  };
  // Both UID bounds are exclusive and 0 means no bound. UID 8451 fails with lt 8451 and with gt
  // 8451, but passes between 8450 and 8452.
  const Case cases[] = {
      {"fatura de março", "", 0, 0, true}, {"FATURA", "", 0, 0, true},     {"", "josé", 0, 0, true},
      {"", "@EXAMPLE", 0, 0, true},        {"", "maria", 0, 0, false},     {"", "", 0, 8451, false},
      {"", "", 8451, 0, false},            {"", "", 8450, 8452, true},     {"recibo", "", 0, 0, false},
  };
  // The request r is reused, so each round sets all four filters again and nothing is left from
  // the case before.
  for (const auto& c : cases) {
    r.subjectContains = c.subject;
    r.fromContains = c.from;
    r.uidGreaterThan = c.gt;
    r.uidLessThan = c.lt;
    EXPECT_EQ(imapMessageMatchesListRequest(m, r), c.want) << c.subject << "|" << c.from << "|" << c.gt << "|" << c.lt;
  }
  // Without an envelope a message passes only when no text filter is set.
  ImapFetchedMessage bare = message(2, 9);
  r = {};
  EXPECT_TRUE(imapMessageMatchesListRequest(bare, r));
  r.subjectContains = "x";
  EXPECT_FALSE(imapMessageMatchesListRequest(bare, r));
  // A blank name gives the bare address, without angle brackets.
  EXPECT_EQ(formatIMAPAddresses({{" ", "a", "b.c"}, {"Ana", "ana", "x"}}),
            (std::vector<std::string>{"a@b.c", "Ana <ana@x>"}));
}

TEST(RunIMAPSkillWithTimeout, EndsAtTheLimitAndCatchesWhatIsThrown) {
  Executor executor("imap-test", 4);
  // The late operation holds until the test lets it go, so the answer can only have come from the limit.
  struct Late {
    test::Latch release;
    std::atomic<bool> ended{false};
  };
  // The operation goes on after the call has returned, so it shares ownership of this state
  // through its own copy of the pointer. A reference to a local would tie it to the test's stack
  // frame.
  auto held = std::make_shared<Late>();
  auto start = std::chrono::steady_clock::now();
  auto late = runIMAPSkillWithTimeout(executor, 1s, [held] {
    held->release.wait();
    held->ended = true;
    return Result<ImapRunOutcome>(ImapRunOutcome{"x", nullptr});
  });
  // Only the lower bound is checked, since how long the answer takes beyond 1 s depends on the
  // load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(held->ended);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "a operação IMAP excedeu o tempo limite de 1s");

  // An exception in the operation becomes an ordinary error that carries its what() text, and the
  // caller sees no throw.
  auto thrown = runIMAPSkillWithTimeout(executor, 5s, []() -> Result<ImapRunOutcome> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "falha interna durante a operação IMAP: boom");
  held->release.open();  // the late one finishes into its own slot
  EXPECT_TRUE(test::eventually([&] { return held->ended.load(); }));
}

// Builds a request that is already normalised, so the decoding and its checks play no part in the
// tests that use it. Callers then set the action and UIDs they need.
NormalizedImapRequest requestFor(std::string host, int port) {
  NormalizedImapRequest r;
  r.host = std::move(host);
  r.user = "ana";
  r.password = "segredo";
  r.port = port;
  r.action = "list_folders";
  r.mailbox = "INBOX";
  return r;
}

// A scripted IMAP peer: the greeting, then for each command line the text
// `reply` gives (its tagged line included); it ends after LOGOUT.
using ImapReply = std::function<std::string(const std::string& line, const std::string& tag)>;
// An empty line from readLine means that nothing more came, and it ends the script.
ScriptedTcpServer::Script imapPeer(ImapReply reply, std::string capabilities = "IMAP4rev1") {
  return [reply = std::move(reply), capabilities](ScriptedPeer& p) {
    p.send("* OK [CAPABILITY " + capabilities + "] hi\r\n");
    while (true) {
      std::string line = p.readLine(3000);
      if (line.empty()) return;
      // The reply is sent before the line is tested for LOGOUT, so the client still gets its
      // answer to that command. A failed send ends the script as well.
      if (!p.send(reply(line, ScriptedPeer::tagOf(line))) || line.find(" LOGOUT") != std::string::npos) return;
    }
  };
}

// A plain server that logs in anyone, with or without STARTTLS on offer.
ScriptedTcpServer::Script plainServer(std::string capabilities, std::atomic<int>* logins) {
  // Untagged data goes out before the tagged OK, as IMAP requires, and a command not named here
  // gets just the OK. The counter belongs to the test and has to outlive the server.
  return imapPeer(
      [logins](const std::string& line, const std::string& tag) {
        std::string out;
        // Counting the LOGIN commands lets a test prove that no password was sent at all, which
        // the client's error alone would not show.
        if (line.find(" LOGIN ") != std::string::npos) ++*logins;
        if (line.find(" LIST ") != std::string::npos) out = "* LIST () \"/\" INBOX\r\n";
        if (line.find(" STATUS ") != std::string::npos) out = "* STATUS INBOX (MESSAGES 2 UNSEEN 1 RECENT 0)\r\n";
        return out + tag + " OK done\r\n";
      },
      capabilities);
}

TEST(DialIMAPClient, SendsThePasswordInClearOnlyToLoopbackNames) {
  std::atomic<int> logins{0};
  ScriptedTcpServer server(plainServer("IMAP4rev1", &logins));
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}};
  for (const auto& c : cases) {
    // The port map sends 2143 to the port the scripted server really has. The skill still sees
    // 2143, which is neither 143 nor 993, so the special rules for those two stay out of this
    // test.
    ImapConnectOptions o{.connectHost = "127.0.0.1", .ports = {{2143, server.port()}}};
    auto run = runIMAPSkill(requestFor(c.host, 2143), o);
    EXPECT_EQ(bool(run), c.ok) << c.host;
    if (run) {
      EXPECT_EQ(run->message, "1 pasta(s) IMAP listada(s).");
      EXPECT_EQ(run->result["folders"][0]["messages"], 2);
      EXPECT_EQ(run->result["starttls_attempted"], true);
    } else {
      EXPECT_EQ(run.error().text(), "a senha só é enviada por conexão criptografada");
    }
  }
  // Three runs but two logins: the refused one ended before LOGIN.
  EXPECT_EQ(logins.load(), 2);
}

// The server offers no STARTTLS, so port 143 fails, and 993 is mapped to port 1, where no server
// is expected. On 2143 the test above let localhost log in without encryption; on 143 the skill
// goes on to 993 instead.
TEST(DialIMAPClient, FallsBackFrom143To993AndJoinsBothErrors) {
  std::atomic<int> logins{0};
  ScriptedTcpServer plain(plainServer("IMAP4rev1", &logins));
  ImapConnectOptions o{.connectHost = "127.0.0.1", .ports = {{143, plain.port()}, {993, 1}}};
  auto run = runIMAPSkill(requestFor("localhost", 143), o);
  ASSERT_FALSE(run);
  // Only the start is compared, because the text after the arrow comes from the failed connection
  // and may vary between systems.
  EXPECT_TRUE(run.error().text().starts_with("o servidor IMAP não suporta STARTTLS na porta 143; fallback automático "
                                             "para IMAPS 993 também falhou: não foi possível conectar ao servidor "
                                             "IMAP (tcp4://127.0.0.1:1 -> "))
      << run.error().text();
  EXPECT_EQ(logins.load(), 0);
}

TEST(ImapRoute, KeepsThePasswordOutOfTheJobMessage) {
  // A server that echoes what it was sent.
  ScriptedTcpServer server(imapPeer([](const std::string& line, const std::string& tag) {
    // Cutting the line after its first space removes the client's tag, so the refusal repeats the
    // whole LOGIN command with its arguments.
    return tag + (line.find("LOGIN") != std::string::npos ? " NO " + line.substr(line.find(' ') + 1) : " OK bye") +
           "\r\n";
  }));
  // The quote inside the password is escaped when sent as a quoted IMAP string, so the echo need
  // not match the password as typed. The check below looks for s3gr, the part before the quote,
  // which reads the same in both forms.
  auto body = LenientObject::parse(R"({"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                                   R"(,"user":"ana","password":" s3gr\"edo ","action":"list_folders"})");
  ASSERT_TRUE(body);
  // This goes through the route as a job does: prepare checks the body and returns a runner, which
  // then gets the context. The other tests call runIMAPSkill directly.
  auto run = imapRoute().prepare(*body, "app");
  ASSERT_TRUE(run);
  Executor executor("imap-route", 4);
  SkillServices services{.executor = &executor};
  SkillContext ctx{"app", "job", services};
  auto result = (*run)(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text().find("s3gr"), std::string::npos) << result.error().error.text();
  // The server's answer repeats the password, so none of it reaches the message.
  EXPECT_EQ(result.error().error.text(), "o servidor IMAP recusou o login");
  EXPECT_TRUE(result.error().result.is_null());
}

// A folder of 10,000 messages (UID = sequence number) on a scripted server
// that counts the FETCH commands it is sent.
ScriptedTcpServer::Script bigFolder(std::atomic<int>* fetches) {
  // Answers a FETCH with one line for each sequence number in its range, so 9951:10000 gives 50
  // messages, each with the subject assunto.
  return imapPeer([fetches](const std::string& line, const std::string& tag) {
    std::string reply;
    if (line.find(" EXAMINE ") != std::string::npos) reply = "* 10000 EXISTS\r\n";
    if (auto at = line.find(" FETCH "); at != std::string::npos) {
      ++*fetches;
      unsigned first = 0, last = 0;
      // The range starts right after " FETCH ", which is seven characters long.
      std::sscanf(line.c_str() + at + 7, "%u:%u", &first, &last);
      for (unsigned seq = first; seq <= last; ++seq)
        reply += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq) +
                 " RFC822.SIZE 10 FLAGS () ENVELOPE (NIL \"assunto\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n";
    }
    return reply + tag + " OK done\r\n";
  });
}

// The numbers follow from blocks of 50 taken from the newest message down. Ten blocks reach UID
// 9501, so uid_lt 9500 finds nothing. Offset 120 with limit 10 needs 130 matches and so a third
// block, and its first message is 10000 - 120 = 9880. With uid_gt 9960 the first block, down to
// 9951, holds all 40 matches. Without filters the page can be worked out from the sequence
// numbers, so 9910 down to 9891 comes in one FETCH.
TEST(ListIMAPMessages, ScansInBlocksUpToTheCap) {
  struct Case {
    std::string extra;
    int fetches;
    size_t count;
    uint32_t newest;
  };
  const Case cases[] = {
      {R"("subject":"nada")", 10, 0, 0},                       // 500 examined at most
      {R"("uid_lt":9500)", 10, 0, 0},                          // the cap comes before the bound
      {R"("uid_lt":9990,"limit":5)", 1, 5, 9989},
      {R"("uid_gt":9960,"limit":100)", 1, 40, 10000},          // the block reached UIDs not above the bound
      {R"("subject":"assunto","limit":10,"offset":120)", 3, 10, 9880},  // skipped matches carry over blocks
      {R"("limit":20,"offset":90)", 1, 20, 9910},              // the plain page: one FETCH
  };
  for (const auto& c : cases) {
    // The counter is declared before the server so that it is destroyed after it, as the script
    // holds a pointer to it.
    std::atomic<int> fetches{0};
    ScriptedTcpServer server(bigFolder(&fetches));
    auto body = LenientObject::parse(R"({"host":"127.0.0.1","user":"a","password":"p","action":"list_messages","port":)" +
                                     std::to_string(server.port()) + "," + c.extra + "}");
    ASSERT_TRUE(body);
    auto request = decodeIMAPRequest(*body)->normalize();
    ASSERT_TRUE(request) << request.error().text();
    auto run = runIMAPSkill(*request);
    ASSERT_TRUE(run) << c.extra << ": " << run.error().text();
    EXPECT_EQ(fetches.load(), c.fetches) << c.extra;
    EXPECT_EQ(run->result["count"], c.count) << c.extra;
    // An empty page has no first message to look at.
    if (c.count > 0) {
      EXPECT_EQ(run->result["messages"][0]["uid"], c.newest) << c.extra;
    }
  }
}

// The folder has one message, yet the server answers the FETCH with 1000 lines for it. The listing
// has to end in an error and not gather them all.
TEST(ListIMAPMessages, RefusesAPageFloodedWithAnswers) {
  ScriptedTcpServer server(imapPeer([](const std::string& line, const std::string& tag) {
    std::string reply;
    if (line.find(" EXAMINE ") != std::string::npos) reply = "* 1 EXISTS\r\n";
    if (line.find(" FETCH ") != std::string::npos)
      for (int i = 0; i < 1000; ++i) reply += "* 1 FETCH (UID 1 RFC822.SIZE 1)\r\n";
    return reply + tag + " OK done\r\n";
  }));
  auto body = LenientObject::parse(R"({"host":"127.0.0.1","user":"a","password":"p","action":"list_messages","port":)" +
                                   std::to_string(server.port()) + "}");
  auto run = runIMAPSkill(*decodeIMAPRequest(*body)->normalize());
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().text().find("respostas demais"), std::string::npos) << run.error().text();
}

// Four UIDs are asked for, three exist and four EXPUNGE lines come back. The expected count of 3
// matches neither the request nor the number of lines, so counting either would fail here.
TEST(DeleteIMAPMessages, ExpungesOnlyTheAskedUidsWhereTheServerCanAndCountsWhatWent) {
  struct Case {
    std::string capabilities;  // the answer to CAPABILITY after login
    std::string storeReply;    // the tagged line's status and text
    std::string expunge;       // the command sent, "" for none
    std::string outcome;       // the message, or the error
  };
  const Case cases[] = {
      {"IMAP4rev1 UIDPLUS", "OK done", "UID EXPUNGE 3:5,9", "3 mensagem(ns) apagada(s) de INBOX."},
      // Without UIDPLUS the plain EXPUNGE also takes another client's message
      // (the fourth one expunged); only the asked ones count.
      {"IMAP4rev1", "OK done", "EXPUNGE", "3 mensagem(ns) apagada(s) de INBOX."},
      {"IMAP4rev1 UIDPLUS", "NO [READ-ONLY] sem permissão", "", "sem permissão"},
  };
  for (const auto& c : cases) {
    // Guards commands, which the server's script fills while the skill runs and the test reads
    // afterwards.
    std::mutex mu;
    std::vector<std::string> commands;
    int searches = 0;
    ScriptedTcpServer server(imapPeer([&](const std::string& line, const std::string& tag) {
      std::string command = line.substr(line.find(' ') + 1);
      std::lock_guard lock(mu);
      commands.push_back(command);
      std::string out;
      if (command.starts_with("CAPABILITY")) out = "* CAPABILITY " + c.capabilities + "\r\n";
      if (command.starts_with("SELECT")) out = "* 10 EXISTS\r\n* OK [UIDVALIDITY 1] x\r\n";
      // UIDs 1..10 at sequence numbers 1..10; 9 was never there.
      if (command.starts_with("UID SEARCH")) out = ++searches == 1 ? "* SEARCH 3 4 5\r\n" : "* SEARCH\r\n";
      // Returns at once because the tagged line varies by case and the common OK below must not
      // follow it.
      if (command.starts_with("UID STORE")) return tag + " " + c.storeReply + "\r\n";
      // Each expunge moves the later messages down by one. Three times number 3 therefore means
      // UIDs 3, 4 and 5, and number 4 is by then UID 7, which nobody asked for.
      if (command.starts_with("EXPUNGE") || command.starts_with("UID EXPUNGE"))
        out = "* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n* 4 EXPUNGE\r\n";
      return out + tag + " OK done\r\n";
    }));
    NormalizedImapRequest r = requestFor("127.0.0.1", server.port());
    r.action = "delete_messages";
    r.uids = {3, 4, 5, 9};
    auto run = runIMAPSkill(r);
    std::lock_guard lock(mu);
    std::vector<std::string> expunges;
    for (const auto& command : commands)
      if (command.find("EXPUNGE") != std::string::npos) expunges.push_back(command);
    EXPECT_EQ(expunges, c.expunge.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expunge})
        << c.capabilities;
    // The STORE is expected in every case, with the UIDs 3, 4, 5 and 9 written as the set 3:5,9.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), commands.end());
    // After a refused STORE no expunge may follow: nothing was marked by this request, and a plain
    // EXPUNGE would still remove what others had marked.
    if (c.expunge.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().text(), c.outcome);
      continue;
    }
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->message, c.outcome);
    EXPECT_EQ(run->result["deleted_count"], 3);
    // The result repeats the UIDs as asked, 9 included, while deleted_count holds only those that
    // went.
    EXPECT_EQ(run->result["uids"], OrderedJson::array({3, 4, 5, 9}));
  }
}

// A server may send FETCH data nobody asked for. Here a whole message with UID 99 comes before the
// wanted one, and a line with only flags for UID 5 comes after it. The skill has to choose by UID
// and keep the body it already has.
TEST(GetIMAPMessage, TakesTheAskedMessageAmongUnsolicitedAnswers) {
  ScriptedTcpServer server(imapPeer([](const std::string& line, const std::string& tag) {
    std::string out;
    if (line.find(" EXAMINE ") != std::string::npos) out = "* 3 EXISTS\r\n";
    if (line.find(" UID FETCH 5 ") != std::string::npos) {
      std::string other = "Subject: outra\r\n\r\noutra\r\n";
      std::string mine = "Subject: minha\r\n\r\nminha\r\n";
      // The number in braces is the exact count of bytes that follow, so it is taken from the
      // string; a wrong count would make the client misread the rest of the answer.
      out = "* 2 FETCH (UID 99 BODY[] {" + std::to_string(other.size()) + "}\r\n" + other + ")\r\n" +
            "* 1 FETCH (UID 5 BODY[] {" + std::to_string(mine.size()) + "}\r\n" + mine +
            " ENVELOPE (NIL \"minha\" NIL NIL NIL NIL NIL NIL NIL NIL) FLAGS ())\r\n" +
            "* 1 FETCH (UID 5 FLAGS (\\Flagged))\r\n";
    }
    return out + tag + " OK done\r\n";
  }));
  NormalizedImapRequest r = requestFor("127.0.0.1", server.port());
  r.action = "get_message";
  r.uid = 5;
  auto run = runIMAPSkill(r);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->result["subject"], "minha");
  EXPECT_EQ(run->result["text"], "minha\r\n");
}

}  // namespace
}  // namespace quorvel
