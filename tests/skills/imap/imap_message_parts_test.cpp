/*
 * Runs hand-written mail messages through the MIME parser and checks the text, HTML, attachments
 * and inline parts that come out. The messages are written with bare line feeds and mostly go
 * through crlf() first; parse() adds a check that parsing succeeded. Part contents are reached
 * through a shared content object, which is read either whole or in pieces and can be backed by
 * memory or by a file. Later tests feed in broken and oversized messages, to tell apart what is
 * read in part, what is dropped in silence and what is refused with an error. The HTML-to-text
 * conversion is tested by itself at the end.
 */
#include "skills/imap/imap_message_parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/skills/imap/imap_test_requests.h"

namespace quorvel {
namespace {

std::string crlf(std::string_view text) { return test::crlfLines(text); }

ImapParsedMessage parse(std::string_view text) {
  auto parsed = parseImapMessage(crlf(text));
  // A failed parse is recorded without stopping the test, and the caller then gets an empty
  // message. Callers that index into a list therefore check its size with ASSERT first.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
  return parsed ? *parsed : ImapParsedMessage{};
}

// Drops line ends and spaces from both ends, so the tests do not depend on the line break left
// before a boundary. Tabs are kept. The result points into the argument, which has to outlive it.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> names(const std::vector<ImapMessagePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.fileName);
  return out;
}

// The text is built from the plain parts and the HTML is chosen separately, by different rules.
// Under multipart/mixed the plain parts are joined with a "--" line between them; under
// multipart/alternative only one plain part is used.
TEST(ImapMessageParts, BodiesFollowTheSplitRules) {
  struct Case {
    // A null html means the HTML is not compared for that case.
    const char *what, *message, *text, *html;
  };
  // In the alternative case "deep" comes first but lies one level further down, so "shallow" wins
  // as text. For HTML the depth does not count, and the earlier "<p>deep html</p>" beats
  // "<p>top</p>". In the encoded cases the transfer encoding is undone before the charset is
  // applied: "=E7" becomes one byte, and that byte becomes "ç".
  const Case cases[] = {
      {"mixed joins every plain part in document order",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n"
       "--b\nContent-Type: multipart/alternative; boundary=c\n\n--c\nContent-Type: text/plain\n\ntwo\n--c--\n"
       "--b\nContent-Type: text/plain\n\nthree\n--b--\n",
       "one\n--\ntwo\n--\nthree", ""},
      {"alternative takes the shallowest plain part, html the first in document order",
       "Content-Type: multipart/alternative; boundary=b\n\n"
       "--b\nContent-Type: multipart/related; boundary=c\n\n--c\nContent-Type: text/plain\n\ndeep\n"
       "--c\nContent-Type: text/html\n\n<p>deep html</p>\n--c--\n"
       "--b\nContent-Type: text/plain\n\nshallow\n--b\nContent-Type: text/html\n\n<p>top</p>\n--b--\n",
       "shallow", "<p>deep html</p>"},
      {"a plain part marked attachment is no body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nContent-Disposition: attachment\n\n"
       "notes\n--b\nContent-Type: text/plain\n\nbody\n--b--\n",
       "body", ""},
      {"html only becomes the text too",
       "Content-Type: text/html; charset=utf-8\n\n<html><head><title>T</title><style>p{}</style></head>"
       "<body><p>Ol\xC3\xA1 &amp; bem-vindo</p><p>linha&nbsp;2<br>fim</p></body></html>\n",
       "Ol\xC3\xA1 & bem-vindo\nlinha 2\nfim", nullptr},
      {"a message without a content type is plain text", "Subject: x\n\nhello\n", "hello", ""},
      {"latin-1 quoted-printable is read as UTF-8",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nfatura de mar=E7o\n",
       "fatura de março", ""},
      {"undeclared 8-bit text is read as Windows-1252", "Content-Type: text/plain\n\nmar\xE7o\n", "março", ""},
      {"an unknown charset keeps the text", "Content-Type: text/plain; charset=x-nada\n\nmar\xE7o\n", "março", ""},
      {"a base64 KOI8-R text", "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ18XU\n",
       "Привет", ""},
  };
  for (const auto& c : cases) {
    ImapParsedMessage m = parse(c.message);
    EXPECT_EQ(std::string(trim_view(m.text)), c.text) << c.what;
    if (c.html) {
      EXPECT_EQ(std::string(trim_view(m.html)), c.html) << c.what;
    }
  }
}

// An alternative with an inline CID image and a PDF, the way mail programs send it.
constexpr const char* kNewsletter =
    "Subject: boleto\n"
    "Content-Type: multipart/mixed; boundary=outer\n\n"
    "--outer\nContent-Type: multipart/related; boundary=rel\n\n"
    "--rel\nContent-Type: multipart/alternative; boundary=alt\n\n"
    "--alt\nContent-Type: text/plain; charset=utf-8\n\nsegue o boleto\n"
    "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>segue <img src=\"cid:logo1\"></p>\n--alt--\n"
    "--rel\nContent-Type: image/png; name=logo.png\nContent-ID: <logo1>\nContent-Disposition: inline\n"
    "Content-Transfer-Encoding: base64\n\naGVsbG8=\n"
    "--rel\nContent-Type: image/gif\nContent-ID: <spacer>\nContent-Transfer-Encoding: base64\n\nR0lG\n--rel--\n"
    "--outer\nContent-Type: application/pdf; name=\"=?utf-8?q?boleto_mar=C3=A7o.pdf?=\"\n"
    "Content-Disposition: attachment; filename*=utf-8''boleto%20mar%C3%A7o.pdf\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--outer--\n";

// The message nests alternative inside related inside mixed, so the body has to be found two
// levels below the top while the PDF sits directly under it.
TEST(ImapMessageParts, AttachmentAndInlineRecordsCarryDecodedFields) {
  ImapParsedMessage m = parse(kNewsletter);
  EXPECT_EQ(trim_view(m.text), "segue o boleto");
  // The cid: reference stays as sent; the parser does not put the image in its place.
  EXPECT_EQ(trim_view(m.html), "<p>segue <img src=\"cid:logo1\"></p>");

  ASSERT_EQ(m.attachments.size(), 1u);
  const ImapMessagePart& pdf = m.attachments[0];
  // The sender gives the name twice, as an encoded word in Content-Type and in the percent-encoded
  // filename* form. Both decode to the same name, so this does not show which of them is
  // preferred.
  EXPECT_EQ(pdf.fileName, "boleto março.pdf");
  EXPECT_EQ(pdf.contentType, "application/pdf");
  EXPECT_EQ(pdf.content->bytes(), "%PDF-1.4\n");
  // The size is that of the decoded bytes: 12 base64 characters give 9.
  EXPECT_EQ(pdf.content->size(), 9u);

  // The GIF has no disposition: a related image that is in neither list.
  ASSERT_EQ(m.inlineParts.size(), 1u);
  const ImapMessagePart& logo = m.inlineParts[0];
  EXPECT_EQ(logo.fileName, "logo.png");
  EXPECT_EQ(logo.contentType, "image/png");
  // The angle brackets of the header are kept, whereas the HTML refers to the image as "cid:logo1"
  // without them. Code that matches the two has to allow for that.
  EXPECT_EQ(logo.contentId, "<logo1>");
  EXPECT_EQ(logo.content->bytes(), "hello");
}

// O_TMPFILE makes a file without a name, which disappears when its last descriptor is closed. The
// write leaves the offset at the end, so a reader has to go back or read by position.
UniqueFd fileWith(std::string_view bytes) {
  UniqueFd fd(::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(ImapMessageParts, AMessageInAFileParsesAsInMemoryAndIsReadWhenAsked) {
  std::string raw = crlf(kNewsletter);
  // The parser takes over the descriptor. The length is passed separately, and a wrong one is
  // tested below.
  auto parsed = parseImapMessageFile(fileWith(raw), raw.size());
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(trim_view(parsed->text), "segue o boleto");
  ASSERT_EQ(parsed->attachments.size(), 1u);
  ASSERT_EQ(parsed->inlineParts.size(), 1u);
  // The contents outlive the parse and are read (twice here) from the file.
  const auto pdf = parsed->attachments[0].content;
  // Dropping the parsed message leaves this copied pointer as the holder of the content, so the
  // content itself must keep the file open.
  parsed = ImapParsedMessage{};
  EXPECT_EQ(pdf->size(), 9u);
  EXPECT_EQ(pdf->bytes(), "%PDF-1.4\n");
  std::string pieces;
  // Nothing is promised about how many pieces come, so they are appended and compared as a whole.
  ASSERT_TRUE(pdf->write([&](std::string_view piece) -> Status {
    pieces.append(piece);
    return {};
  }));
  EXPECT_EQ(pieces, "%PDF-1.4\n");
  // A sink's error ends the writing with it.
  auto stopped = pdf->write([](std::string_view) -> Status { return fail("disco cheio"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disco cheio");

  // Checked like bytes in memory: empty, shorter than said, too many headers.
  EXPECT_EQ(parseImapMessageFile(fileWith(""), 0).error().text(), kImapNoBody);
  // The file ends 10 bytes before the stated length, and that is an error rather than a shorter
  // message.
  EXPECT_FALSE(parseImapMessageFile(fileWith(raw), raw.size() + 10));
  std::string headers = "Subject: x\n";
  for (int i = 0; i < 60000; ++i) headers += "X-A: b\n";
  std::string flood = crlf(headers + "\nbody\n");
  EXPECT_EQ(parseImapMessageFile(fileWith(flood), flood.size()).error().text(),
            "a mensagem IMAP tem partes ou cabeçalhos demais");
}

TEST(ImapMessageParts, PartsAreNumberedLevelByLevel) {
  // Depth first would give deep.pdf, then top.pdf; the lists go level by level.
  ImapParsedMessage m = parse(
      "Content-Type: multipart/mixed; boundary=a\n\n"
      "--a\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=deep.pdf\n\nD\n"
      "--b\nContent-Type: image/png\nContent-Disposition: inline; filename=deep.png\nContent-ID: <d>\n\nd\n--b--\n"
      "--a\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=top.pdf\n\nT\n"
      "--a\nContent-Type: image/png\nContent-Disposition: inline; filename=top.png\nContent-ID: <t>\n\nt\n--a--\n");
  // top.pdf is one level down and deep.pdf two, so top.pdf comes first although it stands later in
  // the message. Code that refers to parts by position depends on this order.
  EXPECT_EQ(names(m.attachments), (std::vector<std::string>{"top.pdf", "deep.pdf"}));
  EXPECT_EQ(names(m.inlineParts), (std::vector<std::string>{"top.png", "deep.png"}));
}

TEST(ImapMessageParts, OctetStreamIsAnAttachmentAndInlineOneIsInBothLists) {
  ImapParsedMessage m = parse(
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nbody\n"
      "--a\nContent-Type: application/octet-stream; name=data.bin\n\n0123\n"
      "--a\nContent-Type: Application/Octet-Stream\nContent-Disposition: INLINE; filename=both.bin\n\nxy\n--a--\n");
  // data.bin has no disposition at all: its type alone makes it an attachment, and its name comes
  // from the Content-Type. The type and disposition of both.bin are in mixed case, so both are
  // compared without regard to case.
  EXPECT_EQ(names(m.attachments), (std::vector<std::string>{"data.bin", "both.bin"}));
  ASSERT_EQ(names(m.inlineParts), (std::vector<std::string>{"both.bin"}));
  // One decoded copy serves both lists.
  EXPECT_EQ(m.inlineParts[0].content, m.attachments[1].content);
}

// A forwarded message is not descended into. If it were, "inner body" would be joined to the text
// and the forwarded message's own parts would mix with the outer ones.
TEST(ImapMessageParts, AttachedMessageIsOneFileNotMoreBodies) {
  ImapParsedMessage m = parse(
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nouter\n"
      "--a\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=fwd.eml\n\n"
      "Subject: inner\nContent-Type: text/plain\n\ninner body\n--a--\n");
  EXPECT_EQ(trim_view(m.text), "outer");
  ASSERT_EQ(names(m.attachments), (std::vector<std::string>{"fwd.eml"}));
  EXPECT_EQ(m.attachments[0].contentType, "message/rfc822");
  EXPECT_NE(m.attachments[0].content->bytes().find("inner body"), std::string::npos);
  // The file holds the inner headers as well as the body, so that it can be opened as a message.
  EXPECT_NE(m.attachments[0].content->bytes().find("Subject: inner"), std::string::npos);
}

// Without a multipart around it the message itself is the single part, and it is sorted into body,
// attachment or inline part by its own headers. The PDF and the image have no file name here and
// are listed all the same.
TEST(ImapMessageParts, SinglePartBodiesAndFiles) {
  struct Case {
    const char *what, *message;
    size_t attachments, inlineParts;
    const char* text;
  };
  const Case cases[] = {
      {"a PDF alone is the one attachment",
       "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n", 1, 0, ""},
      {"an inline image alone is the one inline part",
       "Content-Type: image/png\nContent-Disposition: inline\nContent-ID: <x>\n\npng\n", 0, 1, ""},
      {"a text marked attachment is an attachment, not the text",
       "Content-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nnotes\n", 1, 0, ""},
      {"plain text is the body", "Content-Type: text/plain\n\nhi\n", 0, 0, "hi"},
  };
  for (const auto& c : cases) {
    ImapParsedMessage m = parse(c.message);
    EXPECT_EQ(m.attachments.size(), c.attachments) << c.what;
    EXPECT_EQ(m.inlineParts.size(), c.inlineParts) << c.what;
    EXPECT_EQ(trim_view(m.text), c.text) << c.what;
  }
  // The temporary message lives until the end of the statement, so its content is still there for
  // the comparison.
  EXPECT_EQ(parse("Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n")
                .attachments[0]
                .content->bytes(),
            "%PDF-1.4\n");
}

// Damage inside the MIME structure is not an error. What can be read is returned, and the rest is
// left out.
TEST(ImapMessageParts, BrokenMimeIsReadAsFarAsItGoes) {
  struct Case {
    const char *what, *message, *text;
  };
  const Case cases[] = {
      {"no closing boundary",
       "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nkept\n", "kept"},
      {"a multipart without boundary yields nothing", "Content-Type: multipart/mixed\n\n--a\n\nlost\n", ""},
      {"bad base64 in an attachment does not stop the text",
       "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nok\n"
       "--a\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
       "Content-Disposition: attachment\n\n!!!@@@###\n--a--\n",
       "ok"},
      {"headers only", "Subject: nothing else\n", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseImapMessage(crlf(c.message));
    // The parse has to succeed even where the text is empty, as with headers only, since an empty
    // result and a refusal mean different things to the caller.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    if (c.text) {
      EXPECT_EQ(trim_view(parsed->text), c.text) << c.what;
    }
  }
}

TEST(ImapMessageParts, BytesWithoutAnyMessageAreAnError) {
  // Nothing here forms a header line, unlike the headers-only case above, which still parses. The
  // error also differs from the one for an empty message.
  auto parsed = parseImapMessage("\x01\x02\xff\xfe not a message at all");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(), "a mensagem IMAP não pôde ser interpretada");
}

// Wraps the leaf in that many multiparts, each with its own boundary. The heads are appended and
// the tails prepended, so the innermost closes first: two levels open b0 then b1, and close b1
// then b0.
std::string nested(size_t levels, std::string_view leaf) {
  std::string head, tail;
  for (size_t i = 0; i < levels; ++i) {
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    tail = "\n--" + b + "--\n" + tail;
  }
  return head + std::string(leaf) + tail;
}

TEST(ImapMessageParts, LimitsBoundWhatACraftedMessageCanCost) {
  const std::string deepText = "Content-Type: text/plain\n\ndeep\n";
  ImapMimeLimits limits;
  // The limit is exact: text inside 8 multiparts is found, and with a ninth it is ignored without
  // an error.
  limits.maxDepth = 8;
  // Within the depth the text is found; below it the part is ignored.
  auto shallow = parseImapMessage(crlf(nested(8, deepText)), limits);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(trim_view(shallow->text), "deep");
  auto deep = parseImapMessage(crlf(nested(9, deepText)), limits);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->text, "");

  // Nesting that would run the parser out of stack is refused before parsing.
  auto bomb = parseImapMessage(crlf(nested(5000, deepText)));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().text(), "a mensagem IMAP tem partes aninhadas demais");

  std::string forwards;
  // Forwarded messages nest without any boundary, so a depth check that counted only multiparts
  // would miss these.
  for (int i = 0; i < 5000; ++i) forwards += "Content-Type: message/rfc822\n\n";
  auto forwarded = parseImapMessage(crlf(forwards + "body\n"));
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_EQ(forwarded.error().text(), "a mensagem IMAP tem partes aninhadas demais");

  // So are more parts or headers than the parser should hold objects for.
  std::string flood = "Content-Type: multipart/mixed; boundary=a\n\n";
  // These parts have neither headers nor content, so they cost few bytes but one object each. The
  // count has to be limited apart from the message size.
  for (int i = 0; i < 30000; ++i) flood += "--a\n\n";
  std::string headers = "Subject: x\n";
  for (int i = 0; i < 60000; ++i) headers += "X-A: b\n";
  for (const std::string& crafted : {flood, headers + "\nbody\n"}) {
    auto refused = parseImapMessage(crlf(crafted));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "a mensagem IMAP tem partes ou cabeçalhos demais");
  }

  std::string many = "Content-Type: multipart/mixed; boundary=a\n\n";
  for (int i = 0; i < 50; ++i)
    many += "--a\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=f" + std::to_string(i) +
            ".pdf\n\nx\n";
  many += "--a--\n";
  limits = {};
  // Going over maxParts is no error: 50 attachments are sent and 10 are returned.
  limits.maxParts = 10;
  auto capped = parseImapMessage(crlf(many), limits);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->attachments.size(), 10u);

  limits = {};
  // The message has 36 bytes against a limit of 16 and is refused, not cut.
  limits.maxMessageBytes = 16;
  EXPECT_FALSE(parseImapMessage("Subject: too long for the limit\r\n\r\nx", limits).has_value());
  // A signature line followed by a long text without blank lines is no flood.
  std::string signed_ = "Content-Type: text/plain\n\nhello\n-- \n";
  // The "-- " line starts like a boundary and 60000 lines follow, as many as the headers refused
  // above. A count that took the line for the start of a part, and what follows for its headers,
  // would refuse ordinary mail.
  for (int i = 0; i < 60000; ++i) signed_ += "log line " + std::to_string(i) + "\n";
  EXPECT_TRUE(parseImapMessage(crlf(signed_)).has_value());

  auto empty = parseImapMessage("");
  ASSERT_FALSE(empty.has_value());
  // An empty string gives the same error as an empty file does.
  EXPECT_EQ(empty.error().text(), kImapNoBody);
}

TEST(ImapMessageParts, HtmlBecomesReadableText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Paragraphs and table rows end a line and cells are parted by a space, while each <br> adds its
  // own break, so two of them leave an empty line. Numeric entities are read in decimal and in
  // hex: &#233; and &#xE9; are both "é". Unknown entities stay as written, and a tag that never
  // closes is dropped together with its text.
  const Case cases[] = {
      {"<p>um</p><p>dois</p>", "um\ndois"},
      {"a<br>b<br/>c<br><br>d", "a\nb\nc\n\nd"},
      {"<script>var x = '<p>';</script><STYLE>p{}</STYLE>visível", "visível"},
      {"<!-- <p>hidden</p> -->shown", "shown"},
      {"x &lt;y&gt; &amp; &#233;&#xE9; &quot;q&quot; &unknown;", "x <y> & éé \"q\" &unknown;"},
      {"s&oacute; &Eacute; &ccedil;&atilde;o &uuml;&ocirc;&agrave; &ordm; &laquo;x&raquo; &qacute; &xuml;",
       "só É ção üôà º «x» &qacute; &xuml;"},
      {"  many \n\t spaces  ", "many spaces"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"unclosed <b", "unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToPlainText(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace quorvel
