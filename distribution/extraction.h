#pragma once
// Unpacking a distribution's app into its folder at every start. Everything
// is unpacked beside the folder first, so a payload that fails to unpack
// leaves the previous app in place, and each file then replaces its old copy
// by a rename, so a start killed midway leaves every file whole, old or new.
// The end user's data is never overwritten.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "distribution/distribution_payload.h"

namespace quorvel {

inline constexpr std::string_view kNoEntryFileText = "distribuição sem index.html ou index.php";

// Bounds that stop a crafted payload (a zip bomb appended to a copy of the
// program) before it fills the disk.
struct UnpackLimits {
  std::uint64_t maxEntries = 100000;
  std::uint64_t maxTotalSize = std::uint64_t{2} << 30;
  // Uncompressed over compressed size, for entries past ratioFloor bytes:
  // ordinary files stay far below it, a bomb's entries far above.
  std::uint64_t maxRatio = 400;
  std::uint64_t ratioFloor = std::uint64_t{8} << 20;
};

// The entries under "app/" into the app folder: names outside it, link and
// device entries are skipped; files the end user owns (the data server's
// database, "api/backup", "backup", "versoes", ".quorvel") are written only
// when missing. Afterwards what the payload does not hold is removed, but for
// "backup", "versoes", ".quorvel" and "api", which stay as they are.
Status extractDistributionApp(const PayloadArchive& archive, const std::filesystem::path& appFolder,
                              const UnpackLimits& limits = {});

}  // namespace quorvel
