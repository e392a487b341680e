/*
 * Packs files, byte strings and folders into one ZIP, compressing on worker threads while libzip
 * does the writing. Each add registers an entry with libzip and queues a job; a worker deflates it
 * into that job's queue, and on close libzip calls back to drain the queues one entry after
 * another. One mutex and one condition variable cover the queues, the counters and the stop flags,
 * so each change that may free a waiter is followed by a notify. The archive grows under a staged
 * name and reaches its real path by a rename once it has been synced.
 */
#include "base/descriptor.h"
#include "base/zip_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/zip_failure.h"
#include "base/zip_names.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = std::size_t{256} << 10;
// The entry libzip is copying may queue this much whatever the others hold,
// so the worker it waits for never waits for it.
constexpr std::size_t kHeadQueue = std::size_t{8} << 20;
// Past this the local header must have been written as Zip64.
constexpr std::uint64_t kPlainDeflateLimit = 4293656963u;

// Reads a little-endian number of up to four bytes, highest byte first: 50 4b 05 06 gives
// 0x06054b50, the end record's signature.
std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A short read counts as a failure, so callers never parse a partly filled buffer.
bool readAt(int fd, void* into, std::size_t n, off_t at) {
  return ::pread(fd, into, n, at) == static_cast<ssize_t>(n);
}

// libzip keeps an entry's time as a time_t, which cannot give DOS fields of
// zero; they are cleared in the written file, in the entry's central record
// and its local header. Archives that need Zip64 records keep their dates.
void zeroEntryTimes(const fs::path& path, const std::set<zip_uint64_t>& indices) {
  if (indices.empty()) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  unsigned char end[22];
  // libzip writes no archive comment: the end record is the last 22 bytes.
  if (::fstat(fd, &st) != 0 || st.st_size < 22 || !readAt(fd, end, sizeof end, st.st_size - 22) ||
      le(end, 4) != 0x06054b50u || le(end + 10, 2) == 0xFFFFu || le(end + 16, 4) == 0xFFFFFFFFu) {
    ::close(fd);
    // A count of 0xFFFF or an offset of 0xFFFFFFFF is the format's mark that the true value stands
    // in a Zip64 record, which is not parsed here.
    return;
  }
  const std::uint32_t count = le(end + 10, 2);
  const off_t cdOffset = le(end + 16, 4);
  std::vector<unsigned char> cd(le(end + 12, 4));
  // The directory must lie inside the file before it is read; it is then edited in memory and
  // written back in one go after the loop.
  if (cdOffset + static_cast<off_t>(cd.size()) > st.st_size || !readAt(fd, cd.data(), cd.size(), cdOffset)) {
    ::close(fd);
    return;
  }
  static constexpr unsigned char kZero[4] = {0, 0, 0, 0};
  std::size_t pos = 0;
  // Each record's place depends on the lengths in the one before, so a wrong signature ends the
  // walk. The 46 bytes are the fixed part, which must be there before its fields are read.
  for (std::uint32_t i = 0; i < count && pos + 46 <= cd.size() && le(&cd[pos], 4) == 0x02014b50u; ++i) {
    // The record's position is taken as libzip's entry index; this holds because entries are only
    // appended, never deleted or reordered.
    if (indices.contains(i)) {
      std::memset(&cd[pos + 12], 0, 4);
      const std::uint32_t local = le(&cd[pos + 42], 4);
      unsigned char sig[4];
      if (local != 0xFFFFFFFFu && readAt(fd, sig, 4, local) && le(sig, 4) == 0x04034b50u &&
          ::pwrite(fd, kZero, 4, static_cast<off_t>(local) + 10) != 4)
        break;
    }
    // The name, extra field and comment follow the fixed part: a 9-byte name with neither of the
    // others moves on by 55 bytes.
    pos += 46 + le(&cd[pos + 28], 2) + le(&cd[pos + 30], 2) + le(&cd[pos + 32], 2);
  }
  // A failure here leaves a readable archive that only keeps its dates.
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, cd.data(), cd.size(), cdOffset);
  ::close(fd);
}

