#pragma once
// The "smtp" skill: an app page sends one e-mail through an SMTP account that
// it names in the request.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"
#include "core/skill/skill_route.h"

namespace quorvel {

class Executor;

struct NormalizedSmtpRequest {
  std::string host;
  std::string user;      // login: user, else the account e-mail
  std::string email;     // account e-mail as given
  std::string password;
  int port = 0;
  std::vector<std::string> to;
  std::vector<std::string> bcc;  // cco, then bcc
  std::string fromName;
  std::string fromEmail;     // address of the From header
  std::string envelopeFrom;  // MAIL FROM
  std::string replyTo;       // as written
  std::string subject;
  std::string body;          // exactly as received
  bool isHTML = false;
};

// The JSON body of a submission, as the lenient decoder fills it.
struct SmtpSkillRequest {
  std::string host, user, email, password;
  std::int64_t port = 0;  // 0 when absent or null
  std::string to, cco, bcc;
  std::string fromName, fromEmail, replyTo, subject, body;

  // The first failing check, with the text shown to the page.
  Result<NormalizedSmtpRequest> normalize() const;
};

// Address parts of a comma-separated list; names the first bad item.
Result<std::vector<std::string>> splitEmailList(std::string_view text);
std::vector<std::string> filterNotEmpty(const std::vector<std::string>& texts);
bool looksLikeHTML(std::string_view body);

// Header block and quoted-printable body, lines ending in CR LF.
Result<std::string> buildSMTPMessage(const NormalizedSmtpRequest& request);

struct SmtpSendOptions {
  // Where to connect instead of host:port; the request's host and port still
  // decide TLS, the certificate name and the plain-link rule (tests use it to
  // play port 465 or 587 on a free port).
  std::string connectHost;
  int connectPort = 0;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
  // Every server reply must come within this time.
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(60)};
  // Where the server's name is looked up; null: in the sending thread.
  Executor* lookups = nullptr;
};

// The success text, or the error of the failing step.
Result<std::string> sendSMTPMail(const NormalizedSmtpRequest& request, const SmtpSendOptions& options = {});

// The job's result after a successful send.
Json smtpJobResult(const NormalizedSmtpRequest& request);

// The submission body, keys in any letter case; a list given as an array, or
// a port that is no whole number, fails it.
Result<SmtpSkillRequest> decodeSMTPRequest(const LenientObject& body);
// The "smtp" entry of the skill route table.
SkillRoute smtpRoute();

}  // namespace quorvel
