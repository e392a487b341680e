/*
 * Measures catalogue texts in characters and answers an overlong one with a Portuguese error that
 * names the limit. The checks share one helper, which compares bytes first and counts code points
 * only when the bytes exceed the limit.
 */
#include "core/catalogue/catalogue_texts.h"

#include <string>

namespace quorvel {
namespace {

// 2000 as "2.000": the way a Brazilian reader writes it.
std::string groupedNumber(std::size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right: "200000" gets its dot at 3 and becomes "200.000", while "200" starts at
  // 0 and stays whole.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ".");
  return digits;
}

Status within(std::string_view text, std::size_t most, std::string_view tooLong) {
  // A text of at most `most` bytes cannot hold more characters: most calls end here.
  if (text.size() <= most || countCharacters(text) <= most) return ok();
  return fail(std::string(tooLong) + ": use no máximo " + groupedNumber(most) + " caracteres");
}

}  // namespace

std::size_t countCharacters(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a two-byte "ã" counts once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

Status checkAppName(std::string_view name) { return within(name, kMaxAppNameChars, "nome muito longo"); }

Status checkAppDescription(std::string_view description) {
  return within(description, kMaxAppDescriptionChars, "descrição muito longa");
}

Status checkRequirementContent(std::string_view content) {
  return within(content, kMaxRequirementChars, "requisito muito longo");
}

Status checkAppTexts(std::string_view name, std::string_view description) {
  if (auto s = checkAppName(name); !s) return s;
  return checkAppDescription(description);
}

}  // namespace quorvel
