/*
 * Talks to an IMAP server over one stream, one command at a time, and turns its answers into plain
 * structs. command() sets the deadline, sends the text under a fresh tag and reads until the
 * tagged answer; list, status, select, search and fetch pass it a callback that collects the
 * untagged responses. Dates, folder names and header text go through the free functions, which
 * keep no state of the connection. The announced capabilities, the server's last BYE text and the
 * deadline are shared between calls, so STARTTLS and LOGIN mark the capabilities unknown. A
 * failure that leaves an answer partly read closes the stream, while a plain NO or BAD keeps it
 * usable.
 */
#include "skills/imap/imap_client.h"

#include <fmt/core.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/identifier.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February therefore count
  // to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The -399 makes the division round down for negative years
  // too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. Adding -3 wraps in unsigned arithmetic and still gives m - 3, so
  // 5 March is (153 * 0 + 2) / 5 + 5 - 1 = 4.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so 1970-01-01 itself comes out as
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365, so that the last day of a
  // leap year does not spill into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 to 9 are March to December, 10 and 11 are January and February,
  // which the next line moves into the following civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int monthOf(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // Only the first three letters count, in either case, so "March" reads as 3. Zero means no
  // month, and both date parsers refuse it.
  if (name.size() < 3) return 0;
  std::string u = upperCase(name.substr(0, 3));
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (u == kMonths[i]) return static_cast<int>(i) + 1;
  return 0;
}

bool readNumber(std::string_view text, int& out) {
  // Four digits at most, so n stays below 10000 and cannot overflow. Signs are refused, and out is
  // left untouched on failure.
  if (text.empty() || text.size() > 4) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// "+0300", "-0330", or an RFC 822 zone name.
bool readZone(std::string_view z, int& minutes) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    int hhmm = 0;
    if (!readNumber(z.substr(1), hhmm)) return false;
    // The four digits are read as one number and taken apart: "+0330" gives 330, then 3 * 60 + 30
    // = 210 minutes.
    int m = (hhmm / 100) * 60 + hhmm % 100;
    if (hhmm % 100 > 59) return false;
    minutes = z[0] == '-' ? -m : m;
    return true;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"UT", 0},         {"UTC", 0},        {"GMT", 0},        {"Z", 0},          {"EST", -5 * 60},
      {"EDT", -4 * 60},  {"CST", -6 * 60},  {"CDT", -5 * 60},  {"MST", -7 * 60},  {"MDT", -6 * 60},
      {"PST", -8 * 60},  {"PDT", -7 * 60},
  };
  std::string u = upperCase(z);
  for (auto [name, off] : kNames)
    if (u == name) {
      minutes = off;
      return true;
    }
  return false;
}

// Checks the ranges and builds the date; anything out of range returns a date with set still
// false. Only the upper bounds of the clock are checked, since readNumber yields no negative
// values.
ImapDate makeDate(int year, int month, int day, int hour, int minute, int second, int offset) {
  ImapDate d;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for leap seconds and simply runs into the next minute. February
  // allows 29 here and the leap-year test follows below.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 60) return d;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return d;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so the offset is subtracted to reach UTC: 14:07:09 at -180 minutes
  // becomes 17:07:09.
  d.unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - int64_t{offset} * 60;
  d.offsetMinutes = offset;
  d.set = true;
  return d;
}

// The fields are views into text, so the caller must keep that buffer alive while using them. Runs
// of white space yield no empty fields.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Reads "h:m" or "h:m:s"; without a second colon the seconds stay 0. Ranges are left to makeDate.
bool readClock(std::string_view t, int& h, int& m, int& s) {
  s = 0;
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = t.find(':', c1 + 1);
  if (!readNumber(t.substr(0, c1), h)) return false;
  if (c2 == std::string_view::npos) return readNumber(t.substr(c1 + 1), m);
  return readNumber(t.substr(c1 + 1, c2 - c1 - 1), m) && readNumber(t.substr(c2 + 1), s);
}

// The base64 alphabet of modified UTF-7, with ',' in place of '/'. A character's position is its
// six-bit value, used for both encoding and decoding, so the order must not change.
const std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// One code point of UTF-8; invalid bytes as U+FFFD.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length; a stray continuation byte gives 0. Both that and a sequence
  // cut off by the end of the text advance by a single byte, so the caller's loop always moves on.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c >> 6) != 2) {
      // Only the lead byte is consumed, because the byte that broke the sequence may begin a valid
      // character of its own.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// A list where a string belongs reads as empty text instead of failing the whole envelope.
