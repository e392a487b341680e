// The IMAP skill's message actions against a real server (Dovecot) seeded
// with built MIME messages.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>

#include "base/file_io.h"
#include "skills/imap_skill.h"
#include "tests/skills/imap_test_requests.h"
#include "tests/support/imap_test_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::ImapTestServer;

// An alternative with an inline CID image and a PDF attachment.
constexpr const char* kBoleto =
    "From: =?utf-8?q?Cobran=C3=A7a?= <cobranca@banco.example>\n"
    "To: Ana <ana@example.test>\nSubject: =?iso-8859-1?q?Boleto_de_mar=E7o?=\n"
    "Date: Thu, 05 Mar 2026 14:07:09 -0300\nMessage-ID: <boleto@banco.example>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=outer\n\n"
    "--outer\nContent-Type: multipart/related; boundary=rel\n\n"
    "--rel\nContent-Type: multipart/alternative; boundary=alt\n\n"
    "--alt\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Segue o boleto de mar=E7o.\n"
    "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>Segue o boleto <img src=\"cid:logo1\"></p>\n--alt--\n"
    "--rel\nContent-Type: image/png\nContent-ID: <logo1>\nContent-Disposition: inline\n"
    "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
    "--rel\nContent-Type: image/gif\nContent-ID: <spacer>\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--rel--\n"
    "--outer\nContent-Type: application/pdf; name=boleto.pdf\nContent-Disposition: attachment; filename=boleto.pdf\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--outer--\n";

// There is no plain part, so the text has to be derived from the HTML. The bytes E7 and E3 are ç
// and ã in iso-8859-1, while &oacute; is an HTML entity that the charset decoding does not touch.
constexpr const char* kHtmlOnly =
    "From: loja@example.org\nTo: ana@example.test\nSubject: Oferta\nDate: Fri, 06 Mar 2026 09:00:00 +0000\n"
    "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "<html><body><p>Promo=E7=E3o</p><p>s&oacute; hoje<br>fim</p></body></html>\n";

// Two plain parts in other charsets, one of them inside a nested multipart.
constexpr const char* kCharsets =
    "From: a@example.org\nTo: ana@example.test\nCc: Bia <bia@example.org>\nSubject: Charsets\n"
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain; charset=windows-1252\n\nCaf\xE9 \x80 5\n"
    "--m\nContent-Type: multipart/mixed; boundary=n\n\n"
    "--n\nContent-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ18XU\n--n--\n"
    "--m--\n";

// Unnamed parts and names a folder must not take as they are.
constexpr const char* kOddNames =
    "From: a@example.org\nSubject: Nomes\nContent-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\nnomes\n"
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment\n\nPDF0\n"
    "--m\nContent-Type: application/gzip\nContent-Disposition: attachment; filename=archive.tar.gz\n\nGZ\n"
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename*=utf-8''C%3A%5Cx%5Cevil%3An%2A.pdf\n\nEVIL\n"
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"../../up.pdf\"\n\nUP\n"
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"a?b|c.pdf\"\n\nQ\n"
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"..\"\n\nDOTS\n"
    "--m\nContent-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: image/png\nContent-Disposition: inline\nContent-ID: logo1\n\nPNG\n"
    "--r\nContent-Type: image/png\nContent-Disposition: inline\n\nNOID\n"
    "--r\nContent-Type: text/calendar\nContent-Disposition: inline\nContent-ID: <cal>\n\nCAL\n--r--\n"
    "--m--\n";

