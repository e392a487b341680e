#pragma once
// Text from the cryptographic random source, for ids and secrets that must
// not be guessed.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// `bytes` random bytes as lower-case hex, two digits a byte; an error when
// the random source fails (never a weaker stand-in).
Result<std::string> randomHex(std::size_t bytes);

// Equal texts, compared in a time that does not depend on where they differ:
// a caller must not learn a secret from how long a wrong guess takes. An
// empty secret (`b`) matches nothing.
bool sameSecretText(std::string_view a, std::string_view b);

}  // namespace quorvel
