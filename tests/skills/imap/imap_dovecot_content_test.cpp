// The IMAP skill's message actions against a real server (Dovecot) seeded
// with built MIME messages.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "skills/imap/imap_skill.h"
#include "tests/skills/imap/imap_test_requests.h"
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

// Has no plain part, so the text must be derived from the HTML. The charset bytes and the entity
// "&oacute;" are decoded at different stages, which the test of the bodies tells apart.
constexpr const char* kHtmlOnly =
    "From: loja@example.org\nTo: ana@example.test\nSubject: Oferta\nDate: Fri, 06 Mar 2026 09:00:00 +0000\n"
    "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "<html><body><p>Promo=E7=E3o</p><p>s&oacute; hoje<br>fim</p></body></html>\n";

// Two plain parts in other charsets, one of them inside a nested multipart.
constexpr const char* kCharsets =
    "From: a@example.org\nTo: ana@example.test\nCc: Bia <bia@example.org>\nSubject: Caf\xE9 sem r\xF3tulo\n"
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
    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"|.pdf\"\n\nBAR\n"
    "--m\nContent-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: image/png\nContent-Disposition: inline\nContent-ID: logo1\n\nPNG\n"
    "--r\nContent-Type: image/png\nContent-Disposition: inline\n\nNOID\n"
    "--r\nContent-Type: text/calendar\nContent-Disposition: inline\nContent-ID: <cal>\n\nCAL\n--r--\n"
    "--m--\n";

// One server is started for the whole suite and seeded once, and the tests name its messages by
// UID. They only read the inbox, and must keep doing so, unread flags included, or other tests
// would see the change. Deletion has a folder of its own. What a test writes goes to a directory
// made for that test.
class ImapDovecotContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appData_ = new TempDir;
    // Set before the server or the skill is used, so that application data lands in the temporary
    // directory.
    appDataEnv_ = new ScopedEnv("APPDATA", appData_->path().string());
    auto started = ImapTestServer::start();
    ASSERT_TRUE(started) << started.error().text();
    // The static pointer takes over ownership; the tear-down deletes it.
    server_ = std::move(*started).release();
    // The order fixes the UIDs used throughout: kBoleto is 1, kHtmlOnly 2, kCharsets 3 and
    // kOddNames 4. A new message goes after the large one, which is 5.
    for (const char* raw : {kBoleto, kHtmlOnly, kCharsets, kOddNames})
      ASSERT_TRUE(server_->addMessage("", {test::crlfLines(raw)}));
    ASSERT_TRUE(server_->addMessage("", {largeMessage()}));
    // Ten small messages, UIDs 1 to 10, for the deletion test alone.
    for (int i = 1; i <= 10; ++i)
      ASSERT_TRUE(server_->addMessage("Apagar", {fmt::format("Subject: apagar {}\r\n\r\nx\r\n", i)}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    // Undone in the reverse order of the set-up: the variable goes before the directory it names.
    delete appDataEnv_;
    delete appData_;
  }

  // Bytes of every value, so that a piece lost or repeated shows.
  static std::string largeContent() {
    std::string out;
    // Without the i / 7 term the bytes would repeat every 256, and a lost block of that size would
    // go unseen. The loop ends at exactly 3 MiB, 3145728 bytes.
    for (size_t i = 0; out.size() < (size_t{3} << 20); ++i) out += static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
  }
  // Larger than what the client keeps in memory: it travels through a file.
  static std::string largeMessage() {
    std::string raw = test::crlfLines(
        "From: a@example.org\nSubject: Grande\nContent-Type: multipart/mixed; boundary=m\n\n"
        "--m\nContent-Type: text/plain\n\ngrande\n"
        "--m\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=dados.bin\n"
        "Content-Transfer-Encoding: base64\n\n");
    std::string encoded = base64Encode(largeContent());
    // Lines of 76 characters, as MIME asks at most: 3145728 bytes become 4194304 characters, or
    // 55189 lines. They get their CRLF here because crlfLines was applied only to the headers
    // above.
    for (size_t i = 0; i < encoded.size(); i += 76) raw += encoded.substr(i, 76) + "\r\n";
    return raw + "--m--\r\n";
  }
  // Where a message too large for memory is kept while it is worked on; it must be empty again
  // afterwards.
  static fs::path spillFolder() { return productSysDir() / "imap"; }

  // The requests keep naming port 993, and this table sends that port to the one the test server
  // listens on.
  static ImapConnectOptions options() { return {.connectHost = "127.0.0.1", .ports = {{993, server_->tlsPort()}}}; }
  // The extra text is spliced into the request's JSON behind other fields, so it has to begin with
  // a comma, as in ,"uid":1.
  static Result<ImapRunOutcome> run(std::string action, std::string extra = "") {
    return runIMAPSkill(test::imapTestRequest(ImapTestServer::login(), ImapTestServer::password(), 993, action, extra),
                        options());
  }

  static ImapTestServer* server_;
  static TempDir* appData_;
  static ScopedEnv* appDataEnv_;
  // Must stay above home_, whose initializer reads its path. Both are new for each test, since the
  // framework builds a fixture object per test.
  TempDir out_;
  // The saves go inside the home folder, as the skill allows.
  ScopedEnv home_{"HOME", out_.path().string()};
};
ImapTestServer* ImapDovecotContent::server_ = nullptr;
TempDir* ImapDovecotContent::appData_ = nullptr;
ScopedEnv* ImapDovecotContent::appDataEnv_ = nullptr;

