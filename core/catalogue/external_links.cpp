/*
 * Checks and completes addresses before they leave the program, and tidies paths for the file
 * manager. The normalize functions only return a result, while OpenExternalURL and
 * openExplorerSelect pass theirs on to the DesktopOpener.
 */
#include "core/catalogue/external_links.h"


#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {

namespace {

constexpr std::string_view kInvalidURL = "url inválida";

}  // namespace

Result<Url> normalizeExternalURL(std::string_view text) {
  std::string value(trimSpace(text));
  if (value.empty()) return fail(std::string(kInvalidURL));
  auto head = lowerASCII(std::string_view(value).substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://")) value = "https://" + value;
  auto url = parseUrl(value);
  if (!url || url->host.empty()) return fail(std::string(kInvalidURL));
  return url;
}

// Adds no scheme, unlike normalizeExternalURL, and hands over the parsed address written back as
// text, not the caller's own.
Status OpenExternalURL(DesktopOpener& opener, std::string_view address) {
  auto url = parseUrl(trimSpace(address));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return fail(std::string(kInvalidURL));
  return opener.openUrl(url->toString());
}

Result<std::string> normalizeWhatsAppSendURL(std::string_view text) {
  auto value = trimSpace(text);
  if (value.empty()) return fail(std::string(kInvalidURL));
  auto url = parseUrl(value);
  if (!url) return fail(std::string(kInvalidURL));
  if (url->scheme != "whatsapp" || lowerASCII(url->host) != "send") return fail("url do WhatsApp inválida");
  auto phone = firstQueryValue(url->rawQuery, "phone");
  if (!phone || trimSpace(*phone).empty()) return fail("telefone obrigatório");
  return url->toString();
}

std::filesystem::path cleanPath(const std::filesystem::path& path) {
  if (path.empty()) return ".";
  auto clean = path.lexically_normal();
  // lexically_normal keeps a final separator: "a/b/../" becomes "a/", then "a" here. The size test
  // leaves the root "/" whole.
  std::string text = clean.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::filesystem::path(".") : std::filesystem::path(text);
}

Status openExplorerSelect(DesktopOpener& opener, const std::filesystem::path& path) {
  return opener.revealFile(cleanPath(path));
}

}  // namespace quorvel