// Counts the cores in the process's affinity mask, so a process pinned to 2 of 16 cores gets 2.
// The fallback may report 0, hence the floor of one.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Shared by the caller's thread, which adds and closes, and the workers. The libzip handle, the
// name set and the undated set have no lock, so the public methods must not run at the same time
// as one another.
struct ParallelZipWriter::State {
  struct Job {
    // libzip hands its callback only the job, and this leads from there to the shared queues.
    State* owner = nullptr;
    // libzip's entry index, not the position in the job list: folders take an index too but have
    // no job.
    std::size_t index = 0;
    std::string name;
    std::variant<fs::path, std::string> input;
    std::uint64_t declaredSize = 0;
    std::time_t mtime = 0;
    // Guarded by the owner's mutex.
    std::deque<std::string> queue;
    // Bytes now in the queue; a piece stops counting once the closing thread takes it.
    std::size_t queued = 0;
    bool finished = false;
    std::optional<Error> error;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Only the closing thread's.
    std::string current;
    std::size_t offset = 0;
    zip_error_t zipError{};
  };

  zip_t* zip = nullptr;
  fs::path path;
  // The hidden name the archive is written under until it is whole; it (and
  // libzip's own temporary beside it) carries our process id for the sweep.
  fs::path staged;
  Options options;
  std::set<std::string> names;
  std::set<zip_uint64_t> undated;  // entries whose DOS fields are made zero after the close
  // Held by pointer because workers and libzip keep raw Job pointers while the vector grows. No
  // job is removed before the state itself goes.
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable changed;
  std::size_t nextJob = 0;
  // Index of the entry libzip opened last; it decides which jobs may go on queueing when the
  // shared allowance is used up.
  std::size_t head = 0;
  std::size_t totalQueued = 0;
  bool noMoreJobs = false;
  bool stopping = false;
  std::optional<Error> failure;  // the first worker failure, as the user should read it

  // The archive must be discarded before the jobs are torn down, since libzip's sources point into
  // them.
  ~State() {
    stop();
    for (auto& job : jobs) zip_error_fini(&job->zipError);
  }

