#pragma once
// The header and body encodings of outgoing mail (RFC 2047, RFC 2045, RFC 5322).
#include <string>
#include <string_view>

#include "base/time_stamp.h"

namespace quorvel {

// Printable ASCII (and tabs) unchanged; anything else as "=?utf-8?q?...?="
// words of at most 75 characters separated by one blank, never splitting a
// UTF-8 sequence between two words.
std::string qEncode(std::string_view text);

// Quoted-printable in text mode: every CR LF, LF or CR becomes CR LF, lines
// stay within 76 characters with soft breaks, blanks at a line end encoded.
std::string quotedPrintable(std::string_view body);

// "Name <address>" with the name Q-encoded (quoted when plain ASCII that holds
// address punctuation), the address alone without a name, "" without an address.
std::string formatEmailAddress(std::string_view name, std::string_view address);

// "Tue, 05 Mar 2026 14:07:09 -0300" in local time, English names whatever the locale.
std::string rfc5322Date(Clock::time_point t);

// "Name: value" folded at blanks so lines stay within 78 characters where the
// value allows it; lines after the first start with the blank they were cut at.
std::string foldHeaderLine(std::string_view name, std::string_view value);

}  // namespace quorvel
