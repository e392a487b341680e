/*
 * Builds the text forms of outgoing mail: encoded names and bodies, address headers, dates and
 * folded header lines. The functions keep no state between calls, and formatEmailAddress hands
 * names that are not plain ASCII to qEncode. qEncode and quotedPrintable share the "=XX" escape
 * but keep their length limits differently: the first closes a word and opens another, the second
 * inserts a soft line break.
 */
#include "skills/mail/mail_encoding.h"

#include <fmt/core.h>

#include <ctime>

#include "base/hex.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

void appendHex(std::string& out, unsigned char c) {
  out += '=';
  appendUpperHex(out, c);
}

bool needsQEncoding(std::string_view text) {
  for (unsigned char c : text)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}

// Length of the UTF-8 sequence that starts at s[i]; an invalid lead or a cut
// sequence counts as one byte, as a decoder would replace it.
size_t sequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte in lead position matches no case and counts as one.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return n;
}

// A blank travels as '_', so a real '_' must be escaped, as must '=' and '?', which mark escapes
// and the ends of a word.
void appendQ(std::string& out, unsigned char c) {
  if (c == ' ')
    out += '_';
  else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_')
    out += static_cast<char>(c);
  else
    appendHex(out, c);
}

bool hasAddressSpecials(std::string_view name) {
  for (char c : name)
    if (std::string_view("()<>[]:;@\\,\"").find(c) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string qEncode(std::string_view text) {
  if (!needsQEncoding(text)) return std::string(text);
  constexpr std::string_view kOpen = "=?utf-8?q?";
  constexpr std::string_view kClose = "?=";
  // 75 - 10 - 2 leaves 63. An escaped sequence takes at most 12 characters, so it fits in a fresh
  // word. Of two-byte letters, 6 characters each, ten fit and the eleventh opens a new word.
  constexpr size_t kMaxContent = 75 - kOpen.size() - kClose.size();

  std::string out(kOpen);
  size_t contentLen = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) appendQ(piece, static_cast<unsigned char>(text[i + k]));
    if (contentLen + piece.size() > kMaxContent) {
      out += kClose;
      out += ' ';
      out += kOpen;
      contentLen = 0;
    }
    out += piece;
    contentLen += piece.size();
    i += n;
  }
  out += kClose;
  return out;
}

std::string quotedPrintable(std::string_view body) {
  constexpr size_t kLineMax = 76;
  std::string out;
  std::string line;
  bool afterCR = false;

  auto flush = [&] {
    out += line;
    line.clear();
  };
  auto softBreak = [&] {
    line += "=\r\n";
    flush();
  };
  auto encode = [&](unsigned char c) {
    // line holds at most 75 characters here, which leaves room for the '=' of a soft break and
    // keeps the subtraction from wrapping. At 72 the escape still fits; at 73 only two places
    // remain, so the line is broken first.
    if (kLineMax - 1 - line.size() < 3) softBreak();
    appendHex(line, c);
  };
  // A blank right before a line break would be lost in transit, so it is encoded.
  auto encodeTrailingBlank = [&] {
    if (line.empty()) return;
    unsigned char last = static_cast<unsigned char>(line.back());
    if (last == ' ' || last == '\t') {
      line.pop_back();
      encode(last);
    }
  };

  for (unsigned char c : body) {
    if (c == '\n' || c == '\r') {
      if (afterCR && c == '\n') {
        afterCR = false;
        continue;
      }
      afterCR = c == '\r';
      encodeTrailingBlank();
      line += "\r\n";
      flush();
      continue;
    }
    afterCR = false;
    if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
      if (line.size() == kLineMax - 1) softBreak();
      line += static_cast<char>(c);
    } else {
      encode(c);
    }
  }
  // The end of the body is a line end too. Only the last blank of a run is escaped, which shields
  // those before it: "a" and two blanks become "a =20".
  encodeTrailingBlank();
  flush();
  return out;
}

std::string formatEmailAddress(std::string_view name, std::string_view address) {
  std::string_view addr = trimSpace(address);
  if (addr.empty()) return "";
  std::string_view n = trimSpace(name);
  if (n.empty()) return std::string(addr);
  std::string shown;
  if (!needsQEncoding(n) && hasAddressSpecials(n)) {
    // Plain ASCII with a comma or an angle bracket would read as a second
    // address, so it travels as a quoted string.
    shown = "\"";
    for (char c : n) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  } else {
    shown = qEncode(n);
  }
  return fmt::format("{} <{}>", shown, addr);
}

std::string rfc5322Date(Clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first so that both parts print positive: -12600 seconds is -210 minutes,
  // shown as -0330.
  if (offset < 0) offset = -offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                     offset / 60, offset % 60);
}

std::string foldHeaderLine(std::string_view name, std::string_view value) {
  constexpr size_t kFoldAt = 78;
  std::string out(name);
  out += ": ";
  size_t lineStart = 0;
  size_t firstWordEnd = out.size();  // never cut before the first word of the value
  size_t i = 0;
  while (i < value.size()) {
    // Searching from i + 1 steps over the blank the word starts with; searching from i would find
    // that blank again and the loop would not advance.
    size_t space = value.find(' ', i + 1);
    if (space == std::string_view::npos) space = value.size();
    std::string_view word = value.substr(i, space - i);  // starts with its blank, except the first
    bool cuttable = !word.empty() && word.front() == ' ' && out.size() > firstWordEnd;
    // The count leaves out the CR LF but includes the word's blank: after 70 characters a word of
    // 8 stays on the line, and a cuttable word of 9 moves to the next.
    if (cuttable && out.size() - lineStart + word.size() > kFoldAt) {
      out += "\r\n";
      lineStart = out.size();
    }
    out += word;
    if (i == 0) firstWordEnd = out.size();
    i = space;
  }
  return out;
}

}  // namespace quorvel