  // Ends the workers, then drops an archive that is still open. It can be called again: the handle
  // is null and the worker list empty after the first call. The mutex is released before the joins
  // because workers need it to see the flag.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    if (zip) zip_discard(std::exchange(zip, nullptr));
  }

  // Records the name it returns, so a third request for "fotos" gives "fotos~3" after "fotos" and
  // "fotos~2".
  std::string uniqueName(std::string_view wanted) {
    std::string name = zipStorableName(wanted);
    if (names.insert(name).second) return name;
    // Only an escaped name can meet another: keep both files.
    for (int n = 2;; ++n) {
      std::string other = name + "~" + std::to_string(n);
      if (names.insert(other).second) return other;
    }
  }

  // Starts the threads with the first job, so an archive of folders alone has none. The cap of 8
  // applies only to the automatic count.
  void startWorkers() {
    if (!workers.empty()) return;
    unsigned count = options.threads ? options.threads : std::min(usableCores(), 8u);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
  }

  void work() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu);
        // An empty list alone does not end a worker, as more jobs may be added until close sets
        // noMoreJobs.
        changed.wait(lock, [&] { return stopping || nextJob < jobs.size() || noMoreJobs; });
        if (stopping || nextJob >= jobs.size()) return;
        job = jobs[nextJob++].get();
      }
      Status done = deflateJob(*job);
      {
        std::lock_guard lock(mu);
        if (!done) {
          job->error = done.error();
          // Only the first failure is kept, for close to report; the job's own error is what makes
          // its read callback fail.
          if (!failure) failure = done.error();
        }
        job->finished = true;
      }
      changed.notify_all();
    }
  }

  // Hands one piece of deflated data to the entry's queue, waiting while too
  // much waits already; false when the writer is stopping.
  bool push(Job& job, std::string piece) {
    std::unique_lock lock(mu);
    // With the default 16 MiB shared allowance full, entry 5 still goes on while it is the head
    // and holds under 8 MiB, whereas entry 6 waits. Without the head's own allowance, later
    // entries could fill the total and leave libzip waiting for data that could never be queued.
    // The test comes before the piece is added, so a limit can be passed by the pieces then
    // admitted.
    changed.wait(lock, [&] {
      if (stopping) return true;
      if (job.index == head) return job.queued < kHeadQueue;
      return job.index < head || totalQueued < options.queuedBytes;
    });
    if (stopping) return false;
    job.queued += piece.size();
    totalQueued += piece.size();
    job.queue.push_back(std::move(piece));
    lock.unlock();
    changed.notify_all();
    return true;
  }

  // Runs on a worker and deflates one input as it is read, with its CRC and size counted over the
  // uncompressed bytes. The negative window bits give raw Deflate without zlib's header and
  // trailer, as ZIP entries need.
  Status deflateJob(Job& job) {
    z_stream zs{};
    if (deflateInit2(&zs, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail(job.name + ": zlib indisponível");
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end{&zs};

    int fd = -1;
    // Holds a pointer because the descriptor is opened only later; it stays -1 for in-memory
    // input.
    struct Close {
      int* fd;
      ~Close() {
        if (*fd >= 0) ::close(*fd);
      }
    } closeFd{&fd};
    const fs::path* file = std::get_if<fs::path>(&job.input);
    if (file) {
      // Non-blocking only so that a FIFO put in the file's place cannot hang the open.
      fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) return fail("open " + file->string() + ": " + std::strerror(errno));
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail("stat " + file->string() + ": " + std::strerror(errno));
      // Checked on the open descriptor, so the answer is about the very file that will be read.
      if (!S_ISREG(st.st_mode)) return fail(file->string() + ": não é um arquivo comum");
      if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::string in(file ? kPiece : 0, '\0');
    std::string_view bytes = file ? std::string_view() : std::string_view(std::get<std::string>(job.input));
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t size = 0;
    std::string out(kPiece, '\0');
    for (bool last = false; !last;) {
      std::string_view chunk;
      if (file) {
        const ssize_t n = readSome(fd, in.data(), in.size());
        if (n < 0) return fail("read " + file->string() + ": " + std::strerror(errno));
        chunk = std::string_view(in.data(), static_cast<std::size_t>(n));
        // Only a read of zero bytes ends a file, so short reads are harmless and the last round
        // just flushes. A string ends with its last piece: 600 KiB goes as 256, 256 and 88, and an
        // empty one still makes a valid empty stream.
        last = n == 0;
      } else {
        chunk = bytes.substr(0, std::min(bytes.size(), kPiece));
        bytes.remove_prefix(chunk.size());
        last = bytes.empty();
      }
      size += chunk.size();
      // The local header is laid out from the declared size, so a file that grows across the limit
      // is refused. Growth that stays below it is accepted, and the counted size is reported
      // later.
      if (size > kPlainDeflateLimit && job.declaredSize <= kPlainDeflateLimit)
        return fail(job.name + ": o arquivo cresceu durante o backup");
      if (!chunk.empty()) crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()),
                                                                 static_cast<uInt>(chunk.size())));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      zs.avail_in = static_cast<uInt>(chunk.size());
      int rc;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return fail(job.name + ": falha ao comprimir");
        const std::size_t produced = out.size() - zs.avail_out;
        // Empty pieces are never queued; the reading side would take a zero-length one for the end
        // of the data.
        if (produced && !push(job, out.substr(0, produced))) return fail(job.name + ": backup interrompido");
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    // Published before work() marks the job finished, which is when the stat callback starts to
    // use them.
    std::lock_guard lock(mu);
    job.crc = crc;
    job.size = size;
    return ok();
  }

  static zip_int64_t source(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* job = static_cast<Job*>(userdata);
    return job->owner->serve(*job, data, length, command);
  }

  // Answers libzip's requests for one entry. Reading is one pass: pieces leave the queue as they
  // are used, and no seek is offered in the supported commands.
  zip_int64_t serve(Job& job, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN: {
        {
          std::lock_guard lock(mu);
          head = job.index;
        }
        changed.notify_all();
        return 0;
      }
      case ZIP_SOURCE_READ: {
        if (job.offset == job.current.size()) {
          std::unique_lock lock(mu);
          // An empty queue means the end only once the job has finished; until then the closing
          // thread sleeps here. A failed job is refused even if good pieces remain.
          changed.wait(lock, [&] { return stopping || !job.queue.empty() || job.finished; });
          if (job.error || stopping) {
            zip_error_set(&job.zipError, ZIP_ER_READ, 0);
            return -1;
          }
          if (job.queue.empty()) return 0;
          // Moved out of the queue so that the copy below runs without the lock.
          job.current = std::move(job.queue.front());
          job.queue.pop_front();
          job.offset = 0;
          job.queued -= job.current.size();
          totalQueued -= job.current.size();
          lock.unlock();
          changed.notify_all();
        }
        const std::size_t n = std::min<std::size_t>(length, job.current.size() - job.offset);
        std::memcpy(data, job.current.data() + job.offset, n);
        job.offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &job.zipError);
        if (!st) return -1;
        zip_stat_init(st);
        // A Deflate method here tells libzip the data is deflated already.
        st->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->comp_method = ZIP_CM_DEFLATE;
        st->mtime = job.mtime;
        std::lock_guard lock(mu);
        st->size = job.declaredSize;
        // Before the worker is done only the declared size is known; afterwards the counted size
        // and the CRC replace it.
        if (job.finished && !job.error) {
          st->valid |= ZIP_STAT_CRC;
          st->crc = job.crc;
          st->size = job.size;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&job.zipError, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&job.zipError, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // zeroTime wins over mtime. The mode goes into the upper 16 bits of the attributes: 0100644 is
  // 0x81A4 and is stored as 0x81A40000.
  Status setAttributes(zip_uint64_t index, const std::string& name, const ZipEntryAttributes& a) {
    bool good = true;
    if (a.zeroTime) {
      good = zip_file_set_dostime(zip, index, 0, 0, 0) == 0;
      undated.insert(index);
    }
    else if (a.mtime) good = zip_file_set_mtime(zip, index, *a.mtime, 0) == 0;
    if (good && a.unixMode)
      good = zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, *a.unixMode << 16) == 0;
    if (!good) return fail(name + ": " + zipFailureText(zip));
    return ok();
  }

  Status addJob(std::unique_ptr<Job> job, const ZipEntryAttributes& a) {
    if (!zip) return fail(job->name + ": arquivo ZIP já fechado");
    Job* raw = job.get();
    // Set before the source is created, because libzip may call back at once and the callback goes
    // through the owner.
    raw->owner = this;
    zip_error_init(&raw->zipError);
    zip_source_t* src = zip_source_function(zip, &State::source, raw);
    if (!src) {
      zip_error_fini(&raw->zipError);
      return fail(raw->name + ": " + zipFailureText(zip));
    }
    const zip_int64_t index = zip_file_add(zip, raw->name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The source is ours to free until zip_file_add succeeds; from then on libzip owns it.
      zip_source_free(src);
      zip_error_fini(&raw->zipError);
      return fail(raw->name + ": " + zipFailureText(zip));
    }
    // Must be set before the job is listed: a worker may take it immediately, and push() compares
    // this index with the head.
    raw->index = static_cast<std::size_t>(index);
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    changed.notify_all();
    startWorkers();
    return setAttributes(static_cast<zip_uint64_t>(index), raw->name, a);
  }
};

