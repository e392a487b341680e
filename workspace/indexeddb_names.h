#pragma once
// The IndexedDB database names an app's entry file opens, read from its source
// without running it. Every app page shares one origin, so the backup and
// restore pages tell an app's databases from the others' by these names.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"

namespace quorvel {

// Name -> text of its initial value, from `const`, `let` and `var` declarations.
using JSDeclarations = std::map<std::string, std::string>;
// Name -> resolved string value.
using JSKnownValues = std::map<std::string, std::string>;

// The names of the app's databases: those its entry file opens plus id +
// "__main"; empty when the app has no entry file. Fails with the catalogue's
// error for an unknown app, or a read error of the entry file.
Result<std::vector<std::string>> ListAppIndexedDBNames(Database& db, std::string_view appID);

std::vector<std::string> detectIndexedDBNamesFromSource(std::string_view source);
// Trimmed, blanks and repeats dropped (the first stays), ascending byte order.
std::vector<std::string> normalizeIndexedDBNames(const std::vector<std::string>& names);

JSDeclarations parseJSAssignments(std::string_view source);
std::optional<std::string> resolveSimpleJSStringExpression(std::string_view expression, const JSKnownValues& known);
std::optional<std::string> resolveJSTemplateString(std::string_view expression, const JSKnownValues& known);
std::vector<std::string> splitJSConcatExpression(std::string_view text);
std::vector<std::string> splitJSTopLevel(std::string_view text, char separator);
// The decoded literal, or, when it does not decode, the text with its quotes stripped.
std::string parseQuotedJSString(std::string_view text);
bool isJSIdentifier(std::string_view text);

}  // namespace quorvel