std::string nstring(const ImapValue& v) { return v.isList() ? std::string() : v.text; }

std::vector<ImapAddress> parseAddresses(const ImapValue& v) {
  std::vector<ImapAddress> out;
  // A field that is not a list, such as NIL, means no addresses.
  if (!v.isList()) return out;
  for (const auto& a : v.items) {
    if (!a.isList() || a.items.size() < 4) continue;
    // Group markers carry no host (RFC 3501 7.4.2).
    if (a.items[3].isNil()) continue;
    // Items are name, source route, mailbox and host; the route at index 1 is dropped. The host is
    // kept as sent, without word decoding.
    out.push_back({decodeHeaderWords(nstring(a.items[0])), decodeHeaderWords(nstring(a.items[2])),
                   nstring(a.items[3])});
  }
  return out;
}

}  // namespace

std::string formatRfc3339(const ImapDate& date) {
  if (!date.set) return "";
  int64_t local = date.unixSeconds + int64_t{date.offsetMinutes} * 60;
  // Rounds down also before 1970, so that secs is never negative: local -1 gives day -1 and second
  // 86399, that is 1969-12-31T23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
  if (date.offsetMinutes == 0) return out + "Z";
  // The sign is written apart from the digits, because dividing a negative offset would put a
  // minus into both parts: -210 must become "-03:30".
  int off = date.offsetMinutes < 0 ? -date.offsetMinutes : date.offsetMinutes;
  return out + fmt::format("{}{:02}:{:02}", date.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

ImapDate parseMessageDate(std::string_view text) {
  // Comments such as "(BRT)" are dropped first.
  std::string plain;
  // Depth is counted because comments may nest. Outside them a comma becomes a space, so "Tue,5
  // Mar" still splits into day name and day.
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) plain += c == ',' ? ' ' : c;
  }
  auto f = splitFields(plain);
  if (!f.empty() && !f[0].empty() && (f[0][0] < '0' || f[0][0] > '9')) f.erase(f.begin());  // day name
  // Day, month, year and clock must be there; the zone is the one field that may be absent, and
  // fields after it are ignored.
  if (f.size() < 4) return {};
  int day = 0, year = 0, h = 0, mi = 0, s = 0, zone = 0;
  int month = monthOf(f[1]);
  if (!readNumber(f[0], day) || month == 0 || !readNumber(f[2], year) || !readClock(f[3], h, mi, s)) return {};
  // Short years go by the number of digits written: "26" is 2026, "99" is 1999 and "126" is 2026.
  if (f[2].size() == 2) year += year < 50 ? 2000 : 1900;
  if (f[2].size() == 3) year += 1900;
  // A missing or unknown zone reads as UTC (RFC 5322 4.3: treat as "-0000").
  if (f.size() >= 5 && !readZone(f[4], zone)) zone = 0;
  return makeDate(year, month, day, h, mi, s, zone);
}

ImapDate parseInternalDate(std::string_view text) {
  auto t = trimSpace(text);
  size_t d1 = t.find('-');
  // Only the first two dashes separate the date, so the minus of a zone such as "-0300" stays in
  // the rest.
  size_t d2 = d1 == std::string_view::npos ? d1 : t.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return {};
  auto rest = splitFields(t.substr(d2 + 1));
  // Year, clock and zone must all be present and readable; unlike parseMessageDate, there is no
  // fallback to UTC.
  if (rest.size() != 3) return {};
  int day = 0, year = 0, h = 0, mi = 0, s = 0, zone = 0;
  int month = monthOf(t.substr(d1 + 1, d2 - d1 - 1));
  // A one-digit day may be padded with a space, which readNumber would refuse, so it is trimmed
  // first.
  if (!readNumber(trimSpace(t.substr(0, d1)), day) || month == 0 || !readNumber(rest[0], year) ||
      !readClock(rest[1], h, mi, s) || !readZone(rest[2], zone))
    return {};
  return makeDate(year, month, day, h, mi, s, zone);
}