ParallelZipWriter::ParallelZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete; a writer that was never closed discards its archive
// through State's destructor.
ParallelZipWriter::~ParallelZipWriter() = default;

Result<std::unique_ptr<ParallelZipWriter>> ParallelZipWriter::create(const fs::path& path) {
  return create(path, Options{});
}

Result<std::unique_ptr<ParallelZipWriter>> ParallelZipWriter::create(const fs::path& path, Options options) {
  int code = 0;
  // Kept in the target's directory so that the final rename stays within one file system.
  const fs::path staged = path.parent_path() / atomicTempName(path.filename().string());
  zip_t* z = zip_open(staged.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return fail("zip " + path.string() + ": " + zipOpenFailureText(code));
  auto state = std::make_unique<State>();
  state->zip = z;
  state->path = path;
  state->staged = staged;
  state->options = options;
  return std::unique_ptr<ParallelZipWriter>(new ParallelZipWriter(std::move(state)));
}

Status ParallelZipWriter::addFile(std::string_view name, const fs::path& from, const ZipEntryAttributes& attributes) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail("stat " + from.string() + ": " + std::strerror(errno));
  auto job = std::make_unique<State::Job>();
  job->name = state_->uniqueName(name);
  job->input = from;
  // A forecast only, since the file is read later by a worker.
  job->declaredSize = static_cast<std::uint64_t>(st.st_size);
  job->mtime = st.st_mtime;
  ZipEntryAttributes a = attributes;
  if (!a.mtime && !a.zeroTime) a.mtime = st.st_mtime;
  return state_->addJob(std::move(job), a);
}

