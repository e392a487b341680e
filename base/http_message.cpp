/*
 * Holds the parts of an HTTP message in memory: a header list searched by name without regard to
 * case, views that split a request target at its first question mark, and an answer whose body
 * comes from one of several sources. The setters for text, shared bytes and a file first drop
 * whatever body was there, so the last one called wins. A kept answer is filled once, under its
 * lock, and later answers can then refer to it. Path decoding and status texts stand apart as
 * plain functions.
 */
#include "base/http_message.h"

#include <unistd.h>

#include <algorithm>

#include "base/url.h"

namespace quorvel {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. Only A
// to Z are folded, whatever the locale; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps fields of the same name already there, so a header can occur several times; set() leaves
// just one.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end: setting A in A, B, A leaves B, A.
void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); }));
}

// The first match wins. A missing header and one with an empty value both give an empty view;
// has() tells them apart.
std::string_view HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return f.second;
  return {};
}

std::string_view HttpRequest::rawPath() const {
  std::string_view t = target;
  // Without a question mark find() gives npos and substr() takes the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::rawQuery() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Only the first question mark splits: "/a?b=1?c" gives "b=1?c".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// An absent key and an empty value look the same here; hasQueryValue() separates them.
std::string HttpRequest::queryValue(std::string_view key) const {
  return firstQueryValue(rawQuery(), key).value_or(std::string());
}

bool HttpRequest::hasQueryValue(std::string_view key) const { return firstQueryValue(rawQuery(), key).has_value(); }

// The status and headers stay as they are.
void HttpAnswer::clearBody() {
  body.clear();
  file_ = UniqueFd();
  shared_ = SharedBytes();
  kept_.reset();
}

void HttpAnswer::setContent(std::string text, std::string_view contentType) {
  clearBody();
  body = std::move(text);
  setHeader("Content-Type", std::string(contentType));
}

void HttpAnswer::setSharedContent(SharedBytes content, std::string_view contentType) {
  clearBody();
  shared_ = std::move(content);
  setHeader("Content-Type", std::string(contentType));
}

// The first caller stores its status, headers and shared bytes; later callers only attach the
// stored answer, and their own values don't change it.
void HttpAnswer::sendKept(const std::shared_ptr<HttpKeptAnswer>& kept) {
  if (!kept) return;
  {
    std::lock_guard lock(kept->mu_);
    if (!kept->filled_) {
      // A file or body text is not stored: the kept answer stays unfilled for a later caller, and
      // this answer goes on with its own body.
      if (file_ || !body.empty()) return;
      kept->answer_.status = status;
      kept->answer_.headers = headers;
      kept->answer_.shared_ = shared_;
      kept->filled_ = true;
    }
  }
  kept_ = kept;
}

void HttpAnswer::setFile(UniqueFd file, uint64_t offset, uint64_t length, std::string_view contentType) {
  clearBody();
  file_ = std::move(file);
  fileOffset_ = offset;
  fileLength_ = length;
  setHeader("Content-Type", std::string(contentType));
}

Result<std::string_view> FixedHttpChannel::body(size_t limit) {
  // A body of exactly `limit` bytes still passes.
  if (body_.size() > limit) return fail(std::string(kBodyTooLarge));
  return std::string_view(body_);
}

// Decodes once, so "%2541" becomes "%41", and a plus sign stays a plus sign.
std::string decodeTargetPath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text; a cut-off "%4" at the end is copied as it stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash, which can no longer be told from a separator in
        // the raw path.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // After a malformed escape only the percent sign is copied, and reading resumes right behind
    // it: "%%41" becomes "%A".
    out += raw[i];
  }
  return out;
}

std::string_view httpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted code gives an empty view, so a caller that needs a reason text must supply its
    // own.
    default: return {};
  }
}

}  // namespace quorvel
