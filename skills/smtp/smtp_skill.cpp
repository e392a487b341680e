/*
 * Turns a page's JSON request into one e-mail sent over SMTP. The decoded texts pass through
 * normalize, which trims and checks them and settles login, sender and recipients; later steps
 * rely on those checks and repeat none of them. Sending builds the whole message first, then
 * drives one client in protocol order: greeting, TLS, login, envelope, data, quit. The first
 * failing step ends the send with its own error text. The request's port decides how TLS starts,
 * both for the connection and for the result record.
 */
#include "skills/smtp/smtp_skill.h"

#include <fmt/core.h>

#include "base/identifier.h"
#include "skills/mail/mail_address.h"
#include "skills/mail/mail_encoding.h"
#include "skills/road/net_stream.h"
#include "skills/smtp/smtp_client.h"
#include "core/catalogue/skill_definitions.h"

namespace quorvel {
namespace {

// The separator goes only between items, so an empty list gives empty text and a single item comes
// out unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> splitEmailList(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = trimSpace(text);
  if (rest.empty()) return out;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      auto box = parseMailbox(item);
      if (!box) return fail(fmt::format("e-mail inválido na lista de destinatários: {}", item));
      out.push_back(box->address);
    }
    // This exit must come before the prefix is removed: npos + 1 wraps to 0, and the last item
    // would be read again without end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> filterNotEmpty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto s = trimSpace(t); !s.empty()) out.emplace_back(s);
  return out;
}

// Searches for the start of a tag anywhere in an ASCII-lowered copy. The tags are listed without
// ">" so that one with attributes, such as "<DIV class=...", still counts.
bool looksLikeHTML(std::string_view body) {
  std::string lower(body);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view tag : {"<html", "<body", "<div", "<p", "<br", "<table"})
    if (lower.find(tag) != std::string::npos) return true;
  return false;
}

Result<NormalizedSmtpRequest> SmtpSkillRequest::normalize() const {
  NormalizedSmtpRequest out;
  out.host = trimmed(host);
  if (out.host.empty()) return fail("host SMTP obrigatório");
  // Checked while still 64 bits wide, so the narrowing below cannot turn a huge number into a
  // valid port. A request without a port holds 0 and fails here too.
  if (port < 1 || port > 65535) return fail("porta SMTP inválida");
  out.port = static_cast<int>(port);
  std::string userText = trimmed(user);
  out.email = trimmed(email);
  if (userText.empty() && out.email.empty()) return fail("user ou email da conta SMTP é obrigatório");
  out.password = trimmed(password);
  if (out.password.empty()) return fail("password SMTP obrigatória");

  auto toList = splitEmailList(to);
  if (!toList) return fail(toList.error());
  out.to = std::move(*toList);
  // Dropping blank fields before joining means that with only bcc filled, the joined text is bcc
  // alone.
  auto bccList = splitEmailList(join(filterNotEmpty({cco, bcc}), ","));
  if (!bccList) return fail(bccList.error());
  out.bcc = std::move(*bccList);
  // Hidden recipients alone are enough; the message then carries no To header.
  if (out.to.empty() && out.bcc.empty()) return fail("informe pelo menos um destinatário em to ou cco");

  std::string fromText = trimmed(fromEmail);
  if (fromText.empty()) fromText = out.email;
  // Reached with both texts empty only when the login was given as user.
  if (fromText.empty()) return fail("from_email ou email da conta SMTP é obrigatório");
  auto sender = parseMailbox(fromText);
  if (!sender) return fail("from_email inválido");
  out.replyTo = trimmed(replyTo);
  // Parsed only as a check: the header gets the text itself, so a display name in it survives.
  if (!out.replyTo.empty() && !parseMailbox(out.replyTo)) return fail("reply_to inválido");
  out.subject = trimmed(subject);
  if (out.subject.empty()) return fail("assunto obrigatório");
  if (trimSpace(body).empty()) return fail("body obrigatório");
  out.body = body;

  // A sender written as "Loja <l@x>" gives its address to the header and the
  // envelope, and its name when from_name is empty; the account e-mail does
  // the same for the login and the envelope when it parses as a mailbox.
  out.fromEmail = sender->address;
  out.fromName = trimmed(fromName);
  if (out.fromName.empty()) out.fromName = sender->name;
  std::string account = out.email;
  if (auto box = parseMailbox(account)) account = box->address;
  out.user = userText.empty() ? account : userText;
  out.envelopeFrom = account.empty() ? out.fromEmail : account;
  out.isHTML = looksLikeHTML(out.body);
  return out;
}

// The bcc addresses appear in no header; they reach the server only as envelope recipients.
Result<std::string> buildSMTPMessage(const NormalizedSmtpRequest& r) {
  std::string m;
  auto header = [&m](std::string_view name, std::string_view value) {
    m += foldHeaderLine(name, value);
    m += "\r\n";
  };
  header("From", formatEmailAddress(r.fromName, r.fromEmail));
  header("Subject", qEncode(r.subject));
  header("MIME-Version", "1.0");
  header("Content-Type", r.isHTML ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "quoted-printable");
  header("Date", rfc5322Date(Clock::now()));
  if (!r.replyTo.empty()) header("Reply-To", r.replyTo);
  if (!r.to.empty()) {
    std::vector<std::string> shown;
    for (const auto& a : r.to) shown.push_back(formatEmailAddress("", a));
    header("To", join(shown, ", "));
  }
  // The empty line ends the header block, so no header may be added after it.
  m += "\r\n";
  m += quotedPrintable(r.body);
  return m;
}