Status ParallelZipWriter::addBytes(std::string_view name, std::string bytes, const ZipEntryAttributes& attributes) {
  auto job = std::make_unique<State::Job>();
  job->name = state_->uniqueName(name);
  // Taken before the string is moved into the job.
  job->declaredSize = bytes.size();
  job->mtime = attributes.mtime.value_or(std::time(nullptr));
  job->input = std::move(bytes);
  return state_->addJob(std::move(job), attributes);
}

Status ParallelZipWriter::addFolder(std::string_view name, const ZipEntryAttributes& attributes) {
  State& s = *state_;
  std::string wanted(name);
  if (!wanted.ends_with('/')) wanted += '/';
  const std::string stored = s.uniqueName(wanted);
  if (!s.zip) return fail(stored + ": arquivo ZIP já fechado");
  const zip_int64_t index = zip_dir_add(s.zip, stored.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return fail(stored + ": " + zipFailureText(s.zip));
  return s.setAttributes(static_cast<zip_uint64_t>(index), stored, attributes);
}

// Runs the whole write on the calling thread. It can be used once: success or failure, the handle
// is null afterwards and further adds or closes are refused.
Status ParallelZipWriter::close() {
  State& s = *state_;
  if (!s.zip) return fail("zip " + s.path.string() + ": arquivo ZIP já fechado");
  {
    std::lock_guard lock(s.mu);
    s.noMoreJobs = true;
  }
  s.changed.notify_all();
  Status result = ok();
  // Called without the mutex, because the callbacks it triggers lock it themselves.
  if (zip_close(s.zip) != 0) {
    std::lock_guard lock(s.mu);
    const int system = zip_error_code_system(zip_get_error(s.zip));
    // A worker's error comes first, as libzip itself saw only a generic read error. It is read
    // before stop(), which makes unfinished jobs fail as interrupted.
    if (s.failure) result = fail(*s.failure);
    else if (system == ENOSPC || system == EDQUOT) result = fail(fileWriteError("write", s.path, system));
    else result = fail("zip " + s.path.string() + ": " + zipFailureText(s.zip));
  } else {
    // A successful zip_close has freed the handle, so stop() must not discard it. After a failure
    // it is still open and stop() does.
    s.zip = nullptr;
    zeroEntryTimes(s.staged, s.undated);
    // Synced after the time fields are edited and before the rename, so the real name never points
    // at data not yet flushed.
    const int fd = ::open(s.staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) result = fail(fileWriteError("fsync", s.path, errno));
    if (fd >= 0) ::close(fd);
    if (result && ::rename(s.staged.c_str(), s.path.c_str()) != 0) result = fail(fileWriteError("rename", s.path, errno));
    if (!result) ::unlink(s.staged.c_str());
  }
  s.stop();
  return result;
}

void ParallelZipWriter::discard() { state_->stop(); }

}  // namespace quorvel
