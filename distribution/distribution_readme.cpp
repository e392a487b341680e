/*
 * Turns a manifest into the readme text: the name as a heading, labelled lines for a selection of
 * its values, and a closing sentence. Values go through appendValue, which settles their line
 * breaks, while labels and fixed text are appended as they are and must bring their own.
 */
#include "distribution/distribution_readme.h"

#include <string_view>

namespace quorvel {
namespace {

void appendValue(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') {
      // Steps over the LF of a CR LF pair so that it counts as one break: "a\r\nb\n" comes out
      // with two breaks, not three.
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

void appendLine(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  appendValue(out, value);
  out += "\r\n";
}

}  // namespace

std::string distributionReadme(const DistributionManifest& manifest) {
  std::string out;
  appendLine(out, "", manifest.name);
  out += "\r\n";
  appendLine(out, "App: ", manifest.name);
  appendLine(out, "ID do app: ", manifest.app_id);
  appendLine(out, "Descrição: ", manifest.description);
  appendLine(out, "Fornecedor: ", manifest.vendor_name);
  appendLine(out, "Site do fornecedor: ", manifest.vendor_site_url);
  appendLine(out, "Canal de suporte: ", manifest.support_channel);
  appendLine(out, "ID de distribuição: ", manifest.distribution_id);
  appendLine(out, "White Label: ", manifest.white_label ? "Sim" : "Não");
  appendLine(out, "Gerado em: ", manifest.generated_at);
  out += "\r\n";
  out += "Este executável abre o aplicativo diretamente, em uma área de dados isolada.\r\n";
  return out;
}

}  // namespace quorvel
