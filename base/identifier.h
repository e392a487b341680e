#pragma once
// The app identifier rule shared by every subsystem.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// Identifiers name app folders and the files made from them, so new ones stay far
// below the 255 bytes a file name may have on any file system.
inline constexpr std::size_t kMaxAppIDLength = 64;

// Never fails and never returns an empty text; the result always passes validateAppID.
std::string normalizeIdentifier(std::string_view text);
// The identifier rule cut to kMaxAppIDLength (without a trailing "-"): what is
// proposed for a new app.
std::string suggestIdentifier(std::string_view text);
// "identificador inválido" unless the text matches ^[a-z0-9][a-z0-9-]*$.
Status validateAppID(std::string_view text);
// validateAppID, and "identificador muito longo: use no máximo 64 caracteres" past
// kMaxAppIDLength: the check of an identifier a new app is to get.
Status validateNewAppID(std::string_view text);

// Trims Unicode white space at both ends (as the identifier rule does).
std::string_view trimSpace(std::string_view text);
// The same, as a text of its own.
std::string trimmed(std::string_view text);

}  // namespace quorvel
