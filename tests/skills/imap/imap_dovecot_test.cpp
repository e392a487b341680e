// The IMAP skill against a real server (Dovecot) with a seeded Maildir.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "skills/imap/imap_skill.h"
#include "tests/skills/imap/imap_test_requests.h"
#include "tests/support/imap_test_server.h"

namespace quorvel {
namespace {

using test::ImapTestServer;

// The fixture shares one server and one seeded mailbox across the whole suite, so the tests may
// read mail but must not add, delete or flag it. Folder counts, UIDs and the final seen check all
// depend on that state staying as seeded.
class ImapDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ImapTestServer::start();
    ASSERT_TRUE(started) << started.error().text();
    // The fixture owns the server through this raw pointer from here until TearDownTestSuite
    // deletes it. It stays null if the start fails, and deleting null there is harmless.
    server_ = std::move(*started).release();
    // Messages go in ascending order into an empty INBOX, so message i gets UID i. The expected
    // UID lists below rely on that. Messages 37 and 55 carry MIME encoded words, so their text
    // only matches a filter once the header has been decoded.
    for (int i = 1; i <= 100; ++i) {
      std::string from = i == 55 ? "=?utf-8?q?Jos=C3=A9_Silva?= <jose@example.com>"
                                 : fmt::format("Remetente {} <r{}@example.org>", i, i);
      std::string subject = i == 37 ? "=?utf-8?q?fatura_de_mar=C3=A7o?=" : fmt::format("Mensagem {:03}", i);
      // The minute is i % 60 to stay a valid time past message 59; message 100 is therefore dated
      // 14:40:09.
      std::string raw = fmt::format(
          "From: {}\r\nTo: ana@example.test\r\nSubject: {}\r\nDate: Thu, 05 Mar 2026 14:{:02}:09 -0300\r\n"
          "Message-ID: <m{}@example.org>\r\n\r\ncorpo {}\r\n",
          from, subject, i % 60, i, i);
      ASSERT_TRUE(server_->addMessage("", {raw}));
    }
    // The true flag stores this message as already seen, which is why Sent is later expected to
    // have no unseen mail.
    ASSERT_TRUE(server_->addMessage("Sent", {"Subject: enviada\r\n\r\nx\r\n", true}));
    // The third name is modified UTF-7, IMAP's encoding for mailbox names, in which &AME- stands
    // for Á. The skill must report it decoded as "Lixeira Área".
    for (std::string_view folder : {"Arquivo", "Arquivo.2024", "Lixeira &AME-rea", "Vazia"})
      ASSERT_TRUE(server_->addFolder(folder));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The extra text is a JSON fragment that starts with its own comma, such as ,"limit":1, because
  // it continues an object that already has members.
  static NormalizedImapRequest request(int port, std::string action, std::string extra = "",
                                       std::string password = ImapTestServer::password()) {
    return test::imapTestRequest(ImapTestServer::login(), password, port, action, extra);
  }
  static ImapConnectOptions options() {
    // Requests name the usual ports, and this map redirects them to the ports the test server
    // really listens on. Both 143 and 2143 reach the plain listener, so 2143 covers a non-standard
    // port that still has to try STARTTLS.
    return {.connectHost = "127.0.0.1",
            .ports = {{143, server_->plainPort()}, {993, server_->tlsPort()}, {2143, server_->plainPort()}}};
  }
  // Keeps the order of the result, so comparing against a list also checks newest-first sorting.
  static std::vector<uint32_t> uids(const OrderedJson& result) {
    std::vector<uint32_t> out;
    for (const auto& m : result["messages"]) out.push_back(m["uid"].get<uint32_t>());
    return out;
  }

