// The header comment of an imported app's entry file: read it, and the
// rewrite must leave a file whose header reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/metadata_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view body;
  if (extractImportMetadataCommentBody(text, body)) (void)isImportMetadataComment(body);
  auto meta = parseImportHTMLMetadata(text);
  std::string name = sanitizeImportMetadataValue(meta.name.empty() ? text.substr(0, 40) : meta.name);
  auto html = rewriteImportHTMLMetadata(text, name, "descrição", "app-id", "2024-01-02");
  auto back = parseImportHTMLMetadata(html);
  // A value that could close the PHP form's comment is written apart ("* /").
  bool closesPhpComment = name.find("*/") != std::string::npos;
  if (!back.found || back.appID != "app-id" || (!closesPhpComment && back.name != name)) {
    std::fprintf(stderr, "name [%s] read back [%s] id [%s] from:\n%s\n", name.c_str(), back.name.c_str(),
                 back.appID.c_str(), html.c_str());
    std::abort();
  }
  (void)rewriteImportPHPMetadata(text, name, "d", "app-id", "2024-01-02");
  return 0;
}