std::string encodeImapUtf7(std::string_view utf8) {
  std::string out;
  std::u16string pending;
  // Writes the collected UTF-16 units as one '&...-' run. For U+00E9 the 16 bits split into 0, 14
  // and a rest of 1001, padded to 100100 = 36, which gives "&AOk-".
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (char16_t u : pending) {
      // At most 4 bits are left over from the unit before, so no more than 20 are waiting; older
      // bits that shift out at the top were already written.
      bits = (bits << 16) | u;
      count += 16;
      while (count >= 6) {
        count -= 6;
        out += kBase64[(bits >> count) & 0x3F];
      }
    }
    if (count > 0) out += kBase64[(bits << (6 - count)) & 0x3F];
    out += '-';
    pending.clear();
  };
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c <= 0x7e) {
      // Printable ASCII stands for itself, so an open run must be closed before it. A literal '&'
      // becomes "&-", since a bare one would start a run.
      flush();
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp = nextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      cp -= 0x10000;
      pending += static_cast<char16_t>(0xD800 + (cp >> 10));
      pending += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      pending += static_cast<char16_t>(cp);
    }
  }
  // A name that ends in non-ASCII text still has its run open here.
  flush();
  return out;
}

std::string decodeImapUtf7(std::string_view wire) {
  std::string out;
  for (size_t i = 0; i < wire.size(); ++i) {
    char c = wire[i];
    if (c != '&') {
      out += c;
      continue;
    }
    size_t end = wire.find('-', i + 1);
    // Without a closing '-' the run cannot be read, and the whole name goes back as sent rather
    // than half decoded. The same holds for a foreign character or an unpaired surrogate further
    // down.
    if (end == std::string_view::npos) return std::string(wire);
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    std::u16string units;
    for (size_t k = i + 1; k < end; ++k) {
      size_t v = kBase64.find(wire[k]);
      if (v == std::string_view::npos) return std::string(wire);
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      // Each full 16 bits make a unit. What remains at the end is padding and is dropped: the
      // three characters of "&AOk-" carry 18 bits, one unit and 2 spare.
      if (count >= 16) {
        count -= 16;
        units += static_cast<char16_t>((bits >> count) & 0xFFFF);
      }
    }
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t u = units[k];
      // A high surrogate followed by a low one makes a single code point, and the extra step of k
      // skips the second half.
      if (u >= 0xD800 && u < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (u >= 0xD800 && u < 0xE000) {
        // A lone surrogate has no valid UTF-8 form.
        return std::string(wire);
      }
      appendUtf8(out, u);
    }
    i = end;
  }
  return out;
}

void initGMimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string utf8FromUnlabelled(std::string bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  gsize written = 0;
  if (char* converted =
          g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr)) {
    // Built with the length g_convert reports, so a NUL inside the text does not cut it short.
    std::string out(converted, written);
    g_free(converted);
    return out;
  }
  // Bytes Windows-1252 leaves undefined.
  char* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = fixed ? fixed : "";
  g_free(fixed);
  return out;
}

std::string decodeHeaderWords(std::string_view text) {
  // Without "=?" there can be no encoded word, so plain headers skip GMime altogether.
  if (text.find("=?") == std::string_view::npos) return utf8FromUnlabelled(std::string(text));
  initGMimeOnce();
  // GMime wants a NUL-terminated string, which a string_view does not promise.
  std::string input(text);
  char* decoded = g_mime_utils_header_decode_text(nullptr, input.c_str());
  if (!decoded) return utf8FromUnlabelled(std::move(input));
  // Checked once more, since raw 8-bit bytes next to an encoded word may come through undecoded.
  std::string out = utf8FromUnlabelled(decoded);
  g_free(decoded);
  return out;
}

std::optional<ImapEnvelope> parseEnvelope(const ImapValue& v) {
  // The ten fields come in a fixed order and are read by position, so a shorter list cannot be
  // trusted to line up.
  if (!v.isList() || v.items.size() < 10) return std::nullopt;
  const auto& f = v.items;
  ImapEnvelope e;
  e.date = parseMessageDate(nstring(f[0]));
  e.subject = decodeHeaderWords(nstring(f[1]));
  e.from = parseAddresses(f[2]);
  e.sender = parseAddresses(f[3]);
  e.replyTo = parseAddresses(f[4]);
  e.to = parseAddresses(f[5]);
  e.cc = parseAddresses(f[6]);
  e.bcc = parseAddresses(f[7]);
  e.inReplyTo = nstring(f[8]);
  e.messageID = nstring(f[9]);
  return e;
}

