#pragma once
// What libzip refused, told in Portuguese: a short sentence for the user, then
// the library's own words as the cause ("o arquivo não é um ZIP: Not a zip archive").
#include <string>

#include <zip.h>

namespace quorvel {

std::string zipFailureText(zip_error_t* error);
// The last failure of the archive or of one of its entries.
std::string zipFailureText(zip_t* archive);
std::string zipFailureText(zip_file_t* file);
// An error code as zip_open gives it (the system's errno taken as it is now).
std::string zipOpenFailureText(int code);
// libzip's own text alone for such a code.
std::string zipOpenErrorText(int code);

}  // namespace quorvel
