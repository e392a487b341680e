#pragma once
// The user's own temporary folder for the files a build leaves or hands to
// another program (its traces, the installer configuration): one 0700 folder
// per user under $TMPDIR, never a fixed name in the shared /tmp itself.
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace quorvel {

// $TMPDIR (else /tmp) / "quorvel-<uid>", created 0700 when missing. A folder
// of that name that is a link, belongs to another user or lets others in is
// refused: someone else could read or replace what the build writes there.
Result<std::filesystem::path> privateTempDir();

// A fresh folder inside it ("<prefix><pid>-XXXXXX", 0700), for scratch files.
Result<std::filesystem::path> makePrivateScratchDir(std::string_view prefix);

// Removes the scratch folders of builds whose process is gone: those of
// privateTempDir ("quorvel-build-", "quorvel-deb-") and of $TMPDIR
// ("quorvel-payload-", "quorvel-dist-icon-"). The folders are read now.
// Gives a sweep to run later (off the start-up path).
std::function<int()> buildLeftoverSweep();

// Writes the file inside a folder of privateTempDir: never through a link,
// replacing a file of that name.
Status writePrivateTempFile(const std::filesystem::path& file, std::string_view data, unsigned mode = 0600);

}  // namespace quorvel
