/*
 * Checks the work done before any connection exists: a raw SmtpSkillRequest is normalized into a
 * record, and the record is turned into the job's result and the message text. The request and
 * message tests start from validRequest(), which passes the checks, and change only the fields
 * that matter to them. A failing normalize() reports one error, so the order of its checks is
 * tested along with their texts. The message tests compare headers and encoded body as they stand
 * before SMTP adds its own framing.
 */
#include "skills/smtp/smtp_skill.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel {
namespace {

// Must stay valid in every field. If one went bad, its error would mask the one a table case
// expects.
SmtpSkillRequest validRequest() {
  SmtpSkillRequest r;
  // Padded on purpose, so that tests reading the host also prove it is trimmed.
  r.host = " smtp.example.test ";
  r.user = "login";
  r.email = "conta@example.test";
  r.password = "segredo";
  r.port = 587;
  r.to = "ana@example.test";
  r.subject = "Assunto";
  r.body = "Olá";
  return r;
}

TEST(SmtpSkillRequest, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(SmtpSkillRequest&)> change;
    std::string_view want;
  };
  // Several cases break two fields at once to prove which check comes first: with a blank host and
  // port 0, the host is reported. Lists are split at commas before addresses are examined, so
  // "Souza, Ana <ana@x>" fails on the piece "Souza". A line break doesn't separate items, and the
  // injected header is reported as part of one bad address.
  const Case cases[] = {
      {"host", [](auto& r) { r.host = "  "; r.port = 0; }, "host SMTP obrigatório"},
      {"port 0", [](auto& r) { r.port = 0; r.user = r.email = ""; }, "porta SMTP inválida"},
      {"port 65536", [](auto& r) { r.port = 65536; }, "porta SMTP inválida"},
      {"port -1", [](auto& r) { r.port = -1; }, "porta SMTP inválida"},
      {"account", [](auto& r) { r.user = " "; r.email = ""; r.password = ""; }, "user ou email da conta SMTP é obrigatório"},
      {"password", [](auto& r) { r.password = " \t"; r.to = "x"; }, "password SMTP obrigatória"},
      {"to item", [](auto& r) { r.to = "ana@x, sem-arroba , b@y"; r.cco = "z"; },
       "e-mail inválido na lista de destinatários: sem-arroba"},
      {"name with comma", [](auto& r) { r.to = "Souza, Ana <ana@x>"; }, "e-mail inválido na lista de destinatários: Souza"},
      {"cco item", [](auto& r) { r.cco = "ok@x"; r.bcc = " ruim "; }, "e-mail inválido na lista de destinatários: ruim"},
      {"injection", [](auto& r) { r.to = "ana@x\r\nBcc: alvo@y"; },
       "e-mail inválido na lista de destinatários: ana@x\r\nBcc: alvo@y"},
      {"no recipients", [](auto& r) { r.to = " , "; r.fromEmail = "bad"; }, "informe pelo menos um destinatário em to ou cco"},
      {"sender missing", [](auto& r) { r.email = ""; r.fromEmail = " "; }, "from_email ou email da conta SMTP é obrigatório"},
      {"sender bad", [](auto& r) { r.fromEmail = "Loja"; }, "from_email inválido"},
      {"account as sender bad", [](auto& r) { r.email = "conta"; }, "from_email inválido"},
      {"sender with newline", [](auto& r) { r.fromEmail = "l@x\nBcc: y@z"; }, "from_email inválido"},
      {"reply_to", [](auto& r) { r.replyTo = "a@x, b@y"; r.subject = ""; }, "reply_to inválido"},
      {"subject", [](auto& r) { r.subject = " \n"; r.body = ""; }, "assunto obrigatório"},
      {"body", [](auto& r) { r.body = "  \r\n\t\n "; }, "body obrigatório"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change can't leak into the next.
    SmtpSkillRequest r = validRequest();
    c.change(r);
    auto n = r.normalize();
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().text(), c.want) << c.name;
  }
}

