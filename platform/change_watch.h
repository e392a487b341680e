#pragma once
// Reports of changes to chosen files and folders, queued by the kernel as the
// changing call runs and read without waiting: what was built from the
// watched paths stays valid for as long as no report came.
#include <string>

#include "base/http_message.h"

namespace quorvel {

class ChangeWatch {
 public:
  // Not ready() when the system gives no report queue.
  ChangeWatch();
  bool ready() const { return static_cast<bool>(queue_); }

  // A folder's own entries coming and going (a new index.php say), or the
  // folder itself moving or going; not a link. False when it cannot be watched.
  bool watchFolder(const std::string& path);
  // Writes and attribute changes of a file, or the file moving or going; not a link.
  bool watchFile(const std::string& path);
  // Whether any report came since the watches were set (always true when
  // not ready). Reading them clears the queue, not the answer's meaning:
  // a caller drops the watch after a true.
  bool changed();

 private:
  UniqueFd queue_;
};

}  // namespace quorvel
