/*
 * Finds a payload appended to an executable by looking at the file's end, cuts it off again to
 * recover the bare program, and produces the trailer that makes it findable. Both functions that
 * read an executable fetch its last 31 bytes and hand them to payloadWindowFromTrailer, the one
 * place that checks marker and length. The window found there is what PayloadArchive::openFile
 * needs, and the manifest and entry readers then work on the opened archive.
 */
#include "distribution/distribution_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/descriptor.h"

namespace quorvel {
namespace {

std::int64_t readInt64LE(std::string_view bytes) {
  std::uint64_t v = 0;
  // Goes from the last byte, the most significant, down to the first: 00 01 and six zero bytes
  // give 256. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
  // the bits already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

// Takes its reason from errno, so call it straight after the system call that failed, before
// another call can change the value.
Error systemError(const std::filesystem::path& file, std::string_view what) {
  return Error(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

// Returns exactly `size` bytes or an error. pread may deliver fewer bytes than asked, so the loop
// continues from what is done; it takes its own offset and leaves the descriptor's position alone.
Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& file) {
  std::string out(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(file, "read"));
    // The end came before the size promised, for example because the file shrank after fstat.
    // Without this the loop would never finish.
    if (n == 0) return fail("read " + file.string() + ": fim de arquivo inesperado");
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

}  // namespace

Result<std::optional<PayloadWindow>> payloadWindowFromTrailer(std::uint64_t fileSize, std::string_view tail) {
  if (fileSize < kDistributionTrailerSize || tail.size() < kDistributionTrailerSize) return std::nullopt;
  // Keeps just the last 31 bytes, so a caller may pass more than the trailer; distributionOverlay
  // passes the whole file.
  tail = tail.substr(tail.size() - kDistributionTrailerSize);
  if (tail.substr(8) != kDistributionMarker) return std::nullopt;
  const std::int64_t n = readInt64LE(tail.substr(0, 8));
  const std::uint64_t room = fileSize - kDistributionTrailerSize;
  // With the marker present, a bad length is an error and not "no payload". The sign is tested
  // first, so the cast sees a positive number and the subtraction below cannot wrap.
  if (n <= 0 || static_cast<std::uint64_t>(n) > room) return fail(std::string(kInvalidBundleText), ErrorKind::Invalid);
  // The payload ends where the trailer begins, so its start is counted backwards: a file of 1000
  // bytes with a length of 200 has room 969 and the window 769, 200.
  return PayloadWindow{room - static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n)};
}

Result<DistributionOverlay> distributionOverlay(std::string_view bytes) {
  auto window = payloadWindowFromTrailer(bytes.size(), bytes);
  if (!window) return fail(window.error());
  if (!*window) return DistributionOverlay{};
  return DistributionOverlay{(*window)->offset, bytes.substr((*window)->offset, (*window)->size), true};
}

Result<std::optional<PayloadWindow>> findExecutablePayload(const std::filesystem::path& file) {
  UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return fail(systemError(file, "open"));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return fail(systemError(file, "stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kDistributionTrailerSize) return std::nullopt;
  auto tail = readAt(f.get(), size - kDistributionTrailerSize, kDistributionTrailerSize, file);
  if (!tail) return fail(tail.error());
  return payloadWindowFromTrailer(size, *tail);
}

Result<std::string> readExecutableBase(const std::filesystem::path& file) {
  UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return fail(systemError(file, "open"));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return fail(systemError(file, "stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t baseSize = size;
  if (size >= kDistributionTrailerSize) {
    auto tail = readAt(f.get(), size - kDistributionTrailerSize, kDistributionTrailerSize, file);
    if (!tail) return fail(tail.error());
    auto window = payloadWindowFromTrailer(size, *tail);
    if (!window) return fail(window.error());
    // Without a window the base stays the whole file. Cutting at the payload's offset lets a
    // distribution executable serve as a base itself, without its old payload ending up inside the
    // new file.
    if (*window) baseSize = (*window)->offset;
  }
  return readAt(f.get(), 0, baseSize, file);
}

std::string distributionTrailer(std::uint64_t payloadSize) {
  std::string out;
  // Low byte first, the order readInt64LE undoes: 300 becomes 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((payloadSize >> (8 * i)) & 0xff);
  out += kDistributionMarker;
  return out;
}

Result<PayloadArchive> PayloadArchive::openFile(const std::filesystem::path& file, PayloadWindow window) {
  auto reader = ZipReader::openWindow(file, window.offset, window.size);
  if (!reader) return fail(reader.error().wrap(kOpenBundleFailedText));
  return PayloadArchive(std::move(*reader));
}

Result<PayloadArchive> PayloadArchive::openMemory(std::string_view bytes) {
  auto reader = ZipReader::openMemory(bytes);
  if (!reader) return fail(reader.error().wrap(kOpenBundleFailedText));
  return PayloadArchive(std::move(*reader));
}

Result<std::string> readPayloadEntry(const PayloadArchive& archive, std::uint64_t index, std::uint64_t limit) {
  auto entry = zipEntryAt(archive.zip(), index);
  if (!entry) return fail(entry.error());
  // The refusal text is prepared up front because readZipEntryText takes it as an argument; an
  // entry without a name is called "entrada" in it.
  const std::string tooLarge = std::string(kInvalidBundleText) + ": " +
                               (entry->name.empty() ? std::string("entrada") : entry->name) + " grande demais";
  return readZipEntryText(archive.zip(), *entry, limit, tooLarge);
}

Result<DistributionManifest> readDistributionManifest(const PayloadArchive& archive) {
  return readArchiveManifest(archive.zip());
}

std::string distributionManifestJson(const DistributionManifest& m) {
  OrderedJson o = OrderedJson::object();
  o["app_id"] = m.app_id;
  o["name"] = m.name;
  o["description"] = m.description;
  o["vendor_name"] = m.vendor_name;
  o["vendor_email"] = m.vendor_email;
  o["vendor_site_url"] = m.vendor_site_url;
  o["support_channel"] = m.support_channel;
  o["white_label"] = m.white_label;
  o["distribution_id"] = m.distribution_id;
  o["generated_at"] = m.generated_at;
  o["product_site_url"] = m.product_site_url;
  if (m.local_server_port != 0) o["local_server_port"] = m.local_server_port;
  o["bundle_sha1"] = m.bundle_sha1;
  if (m.skills.empty()) o["skills"] = nullptr;
  else o["skills"] = m.skills;
  return dumpJsonIndented(o);
}

}  // namespace quorvel