// Walks the list as name and value pairs and ignores names it does not know, so extra items do no
// harm. The items are not const because the body is moved out of them; the caller must not read it
// there afterwards.
Result<ImapFetchedMessage> parseFetchItems(uint32_t seqNum, ImapValue& items) {
  if (!items.isList() || items.items.size() % 2 != 0)
    return fail("imap: resposta FETCH malformada", ErrorKind::Invalid);
  ImapFetchedMessage m;
  m.seqNum = seqNum;
  for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
    const ImapValue& key = items.items[i];
    ImapValue& value = items.items[i + 1];
    if (key.kind != ImapValue::Kind::Atom) return fail("imap: resposta FETCH malformada", ErrorKind::Invalid);
    std::string name = upperCase(key.text);
    if (name == "UID") {
      auto n = value.number();
      if (!n) return fail("imap: UID inválido na resposta FETCH", ErrorKind::Invalid);
      m.uid = *n;
    } else if (name == "RFC822.SIZE") {
      auto n = value.number();
      if (!n) return fail("imap: RFC822.SIZE inválido na resposta FETCH", ErrorKind::Invalid);
      m.size = *n;
    } else if (name == "FLAGS") {
      for (const auto& flag : value.items) m.flags.push_back(flag.text);
    } else if (name == "INTERNALDATE") {
      m.internalDate = parseInternalDate(value.text);
    } else if (name == "ENVELOPE") {
      // An envelope that cannot be parsed leaves the optional empty; the rest of the message is
      // still delivered.
      m.envelope = parseEnvelope(value);
    } else if (name.starts_with("BODY[]") || name == "RFC822") {
      // The body may be large, so it is moved, not copied. The prefix match above also takes names
      // with a suffix after "BODY[]".
      m.raw = std::move(value.text);
      m.rawFile = std::move(value.file);
    }
  }
  return m;
}

// The reader's callback holds this, so the client must stay at one address; it lives behind a
// unique_ptr and cannot be copied. The callback looks up deadline_ on each read, so a new
// command's limit applies without touching the reader.
ImapClient::ImapClient(std::unique_ptr<NetStream> stream, ImapReaderLimits limits)
    : stream_(std::move(stream)),
      reader_(
          [this](char* buffer, size_t size) -> Result<size_t> {
            if (!stream_) return fail("imap: conexão fechada", ErrorKind::Closed);
            return stream_->read(buffer, size, deadline_);
          },
          limits) {}

ImapClient::~ImapClient() { close(); }

void ImapClient::close() {
  // The stream object is closed but kept, so stream_ does not become null and a null test alone
  // does not tell that the link is closed.
  if (stream_) stream_->close();
}

void ImapClient::setMaxLiteral(size_t bytes) {
  // Starts from the current limits so that the others keep their values.
  auto limits = reader_.limits();
  limits.maxLiteralBytes = bytes;
  reader_.setLimits(limits);
}

Result<std::unique_ptr<ImapClient>> ImapClient::open(std::unique_ptr<NetStream> stream,
                                                     std::chrono::milliseconds greetingTimeout,
                                                     ImapReaderLimits limits) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<ImapClient> client(new ImapClient(std::move(stream), limits));
  // No command has run yet, so the deadline for the first read is set by hand.
  client->deadline_ = SteadyClock::now() + greetingTimeout;
  auto greeting = client->reader_.next();
  if (!greeting) {
    client->close();
    return fail(greeting.error().wrap("imap: saudação do servidor"));
  }
  if (greeting->kind != ImapResponse::Kind::Untagged || (greeting->name != "OK" && greeting->name != "PREAUTH")) {
    client->close();
    std::string text = trimmed(greeting->text);
    if (greeting->name == "BYE") return fail(fmt::format("imap: o servidor recusou a conexão: {}", text), ErrorKind::Refused);
    return fail("imap: saudação inválida do servidor", ErrorKind::Invalid);
  }
  // A greeting may already carry the capabilities, which saves supports() a round trip.
  client->noteCode(*greeting);
  return client;
}

bool ImapClient::encrypted() const { return stream_ && stream_->encrypted(); }

