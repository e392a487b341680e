#include <cstdio>

#include "core/build_settings.h"

int main() {
  std::printf("%s %s\n", quorvel::settings::kProductName.data(), quorvel::settings::kProductVersion.data());
  return 0;
}