// Sorted, because a directory is read in no fixed order. With the error code a folder that does
// not exist gives an empty list instead of an exception.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> values(const OrderedJson& list, std::string_view key) {
  std::vector<std::string> out;
  // An absent key becomes a visible marker, so the comparison fails with a readable list instead
  // of an exception.
  for (const auto& item : list) out.push_back(item.value(std::string(key), std::string("<absent>")));
  return out;
}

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
  // Decoded from quoted-printable ISO-8859-1. The line break before a boundary belongs to the
  // boundary, so the body ends without one.
  EXPECT_EQ(r["text"], "Segue o boleto de março.");
  EXPECT_EQ(r["html"], "<p>Segue o boleto <img src=\"cid:logo1\"></p>");
  ASSERT_EQ(r["attachments"].size(), 1u);
  // Sizes are those of the decoded content: "JVBERi0xLjQK" is "%PDF-1.4" and a line feed, 9 bytes.
  EXPECT_EQ(dumpJson(r["attachments"][0]), R"({"file_name":"boleto.pdf","content_type":"application/pdf","size_bytes":9})");
  // The GIF has a Content-ID but no disposition, and appears neither here nor among the
  // attachments. The PNG has no file name, so it gets one from its id and its type.
  ASSERT_EQ(r["cid_images"].size(), 1u);
  EXPECT_EQ(dumpJson(r["cid_images"][0]),
            R"({"content_id":"logo1","file_name":"logo1.png","content_type":"image/png","size_bytes":8})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The comparison covers order as well as presence. The keys come in alphabetical order, so a new
  // one must be added at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "answered", "attachments", "cc", "cid_images", "date", "deleted",
                                            "flagged", "folder_uuid", "from", "host", "html", "implicit_tls", "mailbox",
                                            "message", "message_id", "port", "reply_to", "seen", "size_bytes",
                                            "starttls_attempted", "subject", "text", "to", "uid"}));
  // Loading it did not mark it read.
  auto again = run("get_message", R"(,"uid":1)");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->result["seen"], false);
  // Asks the server itself, in case the skill's own answer was wrong about the flag.
  EXPECT_EQ(server_->seenCount(""), 0u);
}