// One server serves the whole suite, and the tests name its messages by UID, so they must only
// read. A test that deleted or flagged a message would change what the others see.
class ImapDovecotContent : public ::testing::Test {
 protected:
  // A static member has to be filled before any test object exists, so the server is released from
  // its unique_ptr into a raw pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto started = ImapTestServer::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started).release();
    // The order gives the UIDs the tests rely on: kBoleto is 1, kHtmlOnly 2, kCharsets 3 and
    // kOddNames 4. A new message belongs at the end.
    for (const char* raw : {kBoleto, kHtmlOnly, kCharsets, kOddNames})
      ASSERT_TRUE(server_->addMessage("", {test::crlfLines(raw)}));
  }
  // Deleting a null pointer does nothing, which covers a server that did not start.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The request names port 993, which the options map to the server's own TLS port on 127.0.0.1.
  // The skill thus follows its rules for IMAPS without the test needing a privileged port. The
  // text in extra is pasted into the JSON, so it must begin with a comma.
  static Result<ImapRunOutcome> run(std::string action, std::string extra = "") {
    return runIMAPSkill(test::imapTestRequest(ImapTestServer::login(), ImapTestServer::password(), 993, action, extra),
                        {.connectHost = "127.0.0.1", .ports = {{993, server_->tlsPort()}}});
  }

  static ImapTestServer* server_;
};
ImapTestServer* ImapDovecotContent::server_ = nullptr;

// An item without the key gives "<absent>", so the list keeps its length and the comparison shows
// which item lacks it.
std::vector<std::string> values(const OrderedJson& list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(std::string(key), std::string("<absent>")));
  return out;
}

// Message 1 nests an alternative inside a related part inside a mixed one, so text, HTML, image
// and attachment each have to be found at a different place in the tree.
TEST_F(ImapDovecotContent, GetMessageGivesEveryKeyAndLeavesSeenAlone) {
  auto got = run("get_message", R"(,"uid":1)");
  ASSERT_TRUE(got) << got.error().text();
  const OrderedJson& r = got->result;
  EXPECT_EQ(got->message, "Mensagem 1 carregada com sucesso.");
  EXPECT_EQ(r["message"], got->message);
  EXPECT_EQ(r["uid"], 1);
  EXPECT_EQ(r["subject"], "Boleto de março");
  EXPECT_EQ(r["from"], OrderedJson::array({"Cobrança <cobranca@banco.example>"}));
  EXPECT_EQ(r["to"], OrderedJson::array({"Ana <ana@example.test>"}));
  EXPECT_EQ(r["cc"], OrderedJson::array());
  EXPECT_EQ(r["reply_to"], OrderedJson::array({"Cobrança <cobranca@banco.example>"}));  // the server fills it from From
  EXPECT_EQ(r["date"], "2026-03-05T14:07:09-03:00");
  EXPECT_EQ(r["message_id"], "<boleto@banco.example>");
  EXPECT_EQ(r["seen"], false);
  // The text has no line break at its end because in MIME the break before a boundary belongs to
  // the boundary.
  EXPECT_EQ(r["text"], "Segue o boleto de março.");
  EXPECT_EQ(r["html"], "<p>Segue o boleto <img src=\"cid:logo1\"></p>");
  ASSERT_EQ(r["attachments"].size(), 1u);
  // Sizes count decoded bytes: the 12 base64 characters of the PDF give 9 bytes, and the 12 of the
  // image, one of them padding, give 8.
  EXPECT_EQ(dumpJson(r["attachments"][0]), R"({"file_name":"boleto.pdf","content_type":"application/pdf","size_bytes":9})");
  // The GIF has a Content-ID too, but it is not marked inline and is left out. The PNG has no name
  // of its own, so it gets one from its Content-ID and type.
  ASSERT_EQ(r["cid_images"].size(), 1u);
  EXPECT_EQ(dumpJson(r["cid_images"][0]),
            R"({"content_id":"logo1","file_name":"logo1.png","content_type":"image/png","size_bytes":8})");
  // The whole list of keys is compared, in order, so a key that is added, lost or moved fails the
  // test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "answered", "attachments", "cc", "cid_images", "date", "deleted",
                                            "flagged", "folder_uuid", "from", "host", "html", "implicit_tls", "mailbox",
                                            "message", "message_id", "port", "reply_to", "seen", "size_bytes",
                                            "starttls_attempted", "subject", "text", "to", "uid"}));
  // Loading it did not mark it read.
  auto again = run("get_message", R"(,"uid":1)");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->result["seen"], false);
  // The server itself is asked as well, so the check does not rest on the flag the skill reports.
  EXPECT_EQ(server_->seenCount(""), 0u);
}