TEST(SmtpSkillRequest, FillsTheNormalizedRecord) {
  SmtpSkillRequest r = validRequest();
  r.user = "";
  // The blank item between the two commas is skipped, not reported as an invalid address.
  r.to = "Ana <ana@example.test>, , bia@example.test";
  r.cco = "caio@example.test";
  // cco and bcc end up in one blind list, cco first. caio is in both and is kept twice.
  r.bcc = "dani@example.test, caio@example.test";
  r.fromEmail = " outro@example.test ";
  r.fromName = " Loja ";
  r.replyTo = " Suporte <suporte@example.test> ";
  r.subject = "  Assunto  ";
  // The body must come through unchanged, blank lines included, while the subject is trimmed. The
  // upper-case tag still marks it as HTML.
  r.body = "\n<P>corpo</P>\n\n";
  auto n = r.normalize();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->host, "smtp.example.test");
  EXPECT_EQ(n->user, "conta@example.test");  // the login falls back to the e-mail
  EXPECT_EQ(n->port, 587);
  EXPECT_EQ(n->to, (std::vector<std::string>{"ana@example.test", "bia@example.test"}));
  EXPECT_EQ(n->bcc, (std::vector<std::string>{"caio@example.test", "dani@example.test", "caio@example.test"}));
  EXPECT_EQ(n->fromName, "Loja");
  EXPECT_EQ(n->fromEmail, "outro@example.test");
  // The account's address goes into the envelope even when from_email names another sender for the
  // visible header.
  EXPECT_EQ(n->envelopeFrom, "conta@example.test");
  EXPECT_EQ(n->replyTo, "Suporte <suporte@example.test>");
  EXPECT_EQ(n->subject, "Assunto");
  EXPECT_EQ(n->body, "\n<P>corpo</P>\n\n");
  EXPECT_TRUE(n->isHTML);

  Json result = smtpJobResult(*n);
  // Two visible and three blind recipients make 5, counting the repeated address twice. Port 587
  // sets starttls_expected and leaves implicit_tls false. The password and the recipient addresses
  // are not part of the result.
  EXPECT_EQ(result, (Json{{"host", "smtp.example.test"}, {"port", 587}, {"recipient_count", 5},
                          {"reply_to", "Suporte <suporte@example.test>"}, {"from_email", "outro@example.test"},
                          {"envelope_from", "conta@example.test"}, {"implicit_tls", false},
                          {"starttls_expected", true}}));
}

TEST(SmtpSkillRequest, UsesTheAddressPartOfASenderWithAName) {
  SmtpSkillRequest r = validRequest();
  r.email = "";
  r.fromEmail = "Loja <l@x>";
  auto n = r.normalize();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->fromEmail, "l@x");
  // Without an account e-mail the envelope falls back to the address in from_email.
  EXPECT_EQ(n->envelopeFrom, "l@x");
  EXPECT_EQ(n->fromName, "Loja");
  EXPECT_EQ(n->user, "login");

  // An explicit from_name takes precedence over the name written inside from_email.
  r.fromName = "Nome";
  n = r.normalize();
  ASSERT_TRUE(n);
  auto message = buildSMTPMessage(*n);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("From: Nome <l@x>\r\n")) << *message;

  r = validRequest();
  r.user = "";
  // With a display name in the account e-mail, the login, the envelope and the From address all
  // take just the address part.
  r.email = "Conta <conta@x>";
  n = r.normalize();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->user, "conta@x");
  EXPECT_EQ(n->envelopeFrom, "conta@x");
  EXPECT_EQ(n->fromEmail, "conta@x");
  EXPECT_EQ(n->fromName, "Conta");
}