TEST_F(ImapDovecotContent, GetMessageBodiesAcrossCharsetsAndHtmlOnly) {
  auto html = run("get_message", R"(,"uid":2)");
  ASSERT_TRUE(html) << html.error().text();
  // The HTML is only converted to UTF-8: entities stay, and so does the last line break, since no
  // boundary follows to claim it.
  EXPECT_EQ(html->result["html"], "<html><body><p>Promoção</p><p>s&oacute; hoje<br>fim</p></body></html>\r\n");
  // The ends of a paragraph and a <br> become line breaks, entities are decoded, and the break at
  // the end is dropped.
  EXPECT_EQ(html->result["text"], "Promoção\nsó hoje\nfim");
  EXPECT_EQ(html->result["attachments"], OrderedJson::array());
  EXPECT_EQ(html->result["cid_images"], OrderedJson::array());
  EXPECT_EQ(html->result["cc"], OrderedJson::array());
  EXPECT_EQ(html->result["message_id"], "");

  auto mixed = run("get_message", R"(,"uid":3)");
  ASSERT_TRUE(mixed) << mixed.error().text();
  // Plain parts are joined with a line of "--", also across nesting levels, and each is decoded by
  // its own charset first: byte 80 is "€" in Windows-1252, and the second part is base64 over
  // KOI8-R.
  EXPECT_EQ(mixed->result["text"], "Café € 5\n--\nПривет");
  EXPECT_EQ(mixed->result["html"], "");
  EXPECT_EQ(mixed->result["cc"], OrderedJson::array({"Bia <bia@example.org>"}));
  // The header carries raw bytes E9 and F3 without any charset label, read as Windows-1252.
  EXPECT_EQ(mixed->result["subject"], "Café sem rótulo");
  // No Date header: the server's internal date stands in.
  EXPECT_FALSE(mixed->result["date"].get<std::string>().empty());
}

// An IMAP server answers a fetch of an unknown UID with success and no data, so the skill itself
// has to turn the missing message into an error.
TEST_F(ImapDovecotContent, AMissingUidIsNotFound) {
  for (const char* action : {"get_message", "list_attachments", "list_cid_images"}) {
    auto got = run(action, R"(,"uid":999)");
    ASSERT_FALSE(got) << action;
    EXPECT_EQ(got.error().text(), "mensagem não encontrada") << action;
  }
}

TEST_F(ImapDovecotContent, ListsAttachmentsAndInlineImagesByLevel) {
  auto attachments = run("list_attachments", R"(,"uid":4)");
  ASSERT_TRUE(attachments) << attachments.error().text();
  EXPECT_EQ(attachments->message, "7 anexo(s) encontrado(s) na mensagem 4.");
  EXPECT_EQ(attachments->result["count"], 7);
  EXPECT_EQ(attachments->result["uid"], 4);
  // The listing shows names as the message gives them, path parts included; they are cleaned only
  // when a file is saved. The unnamed part is the exception and gets a number and an extension
  // from its type.
  EXPECT_EQ(values(attachments->result["attachments"], "file_name"),
            (std::vector<std::string>{"attachment-1.pdf", "archive.tar.gz", "C:\\x\\evil:n*.pdf", "../../up.pdf",
                                      "a?b|c.pdf", "..", "|.pdf"}));
  // This part's Content-ID is written without angle brackets and still counts. It is also nested
  // one level down, which must not hide it.
  auto images = run("list_cid_images", R"(,"uid":4)");
  ASSERT_TRUE(images) << images.error().text();
  EXPECT_EQ(images->message, "1 imagem(ns) CID encontrada(s) na mensagem 4.");
  // No Content-ID, or no image: not a CID image.
  EXPECT_EQ(dumpJson(images->result["cid_images"]),
            R"([{"content_id":"logo1","file_name":"logo1.png","content_type":"image/png","size_bytes":3}])");

  // A message without attachments is a success with an empty list, not an error.
  auto none = run("list_attachments", R"(,"uid":2)");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->result["attachments"], OrderedJson::array());
  EXPECT_EQ(none->message, "0 anexo(s) encontrado(s) na mensagem 2.");
}