void ImapClient::noteCapabilities(std::string_view list) {
  // Each announcement replaces the former one in full. Names are stored in upper case because
  // supports() looks them up that way.
  capabilities_.clear();
  for (auto word : splitFields(list)) capabilities_.insert(upperCase(word));
  capabilitiesKnown_ = true;
}

void ImapClient::noteCode(const ImapResponse& r) {
  std::string_view code = r.code;
  // For "CAPABILITY IMAP4rev1 STARTTLS" the part after the first ten characters is the list.
  if (code.size() >= 10 && upperCase(code.substr(0, 10)) == "CAPABILITY") noteCapabilities(code.substr(10));
}

Status ImapClient::send(std::string_view line) {
  if (!stream_) return fail("imap: conexão fechada", ErrorKind::Closed);
  return stream_->write(line, deadline_);
}

Result<ImapResponse> ImapClient::command(std::string_view text, const Untagged& onUntagged) {
  // One fixed point in time covers the write and all reads, so a server that keeps sending small
  // responses cannot stretch the limit.
  deadline_ = SteadyClock::now() + commandTimeout_;
  std::string tag = fmt::format("Q{}", ++tagCounter_);
  if (auto s = send(fmt::format("{} {}\r\n", tag, text)); !s) {
    close();
    return fail(s.error());
  }
  size_t untagged = 0;
  while (true) {
    auto r = reader_.next();
    if (!r) {
      // What is left of the answer cannot be told from the next one.
      close();
      // After a BYE the server's own words explain the loss better than a bare closed connection.
      if (!byeText_.empty() && r.error().kind() == ErrorKind::Closed)
        return fail(fmt::format("imap: o servidor encerrou a conexão: {}", byeText_), ErrorKind::Closed);
      return fail(r.error());
    }
    if (r->kind == ImapResponse::Kind::Tagged) {
      // Commands never overlap, so another tag means that answers and commands are out of step.
      if (r->tag != tag) {
        close();
        return fail("imap: resposta com etiqueta inesperada", ErrorKind::Invalid);
      }
      // Done before looking at the outcome, so a capability list in the tagged answer is kept for
      // the next supports().
      noteCode(*r);
      if (r->name == "OK") return r;
      std::string reason = trimmed(r->text);
      if (reason.empty()) reason = r->name;
      return fail(reason, ErrorKind::Refused);
    }
    // Commands go out as one complete line, so there is nothing to continue with, and waiting on
    // would only run into the deadline.
    if (r->kind == ImapResponse::Kind::Continuation) {
      close();
      return fail("imap: pedido de continuação inesperado", ErrorKind::Invalid);
    }
    if (++untagged > maxUntagged_) {
      close();
      return fail("imap: o servidor enviou respostas demais para um comando", ErrorKind::Invalid);
    }
    // Reading goes on after a BYE, because LOGOUT brings one before its tagged OK.
    if (r->name == "BYE") byeText_ = trimmed(r->text);
    if (r->name == "CAPABILITY") {
      std::string list;
      for (const auto& v : r->values) list += v.text + " ";
      noteCapabilities(list);
    }
    noteCode(*r);
    if (onUntagged)
      if (auto s = onUntagged(*r); !s) {
        // The rest of the answer is still unread and would be mistaken for that of the next
        // command.
        close();
        return fail(s.error());
      }
  }
}

Result<bool> ImapClient::supports(std::string_view capability) {
  if (!capabilitiesKnown_)
    if (auto r = command("CAPABILITY"); !r) return fail(r.error());
  return capabilities_.contains(upperCase(capability));
}

Status ImapClient::startTls(std::string_view serverName) {
  // The server must agree first; a refusal leaves the connection open and unencrypted.
  if (auto r = command("STARTTLS"); !r) return fail(r.error());
  // Bytes sent before the handshake would be taken as protected answers.
  if (reader_.hasBuffered()) {
    close();
    return fail("imap: o servidor enviou dados antes do início do TLS", ErrorKind::Invalid);
  }
  if (auto s = stream_->startTls(serverName, deadline_); !s) {
    close();
    return fail(s.error());
  }
  // Done after the handshake so that a list sent along with the STARTTLS answer is dropped as
  // well; supports() then asks again over the encrypted link.
  capabilitiesKnown_ = false;
  capabilities_.clear();
  return {};
}

