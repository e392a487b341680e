#pragma once
// The app's access password: read from its requirement notes, and kept in the
// app folder only as a bcrypt hash that PHP's password_verify checks.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"

namespace quorvel {

// The newest note that names a password wins; empty when none does.
std::string extractDataServerAccessPassword(const std::vector<Requirement>& requirements);
// Within one note the lowest line that names a password wins.
std::string extractDataServerAccessPasswordFromContent(std::string_view content);
// A quoted value up to its closing quote, else the first word without the
// punctuation around it.
std::string normalizeExplicitPasswordValue(std::string_view value);

// The password for the app's notes, oldest first as the catalogue lists them.
Result<std::string> dataServerAccessPassword(Database& db, std::string_view appID);

// A fresh "$2y$" bcrypt hash, the form PHP's password_hash makes.
Result<std::string> hashAccessPassword(std::string_view password);
// Whether the bcrypt hash was made from the password.
bool accessPasswordMatches(std::string_view password, std::string_view hash);

}  // namespace quorvel