TEST(SmtpSkillRequest, KeepsTheAccountEmailUntested) {
  SmtpSkillRequest r = validRequest();
  // Accepted only because from_email supplies a valid sender. In the error table, an account
  // without an @ fails when it has to serve as the sender itself.
  r.email = "conta-sem-arroba";
  r.fromEmail = "l@x";
  auto n = r.normalize();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->envelopeFrom, "conta-sem-arroba");
}

TEST(LooksLikeHTML, MatchesTheTagPrefixes) {
  // Letter case is ignored, the tag may stand anywhere in the text, and attributes may follow its
  // name. Inline tags such as <b> or <span> alone leave the body as plain text.
  const std::pair<std::string_view, bool> cases[] = {
      {"texto <b>negrito</b>", false}, {"<p>par</p>", true},      {"<PRE>x</PRE>", true},
      {"a<BR>b", true},                {"<Table>", true},          {"<div class=x>", true},
      {"<html>", true},                {"<BODY>", true},           {"2 < 3 e 4 > 1", false},
      {"<span>x</span>", false},
  };
  for (auto [body, want] : cases) EXPECT_EQ(looksLikeHTML(body), want) << body;
}

TEST(BuildSMTPMessage, WritesHeadersInOrderAndEncodesTheBody) {
  SmtpSkillRequest r = validRequest();
  r.to = "Ana <ana@x>, bia@x";
  r.cco = "oculto@x";
  r.fromName = "Loja do Zé";
  r.fromEmail = "loja@x";
  r.replyTo = "resp@x";
  r.subject = "Olá";
  r.body = "linha 1\n.linha 2 \nação";
  auto n = r.normalize();
  ASSERT_TRUE(n);
  auto m = buildSMTPMessage(*n);
  ASSERT_TRUE(m);
  // The date changes from run to run, so its line is cut out, CRLF included, and the remainder is
  // compared as a whole. Its position is checked separately at the end.
  size_t dateAt = m->find("Date: ");
  ASSERT_NE(dateAt, std::string::npos);
  size_t dateEnd = m->find("\r\n", dateAt);
  std::string withoutDate = m->substr(0, dateAt) + m->substr(dateEnd + 2);
  // Line feeds become CRLF, the space at the end of a line is written as =20, and ç and ã become
  // their UTF-8 bytes. The leading dot stays single here, because doubling it belongs to the
  // transmission.
  EXPECT_EQ(withoutDate,
            "From: =?utf-8?q?Loja_do_Z=C3=A9?= <loja@x>\r\n"
            "Subject: =?utf-8?q?Ol=C3=A1?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "Reply-To: resp@x\r\n"
            "To: ana@x, bia@x\r\n"
            "\r\n"
            "linha 1\r\n.linha 2=20\r\na=C3=A7=C3=A3o");
  EXPECT_EQ(m->find("oculto"), std::string::npos);
  EXPECT_LT(m->find("Content-Transfer-Encoding"), dateAt);
  EXPECT_LT(dateAt, m->find("Reply-To"));
}

TEST(BuildSMTPMessage, LeavesOutToAndReplyToWhenEmpty) {
  SmtpSkillRequest r = validRequest();
  // A single blind recipient is enough for a valid request, which is how a message without a To
  // header arises.
  r.to = "";
  r.bcc = "oculto@x";
  r.body = "<div>oi</div>";
  auto n = r.normalize();
  ASSERT_TRUE(n);
  auto m = buildSMTPMessage(*n);
  ASSERT_TRUE(m);
  // Keeps the CRLF of the last header, so a search for a full line also works when that header
  // comes last.
  std::string headers = m->substr(0, m->find("\r\n\r\n") + 2);
  EXPECT_EQ(headers.find("\r\nTo:"), std::string::npos);
  EXPECT_EQ(headers.find("Reply-To:"), std::string::npos);
  EXPECT_EQ(headers.find("Bcc"), std::string::npos);
  EXPECT_NE(headers.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_TRUE(m->ends_with("\r\n\r\n<div>oi</div>"));
}

}  // namespace
}  // namespace quorvel