Result<std::string> sendSMTPMail(const NormalizedSmtpRequest& r, const SmtpSendOptions& options) {
  // Built before dialling, so a message that fails to build costs no connection.
  auto message = buildSMTPMessage(r);
  if (!message) return fail(message.error());

  std::string dialHost = options.connectHost.empty() ? r.host : options.connectHost;
  int dialPort = options.connectPort > 0 ? options.connectPort : r.port;
  bool implicitTls = r.port == 465;
  // One deadline covers both the dial and the handshake of port 465: with the default 20 seconds,
  // a dial that takes 15 leaves 5 for TLS.
  Deadline connectDeadline = std::chrono::steady_clock::now() + options.connectTimeout;
  auto stream = NetStream::dial(dialHost, dialPort, connectDeadline, options.lookups);
  if (!stream) return fail(stream.error());
  if (implicitTls)
    if (auto tls = (*stream)->startTls(r.host, connectDeadline); !tls) return fail(tls.error());

  // The client owns the stream from here; its destructor closes the
  // connection on every way out.
  SmtpClient client(std::move(*stream), r.host, options.replyTimeout);
  if (auto greeting = client.readGreeting(); !greeting) return fail(greeting.error());

  if (!implicitTls) {
    // An offered STARTTLS is taken on any port that starts plain, but only 587 insists on it.
    // Elsewhere the session goes on unencrypted, and authPlain's rule for plain links decides
    // about the login.
    bool offered = client.extension("STARTTLS");
    if (r.port == 587 && !offered) return fail("o servidor SMTP na porta 587 não suporta STARTTLS");
    if (offered) {
      auto tls = client.startTls(std::chrono::steady_clock::now() + options.replyTimeout);
      if (!tls) return fail(tls.error().wrap("falha ao iniciar STARTTLS"));
    }
  }
  // Must follow the TLS step, so that the password travels over the encrypted link where there is
  // one.
  if (auto auth = client.authPlain(r.user, r.password); !auth)
    return fail(auth.error().wrap("falha na autenticação SMTP"));
  if (auto from = client.mail(r.envelopeFrom); !from) return fail(from.error().wrap("falha ao definir remetente SMTP"));
  // One refused recipient ends the send before DATA, so the message does not go out to only part
  // of the list.
  for (const auto* list : {&r.to, &r.bcc})
    for (const auto& address : *list)
      if (auto rcpt = client.rcpt(address); !rcpt)
        return fail(rcpt.error().wrap(fmt::format("falha ao adicionar destinatário {}", address)));
  if (auto data = client.beginData(); !data) return fail(data.error().wrap("falha ao iniciar escrita da mensagem"));
  if (auto written = client.writeData(*message); !written)
    return fail(written.error().wrap("falha ao escrever a mensagem"));
  if (auto end = client.endData(); !end) return fail(end.error().wrap("falha ao finalizar a mensagem"));
  if (auto quit = client.quit(); !quit) return fail(quit.error().wrap("falha ao concluir envio SMTP"));
  return fmt::format("E-mail enviado com sucesso para {} destinatário(s) usando {}:{}.", r.to.size() + r.bcc.size(),
                     r.host, r.port);
}

// Both TLS flags are derived from the port, not from what was negotiated: 587 gives false and
// true, 2525 gives false twice even if STARTTLS was used. The password stays out of the record.
Json smtpJobResult(const NormalizedSmtpRequest& r) {
  return Json{
      {"host", r.host},
      {"port", r.port},
      {"recipient_count", r.to.size() + r.bcc.size()},
      {"reply_to", r.replyTo},
      {"from_email", r.fromEmail},
      {"envelope_from", r.envelopeFrom},
      {"implicit_tls", r.port == 465},
      {"starttls_expected", r.port == 587 || r.port == 25},
  };
}

Result<SmtpSkillRequest> decodeSMTPRequest(const LenientObject& body) {
  SmtpSkillRequest r;
  // The table points into r, so each text lands directly in its field, and the first key of the
  // wrong type stops the decoding.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"host", &r.host},   {"user", &r.user},           {"email", &r.email},         {"password", &r.password},
      {"to", &r.to},       {"cco", &r.cco},             {"bcc", &r.bcc},             {"from_name", &r.fromName},
      {"from_email", &r.fromEmail}, {"reply_to", &r.replyTo}, {"subject", &r.subject}, {"body", &r.body},
  };
  for (auto [key, field] : texts)
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  if (auto s = body.readFlexibleInt("port", r.port); !s) return fail(s.error());
  return r;
}

SkillRoute smtpRoute() {
  return makeSkillRoute(SkillDef<SmtpSkillRequest, NormalizedSmtpRequest>{
      .key = kSmtpEmailSkill.key,
      .route = kSmtpEmailSkill.route,
      .received = "Solicitação recebida. Processando envio do e-mail.",
      .decode = decodeSMTPRequest,
      .run = [](const NormalizedSmtpRequest& r, SkillContext& ctx) -> SkillResult {
        // Only the lookup executor is set; the time limits keep their defaults and the connection
        // goes to the request's own host and port.
        SmtpSendOptions options;
        options.lookups = ctx.services.executor;
        auto sent = sendSMTPMail(r, options);
        if (!sent) return std::unexpected(SkillFailure(sent.error()));
        return SkillOutcome{*sent, OrderedJson(smtpJobResult(r))};
      },
  });
}

}  // namespace quorvel
