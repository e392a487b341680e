#pragma once
// The app identifier rule shared by every subsystem.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// Never fails and never returns an empty text; the result always passes validateAppID.
std::string normalizeIdentifier(std::string_view text);
// "identificador inválido" unless the text matches ^[a-z0-9][a-z0-9-]*$.
Status validateAppID(std::string_view text);

// Trims Unicode white space at both ends (as the identifier rule does).
std::string_view trimSpace(std::string_view text);

}  // namespace quorvel
