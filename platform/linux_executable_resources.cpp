#include "platform/executable_resources.h"

namespace quorvel {
namespace {

// ELF files have no resource section: icons of a program come from its desktop entry.
class LinuxExecutableResources final : public ExecutableResources {
 public:
  Status begin(const std::filesystem::path&) override {
    return fail("executáveis deste sistema não guardam ícones", ErrorKind::Refused);
  }
  Status update(std::uint16_t, std::uint16_t, std::uint16_t, std::string_view) override {
    return fail("nenhuma atualização de recursos iniciada", ErrorKind::Invalid);
  }
  Status commit() override { return fail("nenhuma atualização de recursos iniciada", ErrorKind::Invalid); }
  void discard() override {}
};

}  // namespace

ExecutableResources& systemExecutableResources() {
  static LinuxExecutableResources resources;
  return resources;
}

}  // namespace quorvel
