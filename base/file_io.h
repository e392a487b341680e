#pragma once
// Whole-file reads and writes with the program's file modes. Every write of a
// user's file is whole or absent under its name: the bytes go to a file of
// their own in the destination's folder, are flushed, and only then take the
// name. A failed or killed write leaves the old file (or none) behind.
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

Result<std::string> readFile(const std::filesystem::path& path);
// Both write the file whole or not at all (created with the given mode,
// default 0644), replacing whatever had the name.
Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// A file being written in pieces. The bytes live in an unnamed file of the
// destination's folder (or, where the file system has none, a hidden name
// ".<name>.tmp-<pid>-<n>" the start-up sweep knows) until commit gives them the
// name; dropped uncommitted, nothing is left.
class FileWriter {
 public:
  // The file that will be `target`.
  static Result<FileWriter> create(const std::filesystem::path& target, unsigned mode = 0644);
  // The same inside an open folder: `leaf` is a plain name in `dirFd`, and
  // `folder` only names the folder in messages. The descriptor is copied.
  static Result<FileWriter> createIn(int dirFd, const std::filesystem::path& folder, std::string_view leaf,
                                     unsigned mode = 0644);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status write(std::string_view bytes);
  // The descriptor of the file being written, for a writer of its own (a child's output).
  int fd() const { return fd_; }
  // Flushes and puts the file under its name, replacing what was there.
  Status commit();
  // Flushes and puts the file under `leaf` of the same folder only if nothing
  // has that name: false when the name is taken (the writer stays usable).
  Result<bool> commitNew(std::string_view leaf);
  std::size_t written() const { return written_; }

 private:
  FileWriter() = default;
  Status flush();
  void drop();
  int dir_ = -1;
  int fd_ = -1;
  std::filesystem::path folder_;
  std::string leaf_;
  std::string tempLeaf_;  // empty: the file has no name yet
  std::size_t written_ = 0;
  bool flushed_ = false;
};

// "sem espaço em disco: <path>" for a full disk or quota, else "<op> <path>: <system text>".
Error fileWriteError(std::string_view op, const std::filesystem::path& path, int code);

// The name a hidden temporary of this process takes beside `leaf`
// (".<leaf>.tmp-<pid>-<n>"), and whether a name is such a temporary, hidden
// or not (giving the process that made it).
std::string atomicTempName(std::string_view leaf);
bool isAtomicTempName(std::string_view name, pid_t* owner = nullptr);

// A fresh folder "<prefix><pid>-XXXXXX" in `parent` (0700): the process id
// tells the start-up sweep whether its maker may still be using it.
Result<std::filesystem::path> makeOwnedTempDir(const std::filesystem::path& parent, std::string_view prefix);

// Whether the process `pid` may still be using a leftover last changed at
// `changed`: false when it is gone, or when the process of that id started
// after the change (the id was handed on).
bool leftoverOwnerAlive(pid_t pid, std::time_t changed);

// Removes from `folder` (not below it) what a killed run of the program left:
// hidden temporaries of whole-file writes and archives ("*.tmp-<pid>-<n>",
// with libzip's ".XXXXXX" after it), folders "<prefix><pid>-XXXXXX" of the
// given prefixes, each only when its process is gone; and names of older runs
// that carry no process id (libzip's "*.zip.XXXXXX", folders "<prefix>XXXXXX")
// once untouched for a day. Only entries of this user are touched. Gives how
// many entries were removed.
int sweepLeftovers(const std::filesystem::path& folder, std::initializer_list<std::string_view> folderPrefixes = {});

// The write call every file write goes through, so that a test can make the
// disk fill up; gives back the one it replaces.
using FileWriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
FileWriteCall setFileWriteCallForTesting(FileWriteCall call);

}  // namespace quorvel