TEST_F(ImapDovecotContent, SavesAttachmentsUnderFreeNamesInAFolderItCreates) {
  // Neither of the two folders exists yet, so the skill has to create the whole path.
  fs::path target = out_.path() / "novos" / "anexos";
  std::string extra = fmt::format(R"(,"uid":1,"target_dir":"{}")", target.string());
  struct Round {
    std::string names;
    std::string file;
  };
  // The same part is saved three times and nothing is overwritten: each round takes the next free
  // number. The names chosen are compared without regard to case or surrounding spaces, and one
  // that matches nothing is passed over if another does.
  const Round rounds[] = {{"", "boleto.pdf"}, {R"(,"attachment_names":["BOLETO.PDF"])", "boleto-2.pdf"},
                          {R"(,"attachment_names":[" boleto.pdf ","outro.pdf"])", "boleto-3.pdf"}};
  for (const auto& round : rounds) {
    auto saved = run("save_attachments", extra + round.names);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->message, fmt::format("1 anexo(s) salvo(s) em {}.", target.string()));
    EXPECT_EQ(saved->result["target_dir"], target.string());
    EXPECT_EQ(saved->result["count"], 1);
    // The doubled braces are literal ones for the formatter; the plain pairs are filled in.
    EXPECT_EQ(dumpJson(saved->result["saved_files"][0]),
              fmt::format(R"({{"file_name":"{}","path":"{}","content_type":"application/pdf","size_bytes":9}})",
                          round.file, (target / round.file).string()));
    EXPECT_EQ(readFile(target / round.file).value_or(""), "%PDF-1.4\n");
  }
  // A name that matches no part saves nothing.
  auto none = run("save_attachments", extra + R"(,"attachment_names":["outro.pdf"])");
  // Choosing only unknown names is a success with a count of 0, and the folder stays as it was.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->result["count"], 0);
  EXPECT_EQ(entries(target), (std::vector<std::string>{"boleto-2.pdf", "boleto-3.pdf", "boleto.pdf"}));
  EXPECT_EQ(server_->seenCount(""), 0u);
}

TEST_F(ImapDovecotContent, UnsafeAndOddNamesStayInsideTheFolder) {
  fs::path target = out_.path() / "dentro";
  std::string extra = fmt::format(R"(,"uid":4,"target_dir":"{}")", target.string());
  const std::vector<std::string> first = {"attachment-1.pdf", "archive.tar.gz", "evil-n-.pdf", "up.pdf",
                                          "abc.pdf",          "arquivo",        ".pdf"};
  const std::vector<std::string> second = {"attachment-1-2.pdf", "archive.tar-2.gz", "evil-n--2.pdf", "up-2.pdf",
                                           "abc-2.pdf",          "arquivo-2",        "arquivo-2.pdf"};
  for (const auto& want : {first, second}) {
    auto saved = run("save_attachments", extra);
    ASSERT_TRUE(saved) << saved.error().text();
    // The order is that of the parts in the message, so the lists above must follow kOddNames.
    EXPECT_EQ(values(saved->result["saved_files"], "file_name"), want);
    for (const auto& f : saved->result["saved_files"])
      EXPECT_EQ(fs::path(f["path"].get<std::string>()).parent_path(), target) << f["path"];
  }
  EXPECT_EQ(readFile(target / "evil-n-.pdf").value_or(""), "EVIL");
  // Looks one level up as well: had "../../up.pdf" or any other name led out into the home folder,
  // a second entry would appear beside "dentro".
  EXPECT_EQ(entries(out_.path()), (std::vector<std::string>{"dentro"}));
}

