// The web host's executable: the only one of the program that loads GTK and
// WebKitGTK. Users run `quorvel`; its window processes start this one.
#include <cstdio>

#include "shell/web_host.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (isWebHostInvocation(argc, argv)) return runWebHost(argc, argv);
  if (isMessageBoxInvocation(argc, argv)) return runMessageBoxAlone(argc, argv);
  std::fprintf(stderr, "this program is started by quorvel, not on its own\n");
  return 64;
}
