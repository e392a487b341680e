#pragma once
// The header comment that names an app at the top of its entry file, in an
// HTML form ("<!-- ... -->") and a PHP form ("<?php" then "/* ... */").
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

struct AppImportMetadata {
  std::string name;
  std::string description;
  std::string appID;
  std::string date;
  bool found = false;  // at least one of the four had a value
};

// The body of the file's first comment when it is a header (HTML form first,
// then PHP form); false when there is none.
bool extractImportMetadataCommentBody(std::string_view text, std::string_view& body);
// Whether a comment body names at least one header key (any letter case).
bool isImportMetadataComment(std::string_view body);

// Never fails: a file without a header gives empty values and found == false.
AppImportMetadata parseImportHTMLMetadata(std::string_view text);

// The text with exactly one header, in the form that suits it (PHP when the
// page, past a BOM and an old HTML header, opens with "<?php").
std::string rewriteImportHTMLMetadata(std::string_view text, std::string_view name, std::string_view description,
                                      std::string_view appID, std::string_view date);
// The PHP form; a text that does not open with "<?php" comes back without a header.
std::string rewriteImportPHPMetadata(std::string_view text, std::string_view name, std::string_view description,
                                     std::string_view appID, std::string_view date);

// One line, trimmed, never able to close an HTML comment.
std::string sanitizeImportMetadataValue(std::string_view text);
// The trimmed text when it reads dddd-dd-dd, else today's local date in that form.
std::string resolveImportDate(std::string_view text);

// Rewrites the header of the app's entry file in place.
Status rewriteImportedAppIndex(std::string_view appID, std::string_view name, std::string_view description,
                               std::string_view headerAppID, std::string_view date);
// Brings a ".php" file's header into the PHP form before the file is served;
// a missing file, another extension or a file without a header is left alone.
Status repairImportedAppIndexMetadataPath(const std::filesystem::path& path);

}  // namespace quorvel