Status ImapClient::login(std::string_view user, std::string_view password) {
  // This may itself send CAPABILITY, so a failure here can come from the connection.
  auto disabled = supports("LOGINDISABLED");
  if (!disabled) return fail(disabled.error());
  if (*disabled) return fail("o servidor IMAP não aceita login nesta conexão (LOGINDISABLED)", ErrorKind::Refused);
  auto u = imapQuote(user);
  if (!u) return fail(u.error());
  auto p = imapQuote(password);
  if (!p) return fail("imap: a senha contém quebra de linha", ErrorKind::Invalid);
  // Reset before sending, not after: the LOGIN answer may carry the new capabilities, and
  // command() records them on the way.
  capabilitiesKnown_ = false;
  auto r = command(fmt::format("LOGIN {} {}", *u, *p));
  // A server may answer with the very command it got: its words never carry
  // the password on, here where they would first enter an error or a later one.
  const std::string_view quoted = std::string_view(*p).substr(1, p->size() - 2);
  auto holdsPassword = [&](std::string_view said) {
    // An empty password would be found in every text. Both forms are searched because quoting can
    // change characters, and an echo may show either one.
    return !password.empty() &&
           (said.find(password) != std::string_view::npos || said.find(quoted) != std::string_view::npos);
  };
  if (holdsPassword(byeText_)) byeText_.clear();
  if (!r) {
    if (holdsPassword(r.error().text())) return fail("o servidor IMAP recusou o login", r.error().kind());
    return fail(r.error());
  }
  return {};
}

Status ImapClient::logout() {
  if (!stream_) return {};
  auto r = command("LOGOUT");
  close();
  // A server that hangs up before its tagged answer has still ended the session, so Closed counts
  // as success.
  if (!r && r.error().kind() != ErrorKind::Closed) return fail(r.error());
  return {};
}

