#pragma once
// Rewriting the resources of an executable file in place: one update is begun,
// filled and then either committed or abandoned, so that a failure part way
// leaves the file as it was.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

class ExecutableResources {
 public:
  virtual ~ExecutableResources() = default;
  // Starts an update of the file, keeping the resources it already has.
  virtual Status begin(const std::filesystem::path& executable) = 0;
  // Adds or replaces one resource of the update begun.
  virtual Status update(std::uint16_t type, std::uint16_t id, std::uint16_t language, std::string_view data) = 0;
  // Writes the update into the file.
  virtual Status commit() = 0;
  // Abandons the update begun, if any; the file stays as it was.
  virtual void discard() = 0;
};

// The updater of this system. Executables here carry no resources, so it
// refuses to begin and nothing is ever written.
ExecutableResources& systemExecutableResources();

}  // namespace quorvel
