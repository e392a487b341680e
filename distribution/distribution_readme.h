#pragma once
// "leia-me.txt", written beside the distribution executable.
#include <string>

#include "core/launch/distribution_runtime.h"

namespace quorvel {

inline constexpr std::string_view kDistributionReadmeName = "leia-me.txt";

// UTF-8 with CR LF after every line, the manifest's values in place. A line
// break inside a value is written as CR LF too, so the file keeps one kind of
// line end whatever the vendor typed.
std::string distributionReadme(const DistributionManifest& manifest);

}  // namespace quorvel