// If a free name were looked up first and the file created in a separate step, two jobs could
// settle on the same name and one would overwrite the other. Finding and claiming the name has to
// be one step.
TEST_F(ImapDovecotContent, JobsSavingIntoOneFolderAtOnceNeverShareAFile) {
  fs::path target = out_.path() / "juntos";
  constexpr int kJobs = 6;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. A job that fails leaves its slot empty, which the comparison below reports.
  std::vector<std::string> names(kJobs);
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.emplace_back([&, i] {
      auto saved = run("save_attachments", fmt::format(R"(,"uid":1,"target_dir":"{}")", target.string()));
      if (saved && saved->result["count"] == 1) names[i] = saved->result["saved_files"][0]["file_name"];
    });
  // The names may be read only after every job has ended.
  for (auto& job : jobs) job.join();
  std::sort(names.begin(), names.end());
  // In sorted order "boleto-2.pdf" comes before "boleto.pdf", because "-" sorts before ".".
  EXPECT_EQ(names, (std::vector<std::string>{"boleto-2.pdf", "boleto-3.pdf", "boleto-4.pdf", "boleto-5.pdf",
                                             "boleto-6.pdf", "boleto.pdf"}));
  // Checks the content too: a shared file could have the right name and mixed or missing bytes.
  for (const auto& name : entries(target)) EXPECT_EQ(readFile(target / name).value_or(""), "%PDF-1.4\n") << name;
}

TEST_F(ImapDovecotContent, NeverWritesThroughALinkInTheFolder) {
  fs::path target = out_.path() / "links";
  fs::create_directories(target);
  fs::path outside = out_.path() / "outside.pdf";
  ASSERT_TRUE(writeFile(outside, "keep"));
  // A link to a real file: writing through it would replace "keep" outside the folder.
  fs::create_symlink(outside, target / "boleto.pdf");
  // A link to nothing is the harder case. A test for existence follows the link and reports the
  // name as free, and an ordinary open for writing would then create the file at the other end.
  // The link itself must count as taken, which leaves "boleto-3.pdf".
  fs::create_symlink(out_.path() / "missing.pdf", target / "boleto-2.pdf");
  auto saved = run("save_attachments", fmt::format(R"(,"uid":1,"target_dir":"{}")", target.string()));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->result["saved_files"][0]["file_name"], "boleto-3.pdf");
  EXPECT_EQ(readFile(outside).value_or(""), "keep");
  EXPECT_FALSE(fs::exists(out_.path() / "missing.pdf"));
}

TEST_F(ImapDovecotContent, SavesInlineImagesSelectedByTheirIds) {
  fs::path target = out_.path() / "imagens";
  std::string extra = fmt::format(R"(,"uid":1,"target_dir":"{}")", target.string());
  struct Case {
    std::string cids;
    std::vector<std::string> files;
  };
  // The selection keeps angle brackets; the parts' ids are compared without them.
  const Case cases[] = {{R"(,"cid_values":["<logo1>"])", {}},
                        {R"(,"cid_values":[" LOGO1 "])", {"logo1.png"}},
                        {"", {"logo1-2.png"}}};
  // The first selection, "<logo1>", matches nothing. " LOGO1 " matches after trimming and without
  // regard to case. No selection at all means every inline image, saved under the next free name
  // because the second round already took "logo1.png".
  for (const auto& c : cases) {
    auto saved = run("save_cid_images", extra + c.cids);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(values(saved->result["saved_files"], "file_name"), c.files) << c.cids;
    // Saving nothing is still a success, and the message then reports 0.
    EXPECT_EQ(saved->message,
              fmt::format("{} imagem(ns) CID salva(s) em {}.", c.files.size(), target.string()));
  }
  auto again = run("save_cid_images", extra);
  ASSERT_TRUE(again);
  EXPECT_EQ(dumpJson(again->result["saved_files"][0]),
            fmt::format(R"({{"file_name":"logo1-3.png","path":"{}","content_id":"logo1","content_type":"image/png",)"
                        R"("size_bytes":8}})",
                        (target / "logo1-3.png").string()));
}

TEST_F(ImapDovecotContent, AFolderThatCannotBeMadeFailsTheJob) {
  // A regular file stands where a folder is needed, so creating anything below it must fail.
  ASSERT_TRUE(writeFile(out_.path() / "arquivo", "x"));
  fs::path target = out_.path() / "arquivo" / "sub";
  auto saved = run("save_attachments", fmt::format(R"(,"uid":1,"target_dir":"{}")", target.string()));
  ASSERT_FALSE(saved);
  // The error names the path component that is in the way, not the whole target.
  EXPECT_EQ(saved.error().text(), fmt::format("mkdir {}: not a directory", (out_.path() / "arquivo").string()));
}

