/*
 * Finds the MIME type of a served file in two independent ways. The lookup by name lowercases the
 * last suffix and scans a fixed table; the guess from content tries markup, then magic numbers,
 * then control bytes. Only the lookup can come back empty, and neither keeps state between calls.
 */
#include "base/content_type.h"

#include <array>
#include <utility>

namespace quorvel {
namespace {

// Keys carry their dot and are in lower case, because the lookup compares them with an extension
// already lowercased.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes{{
    {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},              {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},     {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},       {".svg", "image/svg+xml"},
    {".png", "image/png"},                     {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                   {".gif", "image/gif"},
    {".webp", "image/webp"},                   {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},      {".bmp", "image/bmp"},
    {".pdf", "application/pdf"},               {".zip", "application/zip"},
    {".woff", "font/woff"},                    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                      {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},                    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},                     {".oga", "audio/ogg"},
    {".mp4", "video/mp4"},                     {".webm", "video/webm"},
    {".ogv", "video/ogg"},                     {".md", "text/markdown; charset=utf-8"},
    {".webmanifest", "application/manifest+json"}, {".php", "text/plain; charset=utf-8"},
    {".jsonld", "application/ld+json"},        {".gz", "application/gzip"},
    {".tar", "application/x-tar"},             {".m4a", "audio/mp4"},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace

std::string contentTypeForExtension(std::string_view fileName) {
  // Folders go first, so that a dot in one of them is not taken for an extension: "a.b/readme" has
  // none, while "x.TAR.GZ" gives ".gz".
  auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext;
  for (char c : fileName.substr(dot)) ext += lower(c);
  for (auto [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "";
}

std::string sniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  std::string_view text = head;
  // Only the markup tests skip leading blanks; the signatures further down are compared with head,
  // since they must sit at offset zero.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  for (auto tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
                   "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    std::string_view t(tag);
    // A character that ends the tag must follow it: "<B" accepts "<b>" but not "<base>", and a
    // head that stops right after the tag does not match.
    if (startsWithNoCase(text, t) && text.size() > t.size() && (text[t.size()] == ' ' || text[t.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The length is given because a plain literal would end at its leading NUL and become an empty
  // prefix, which matches everything.
  if (head.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and pass for control bytes. An
  // empty head has nothing to reject and ends as plain text.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace quorvel