// Message 2 has only HTML in iso-8859-1, and message 3 has two plain parts in different charsets.
// Whatever the source, the results are in UTF-8.
TEST_F(ImapDovecotContent, GetMessageBodiesAcrossCharsetsAndHtmlOnly) {
  auto html = run("get_message", R"(,"uid":2)");
  ASSERT_TRUE(html) << html.error().text();
  // This message is not multipart, so no boundary takes the final line break and it stays in the
  // body.
  EXPECT_EQ(html->result["html"], "<html><body><p>Promoção</p><p>s&oacute; hoje<br>fim</p></body></html>\r\n");
  // Paragraph ends and <br> become line breaks and the tags go, but the entity &oacute; stays as
  // written.
  EXPECT_EQ(html->result["text"], "Promoção\ns&oacute; hoje\nfim");
  EXPECT_EQ(html->result["attachments"], OrderedJson::array());
  EXPECT_EQ(html->result["cid_images"], OrderedJson::array());
  EXPECT_EQ(html->result["cc"], OrderedJson::array());
  EXPECT_EQ(html->result["message_id"], "");

  auto mixed = run("get_message", R"(,"uid":3)");
  ASSERT_TRUE(mixed) << mixed.error().text();
  // The two plain parts are joined by a line with two hyphens, the nested one included. Byte 80 is
  // the euro sign in windows-1252, and the base64 text decodes to six koi8-r letters.
  EXPECT_EQ(mixed->result["text"], "Café € 5\n--\nПривет");
  EXPECT_EQ(mixed->result["html"], "");
  EXPECT_EQ(mixed->result["cc"], OrderedJson::array({"Bia <bia@example.org>"}));
  // No Date header: the server's internal date stands in.
  EXPECT_FALSE(mixed->result["date"].get<std::string>().empty());
}

// In IMAP a UID FETCH for a UID that does not exist still ends in OK, so the skill has to notice
// that no message came back.
TEST_F(ImapDovecotContent, AMissingUidIsNotFound) {
  for (const char* action : {"get_message", "list_attachments", "list_cid_images"}) {
    auto got = run(action, R"(,"uid":999)");
    ASSERT_FALSE(got) << action;
    EXPECT_EQ(got.error().text(), "mensagem não encontrada") << action;
  }
}

// Message 4 has six parts marked as attachments, and they are listed in the order of the message.
// The nameless one gets attachment-1.pdf; the others keep the names they were sent with, even ".."
// and "../../up.pdf".
TEST_F(ImapDovecotContent, ListsAttachmentsAndInlineImagesByLevel) {
  auto attachments = run("list_attachments", R"(,"uid":4)");
  ASSERT_TRUE(attachments) << attachments.error().text();
  EXPECT_EQ(attachments->message, "6 anexo(s) encontrado(s) na mensagem 4.");
  EXPECT_EQ(attachments->result["count"], 6);
  EXPECT_EQ(attachments->result["uid"], 4);
  EXPECT_EQ(values(attachments->result["attachments"], "file_name"),
            (std::vector<std::string>{"attachment-1.pdf", "archive.tar.gz", "C:\\x\\evil:n*.pdf", "../../up.pdf",
                                      "a?b|c.pdf", ".."}));
  // This Content-ID is written without angle brackets, yet it gives the same logo1 as the
  // bracketed one in message 1.
  auto images = run("list_cid_images", R"(,"uid":4)");
  ASSERT_TRUE(images) << images.error().text();
  EXPECT_EQ(images->message, "1 imagem(ns) CID encontrada(s) na mensagem 4.");
  // No Content-ID, or no image: not a CID image.
  EXPECT_EQ(dumpJson(images->result["cid_images"]),
            R"([{"content_id":"logo1","file_name":"logo1.png","content_type":"image/png","size_bytes":3}])");

  // A message without attachments is a success with an empty array and a count of 0, unlike a UID
  // that does not exist.
  auto none = run("list_attachments", R"(,"uid":2)");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->result["attachments"], OrderedJson::array());
  EXPECT_EQ(none->message, "0 anexo(s) encontrado(s) na mensagem 2.");
}

}  // namespace
}  // namespace quorvel
