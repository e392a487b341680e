/*
 * Answers the web views' requests for the program's own scheme out of its embedded resources.
 * registerFrontEndScheme ties onSchemeRequest to a WebKit context; each request then goes through
 * frontEndFileFor, which decodes and checks the path, looks up the bytes and picks their type with
 * mimeFor. What it finds goes back to WebKit as a memory stream, and an empty result becomes a
 * not-found error. No state is kept between requests apart from the constant type table.
 */
#include "shell/front_end_scheme.h"

#include <webkit2/webkit2.h>

#include <map>

#include "base/resources.h"

namespace quorvel {
namespace {

// Shown when the build carries no front end, so a window still opens.
constexpr std::string_view kPlaceholderPage = R"HTML(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Quorvel</title>
<style>body{font-family:sans-serif;background:#ecf3f9;color:#1d2b36;display:flex;align-items:center;justify-content:center;height:100vh;margin:0}</style>
</head><body><main><h1>Quorvel</h1><p>A interface não foi incluída nesta compilação.</p></main></body></html>
)HTML";

std::string mimeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},           {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  };
  // Only the text after the last dot counts, in lower case: "logo.SVG" gives "svg" and so
  // image/svg+xml. No dot, or an extension outside the table, gives application/octet-stream.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as plain text: "a%20b" becomes "a b",
    // while "100%" stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  auto file = frontEndFileFor(webkit_uri_scheme_request_get_uri(request));
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "arquivo não encontrado");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the bytes in place and, with no destroy function, frees nothing, so they must
  // outlive it; FrontEndFile::data is a view, not a copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()), file->mimeType.c_str());
  g_object_unref(stream);
}

}  // namespace

std::optional<FrontEndFile> frontEndFileFor(std::string_view uri) {
  constexpr std::string_view prefix = "quorvel://app/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoding comes before the segment check, so "%2e%2e" is judged as ".." and "%2F" as a
  // separator. It must not be repeated after the check.
  std::string path = percentDecode(rest);
  if (path.empty()) path = "index.html";
  // Every segment must be a plain name: no way up and out of frontend/dist.
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash is seen: for "a/" the second pass
  // starts at 2, finds an empty segment and refuses the path.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string_view seg = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (auto data = embeddedResource("frontend/dist/" + path)) return FrontEndFile{*data, mimeFor(path)};
  if (path == "index.html") return FrontEndFile{kPlaceholderPage, "text/html"};
  return std::nullopt;
}

void registerFrontEndScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "quorvel", onSchemeRequest, nullptr, nullptr);
}

}  // namespace quorvel