  static ImapTestServer* server_;
};
ImapTestServer* ImapDovecot::server_ = nullptr;

TEST_F(ImapDovecot, ListsFoldersOnEveryPortSortedWithCounts) {
  struct Case {
    int port;
    bool implicitTls;
  };
  for (auto c : {Case{993, true}, Case{143, false}, Case{2143, false}}) {
    SCOPED_TRACE(c.port);
    auto run = runIMAPSkill(request(c.port, "list_folders"), options());
    ASSERT_TRUE(run) << run.error().text();
    const auto& r = run->result;
    EXPECT_EQ(run->message, "6 pasta(s) IMAP listada(s).");
    EXPECT_EQ(r["message"], run->message);
    EXPECT_EQ(r["implicit_tls"], c.implicitTls);
    EXPECT_EQ(r["starttls_attempted"], !c.implicitTls);
    EXPECT_EQ(r["port"], c.port);
    EXPECT_EQ(r["count"], 6);
    std::vector<std::string> names;
    for (const auto& f : r["folders"]) names.push_back(f["name"]);
    // INBOX gets no special place in the order; it sorts third by name, hence the index 2 below,
    // and Sent is at index 4.
    EXPECT_EQ(names, (std::vector<std::string>{"Arquivo", "Arquivo.2024", "INBOX", "Lixeira Área", "Sent", "Vazia"}));
    const auto& inbox = r["folders"][2];
    EXPECT_EQ(inbox["folder_uuid"], stableIMAPFolderUUID("localhost", ImapTestServer::login(), "INBOX"));
    EXPECT_EQ(inbox["messages"], 100);
    EXPECT_EQ(inbox["unseen"], 100);
    EXPECT_EQ(inbox["delimiter"], ".");
    EXPECT_EQ(r["folders"][4]["unseen"], 0);
    // Keys of the result object in ascending order, the folder's as recorded.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The JSON type keeps insertion order, so this fails if the keys are produced in another
    // order, even with the same contents.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "count", "folder_uuid", "folders", "host", "implicit_tls",
                                              "mailbox", "message", "port", "starttls_attempted"}));
    EXPECT_EQ(inbox.begin().key(), "name");
  }
}

TEST_F(ImapDovecot, PagesNewestFirstBySequenceNumbers) {
  struct Case {
    std::string extra;
    std::vector<uint32_t> uids;
    std::string message;
  };
  std::vector<uint32_t> newest;
  for (uint32_t u = 100; u > 80; --u) newest.push_back(u);
  std::vector<uint32_t> oldest;
  for (uint32_t u = 10; u >= 1; --u) oldest.push_back(u);
  // Offset counts back from the newest message. Without a limit, 20 messages come back, UIDs 100
  // to 81; offset 90 leaves only 10 to 1, and offset 100 runs off the end, which is an empty
  // success and not an error.
  const Case cases[] = {
      {"", newest, "20 mensagem(ns) listada(s) em INBOX."},
      {R"(,"limit":20,"offset":90)", oldest, "10 mensagem(ns) listada(s) em INBOX."},
      {R"(,"limit":20,"offset":100)", {}, "0 mensagem(ns) listada(s) em INBOX."},
  };
  for (const auto& c : cases) {
    auto run = runIMAPSkill(request(993, "list_messages", c.extra), options());
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(uids(run->result), c.uids) << c.extra;
    EXPECT_EQ(run->message, c.message);
    EXPECT_EQ(run->result["count"], c.uids.size());
  }
  auto run = runIMAPSkill(request(993, "list_messages", R"(,"limit":1)"), options());
  ASSERT_TRUE(run);
  const auto& m = run->result["messages"][0];
  EXPECT_EQ(m["subject"], "Mensagem 100");
  EXPECT_EQ(m["from"][0], "Remetente 100 <r100@example.org>");
  EXPECT_EQ(m["date"], "2026-03-05T14:40:09-03:00");
  EXPECT_EQ(m["message_id"], "<m100@example.org>");
  EXPECT_EQ(m["seen"], false);
  EXPECT_EQ(m["mailbox"], "INBOX");
}

