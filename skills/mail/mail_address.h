#pragma once
// RFC 5322 mailboxes as the mail skills read them from app requests.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct Mailbox {
  std::string name;     // display name, unquoted; empty when none
  std::string address;  // local@domain, the local part quoted only when it must be
};

// Exactly one mailbox ("a@b", "Name <a@b>", "\"Last, First\" <a@b>"), with
// surrounding white space ignored. Control characters (other than tab) are
// refused anywhere so that no address can smuggle a line break into a header
// or an SMTP command.
Result<Mailbox> parseMailbox(std::string_view text);

}  // namespace quorvel