TEST_F(ImapDovecotContent, ALargeMessageTravelsThroughAFileAndLeavesNothingBehind) {
  fs::path target = out_.path() / "grande";
  auto saved = run("save_attachments", fmt::format(R"(,"uid":5,"target_dir":"{}")", target.string()));
  ASSERT_TRUE(saved) << saved.error().text();
  // The size counts the decoded content, 3145728 bytes, not the base64 text, which is a third
  // longer.
  EXPECT_EQ(saved->result["saved_files"][0]["size_bytes"], largeContent().size());
  // Compared inside EXPECT_TRUE so that a failure does not print two binary strings of 3 MiB each.
  EXPECT_TRUE(readFile(target / "dados.bin").value_or("") == largeContent());
  auto got = run("get_message", R"(,"uid":5)");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->result["text"], "grande");
  EXPECT_EQ(got->result["attachments"][0]["size_bytes"], largeContent().size());
  // Checked after both a save and a load, so each of the two must have removed its own temporary
  // file.
  EXPECT_EQ(entries(spillFolder()), std::vector<std::string>{});
}

// A plain EXPUNGE removes every message marked \Deleted, whoever marked it. The skill must limit
// the removal to the UIDs it was asked for, or UID 7 would vanish along with them.
TEST_F(ImapDovecotContent, DeletesExactlyTheAskedUidsAndLeavesWhatAnotherClientMarked) {
  // Another client marks UID 7 \Deleted without expunging it.
  auto other = dialIMAPClient(test::imapTestRequest(ImapTestServer::login(), ImapTestServer::password(), 993,
                                                    "list_folders"),
                              options());
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE((*other)->select("Apagar", false));
  // SILENT asks the server not to send the changed flags back.
  ASSERT_TRUE((*other)->store("7", true, "+FLAGS.SILENT (\\Deleted)"));
  // Logs out instead of closing the folder, since an IMAP CLOSE would itself expunge the message
  // just marked.
  ASSERT_TRUE((*other)->logout());

  // The single uid and the list are merged: 9 joins 3, 4, 5 and 42, and the second 3 is dropped.
  auto deleted = run("delete_messages", R"(,"mailbox":"Apagar","uid":9,"uids":[3,4,5,42,3])");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->message, "4 mensagem(ns) apagada(s) de Apagar.");
  // UID 42 does not exist in a folder of ten, so five UIDs were asked for and four messages were
  // deleted. The result keeps the two apart: the count is what was removed, the list is what was
  // asked, sorted.
  EXPECT_EQ(deleted->result["deleted_count"], 4);
  EXPECT_EQ(deleted->result["uids"], OrderedJson::array({3, 4, 5, 9, 42}));

  auto left = run("list_messages", R"(,"mailbox":"Apagar")");
  ASSERT_TRUE(left) << left.error().text();
  std::vector<uint32_t> uids;
  for (const auto& m : left->result["messages"]) {
    uids.push_back(m["uid"]);
    // Number 7 must still carry the other client's mark, and no other message may have gained one.
    EXPECT_EQ(m["deleted"], m["uid"] == 7) << m["uid"];
  }
  // Highest UID first; ten messages less the four deleted leave six.
  EXPECT_EQ(uids, (std::vector<uint32_t>{10, 8, 7, 6, 2, 1}));

  // Asking again finds nothing left to delete.
  auto again = run("delete_messages", R"(,"mailbox":"Apagar","uids":[3,4])");
  ASSERT_TRUE(again) << again.error().text();
  // Repeating a deletion is not an error, so a job can be run again without harm to its outcome.
  EXPECT_EQ(again->result["deleted_count"], 0);
}

}  // namespace
}  // namespace quorvel