TEST_F(ImapDovecot, FiltersScanBackwardsAndLeaveFlagsAlone) {
  struct Case {
    std::string extra;
    std::vector<uint32_t> uids;
  };
  std::vector<uint32_t> below50;
  for (uint32_t u = 49; u > 29; --u) below50.push_back(u);
  // Text filters ignore case, also for Ç, and look at decoded headers; the from filter matches the
  // display name or the address. UID bounds are exclusive: uid_lt 50 starts at 49 and stops at 30
  // because of the default limit. Limit and offset count matches, so offset 3 skips 100, 99 and 98
  // and gives 97 and 96.
  const Case cases[] = {
      {R"(,"subject":"FATURA")", {37}},
      {R"(,"subject":"fatura de MARÇO")", {37}},
      {R"(,"from":"SILVA")", {55}},
      {R"(,"from":"jose@example")", {55}},
      {R"(,"uid_lt":50)", below50},
      {R"(,"subject":"mensagem","uid_gt":95)", {100, 99, 98, 97, 96}},
      {R"(,"subject":"mensagem","limit":2,"offset":3)", {97, 96}},
      {R"(,"subject":"nada")", {}},
  };
  for (const auto& c : cases) {
    auto run = runIMAPSkill(request(993, "list_messages", c.extra), options());
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(uids(run->result), c.uids) << c.extra;
  }
  // An IMAP server marks a message seen when its body is fetched without PEEK, so a zero count on
  // the server shows that none of the listings above did that.
  EXPECT_EQ(server_->seenCount(""), 0u);
  auto all = runIMAPSkill(request(993, "list_messages", R"(,"limit":100)"), options());
  ASSERT_TRUE(all);
  for (const auto& m : all->result["messages"]) EXPECT_EQ(m["seen"], false) << m["uid"];
}

TEST_F(ImapDovecot, ChoosesTheFolderByItsStableId) {
  std::string lixeira = stableIMAPFolderUUID("localhost", ImapTestServer::login(), "Lixeira Área");
  // The spaces around the id are deliberate: it must be trimmed before it is compared with the
  // folders' ids.
  auto run = runIMAPSkill(request(993, "list_messages", fmt::format(R"(,"folder_uuid":" {} ")", lixeira)), options());
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->message, "0 mensagem(ns) listada(s) em Lixeira Área.");
  // The mailbox field still says INBOX although another folder was listed; the message text and
  // folder_uuid tell which one was really used.
  EXPECT_EQ(run->result["mailbox"], "INBOX");
  EXPECT_EQ(run->result["folder_uuid"], lixeira);

  auto sent = runIMAPSkill(request(993, "list_messages", R"(,"mailbox":"Sent")"), options());
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->result["count"], 1);
  EXPECT_EQ(sent->result["messages"][0]["seen"], true);
  EXPECT_EQ(sent->result["messages"][0]["folder_uuid"], stableIMAPFolderUUID("localhost", ImapTestServer::login(), "Sent"));

  // A well-formed id that matches no folder must fail rather than fall back to INBOX. An unknown
  // mailbox name fails too, but there the server's own wording has to survive in the error.
  auto gone = runIMAPSkill(request(993, "list_messages", R"(,"folder_uuid":"00000000-0000-5000-8000-000000000000")"),
                           options());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "folder_uuid IMAP não encontrado");
  auto missing = runIMAPSkill(request(993, "list_messages", R"(,"mailbox":"Nao Existe")"), options());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("Mailbox doesn't exist"), std::string::npos) << missing.error().text();
}

// Last: the server slows down logins from an address after failed ones.
TEST_F(ImapDovecot, TriesImplicitTlsAfterAWrongPasswordOn143) {
  auto run = runIMAPSkill(request(143, "list_folders", "", "errada"), options());
  ASSERT_FALSE(run);
  // Both failures are reported in order, first the one on 143 and then the one from the retry on
  // 993, so the user sees that the fallback ran.
  EXPECT_EQ(run.error().text(), "Authentication failed.; fallback automático para IMAPS 993 também falhou: "
                                "Authentication failed.");
}

}  // namespace
}  // namespace quorvel