Result<std::vector<ImapMailbox>> ImapClient::list(std::string_view reference, std::string_view pattern) {
  // Encoding comes before quoting. The wildcards '*' and '%' are printable ASCII and pass through
  // unchanged.
  auto ref = imapQuote(encodeImapUtf7(reference));
  auto pat = imapQuote(encodeImapUtf7(pattern));
  if (!ref) return fail(ref.error());
  if (!pat) return fail(pat.error());
  std::vector<ImapMailbox> out;
  auto r = command(fmt::format("LIST {} {}", *ref, *pat), [&out](ImapResponse& u) -> Status {
    if (u.name != "LIST") return {};
    // The values are attributes, delimiter and name. A malformed line fails the command, and
    // command() then closes the connection.
    if (u.values.size() < 3 || !u.values[0].isList()) return fail("imap: resposta LIST malformada", ErrorKind::Invalid);
    ImapMailbox box;
    for (const auto& a : u.values[0].items) box.attributes.push_back(a.text);
    box.delimiter = u.values[1].text;
    box.name = decodeImapUtf7(u.values[2].text);
    out.push_back(std::move(box));
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<ImapMailboxStatus> ImapClient::status(std::string_view mailbox) {
  auto name = imapQuote(encodeImapUtf7(mailbox));
  if (!name) return fail(name.error());
  ImapMailboxStatus out;
  auto r = command(fmt::format("STATUS {} (MESSAGES UNSEEN RECENT)", *name), [&out](ImapResponse& u) -> Status {
    // Anything unfit is skipped, so the counters stay 0 when no usable STATUS line arrives.
    if (u.name != "STATUS" || u.values.size() < 2 || !u.values[1].isList()) return {};
    const auto& items = u.values[1].items;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      uint32_t n = items[i + 1].number().value_or(0);
      if (items[i].isAtom("MESSAGES")) out.messages = n;
      else if (items[i].isAtom("UNSEEN")) out.unseen = n;
      else if (items[i].isAtom("RECENT")) out.recent = n;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<ImapSelected> ImapClient::select(std::string_view mailbox, bool readOnly) {
  auto name = imapQuote(encodeImapUtf7(mailbox));
  if (!name) return fail(name.error());
  ImapSelected out;
  // Reads the number from a code such as "UIDNEXT 4". The length test asks for a separator and at
  // least one character after the word, and number() decides whether it is valid.
  auto codeNumber = [](std::string_view code, std::string_view word) -> std::optional<uint32_t> {
    if (code.size() <= word.size() + 1 || upperCase(code.substr(0, word.size())) != word) return std::nullopt;
    ImapValue v{ImapValue::Kind::Atom, std::string(trimSpace(code.substr(word.size()))), {}};
    return v.number();
  };
  auto r = command(fmt::format("{} {}", readOnly ? "EXAMINE" : "SELECT", *name), [&](ImapResponse& u) -> Status {
    // The counts come as "18 EXISTS", with the number in front, while UIDVALIDITY and UIDNEXT come
    // inside response codes.
    if (u.number && u.name == "EXISTS") out.exists = *u.number;
    if (u.number && u.name == "RECENT") out.recent = *u.number;
    if (auto n = codeNumber(u.code, "UIDVALIDITY")) out.uidValidity = *n;
    if (auto n = codeNumber(u.code, "UIDNEXT")) out.uidNext = *n;
    return {};
  });
  if (!r) return fail(r.error());
  // Taken from the server's final answer and not from the argument, so a SELECT that is granted
  // only reading is noticed.
  out.readOnly = upperCase(r->code) == "READ-ONLY";
  return out;
}

Result<std::vector<uint32_t>> ImapClient::search(std::string_view criteria, bool byUid) {
  // The criteria go into the command unquoted, and a line break would end it and start another.
  for (char c : criteria)
    if (c == '\r' || c == '\n') return fail("imap: critério de busca inválido", ErrorKind::Invalid);
  std::vector<uint32_t> out;
  auto r = command(fmt::format("{}SEARCH {}", byUid ? "UID " : "", criteria), [&out](ImapResponse& u) -> Status {
    // Results are appended, so an answer spread over several SEARCH lines is gathered whole.
    if (u.name != "SEARCH") return {};
    for (const auto& v : u.values)
      if (auto n = v.number()) out.push_back(*n);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

namespace {

// Checks the characters, not the grammar: "1:*" and "4,7:9" pass, and the order is left to the
// server. With spaces and line breaks excluded, the set cannot add arguments or commands.
bool validMessageSet(std::string_view set) {
  return !set.empty() && std::all_of(set.begin(), set.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
  });
}

}  // namespace

Status ImapClient::store(std::string_view set, bool byUid, std::string_view change) {
  if (!validMessageSet(set)) return fail("imap: conjunto de mensagens inválido", ErrorKind::Invalid);
  if (change.find_first_of("\r\n") != std::string_view::npos)
    return fail("imap: alteração de flags inválida", ErrorKind::Invalid);
  if (auto r = command(fmt::format("{}STORE {} {}", byUid ? "UID " : "", set, change)); !r) return fail(r.error());
  return {};
}

Status ImapClient::expunge(std::string_view uidSet) {
  if (!uidSet.empty() && !validMessageSet(uidSet)) return fail("imap: conjunto de mensagens inválido", ErrorKind::Invalid);
  // An empty set means plain EXPUNGE, which removes every message marked \Deleted in the selected
  // folder, not none.
  auto r = command(uidSet.empty() ? std::string("EXPUNGE") : fmt::format("UID EXPUNGE {}", uidSet));
  if (!r) return fail(r.error());
  return {};
}

Status ImapClient::fetch(std::string_view set, bool byUid, bool withBody,
                         const std::function<Status(ImapFetchedMessage&&)>& each) {
  if (!validMessageSet(set)) return fail("imap: conjunto de mensagens inválido", ErrorKind::Invalid);
  // UID is requested in either mode, so a message fetched by sequence number can be addressed by
  // UID later.
  std::string items = "ENVELOPE FLAGS INTERNALDATE RFC822.SIZE UID";
  // PEEK keeps the server from setting \Seen. The answer names the item BODY[], which is what
  // parseFetchItems looks for.
  if (withBody) items += " BODY.PEEK[]";
  auto r = command(fmt::format("{}FETCH {} ({})", byUid ? "UID " : "", set, items), [&](ImapResponse& u) -> Status {
    if (u.name != "FETCH" || !u.number) return {};
    if (u.values.empty()) return fail("imap: resposta FETCH malformada", ErrorKind::Invalid);
    auto m = parseFetchItems(*u.number, u.values[0]);
    if (!m) return fail(m.error());
    // This runs inside the read loop of command(): each must not start another command on this
    // client, and the time it takes counts against the deadline.
    return each(std::move(*m));
  });
  if (!r) return fail(r.error());
  return {};
}

}  // namespace quorvel
