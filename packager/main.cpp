// quorvel_packager --config <file>: the setup program of a distribution, a
// Debian package, from the installer configuration the builder wrote.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "core/launch/launch_args.h"
#include "distribution/installer.h"
#include "packager/deb_package.h"
#include "platform/process.h"

namespace {

// Gives the exit code back, so main can print and leave in one statement: 1 for a failed step, 2
// for a missing path.
int failWith(const std::string& text, int code = 1) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--config=" is 9 characters, so "--config=a.json" gives "a.json". A last "--config" without
    // a value matches neither branch and is skipped like an unknown argument; a repeated option
    // overrides the earlier one.
    if (arg == "--config" && i + 1 < argc) configPath = argv[++i];
    else if (arg.starts_with("--config=")) configPath = std::string(arg.substr(9));
  }
  if (configPath.empty()) return failWith("uso: quorvel_packager --config <arquivo.json>", 2);

  auto text = readFile(configPath);
  if (!text) return failWith("falha ao ler a configuração: " + text.error().text());
  auto config = parseInstallerConfig(*text);
  if (!config) return failWith(config.error().text());

  auto self = currentExecutablePath();
  if (!self) return failWith("falha ao localizar o gerador: " + self.error().text());
  // Looked up beside the running executable, so the result does not depend on the folder the
  // command was called from.
  auto baseText = readFile(self->parent_path() / std::string(kPackagerControlName));
  if (!baseText) return failWith("falha ao ler os dados de pacote do Quorvel: " + baseText.error().text());
  auto base = parsePackageBase(*baseText);
  if (!base) return failWith(base.error().text());

  // The path is printed only after the build succeeded.
  if (Status s = buildDebianPackage(*config, *base, systemProcessLauncher()); !s) return failWith(s.error().text());
  std::printf("setup gerado: %s\n", config->output_path.c_str());
  return 0;
}
