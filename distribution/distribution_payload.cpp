#include "distribution/distribution_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/zip_failure.h"

namespace quorvel {
namespace {

std::int64_t readInt64LE(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

Error systemError(const std::filesystem::path& file, std::string_view what) {
  return Error(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& file) {
  std::string out(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(file, "read"));
    if (n == 0) return fail("read " + file.string() + ": fim de arquivo inesperado");
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

Error zipError(zip_error_t* error) { return Error(zipFailureText(error)).wrap(kOpenBundleFailedText); }

Result<PayloadArchive> openSource(zip_source_t* source, zip_error_t* error) {
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error);
  if (!archive) {
    Error e = zipError(error);
    zip_source_free(source);
    zip_error_fini(error);
    return fail(e);
  }
  zip_error_fini(error);
  return PayloadArchive(archive);
}

}  // namespace

Result<std::optional<PayloadWindow>> payloadWindowFromTrailer(std::uint64_t fileSize, std::string_view tail) {
  if (fileSize < kDistributionTrailerSize || tail.size() < kDistributionTrailerSize) return std::nullopt;
  tail = tail.substr(tail.size() - kDistributionTrailerSize);
  if (tail.substr(8) != kDistributionMarker) return std::nullopt;
  const std::int64_t n = readInt64LE(tail.substr(0, 8));
  const std::uint64_t room = fileSize - kDistributionTrailerSize;
  if (n <= 0 || static_cast<std::uint64_t>(n) > room) return fail(std::string(kInvalidBundleText), ErrorKind::Invalid);
  return PayloadWindow{room - static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n)};
}

Result<DistributionOverlay> distributionOverlay(std::string_view bytes) {
  auto window = payloadWindowFromTrailer(bytes.size(), bytes);
  if (!window) return fail(window.error());
  if (!*window) return DistributionOverlay{};
  return DistributionOverlay{(*window)->offset, bytes.substr((*window)->offset, (*window)->size), true};
}

Result<std::optional<PayloadWindow>> findExecutablePayload(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(systemError(file, "open"));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(systemError(file, "stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kDistributionTrailerSize) return std::nullopt;
  auto tail = readAt(f.fd, size - kDistributionTrailerSize, kDistributionTrailerSize, file);
  if (!tail) return fail(tail.error());
  return payloadWindowFromTrailer(size, *tail);
}

Result<std::string> readExecutableBase(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(systemError(file, "open"));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(systemError(file, "stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t baseSize = size;
  if (size >= kDistributionTrailerSize) {
    auto tail = readAt(f.fd, size - kDistributionTrailerSize, kDistributionTrailerSize, file);
    if (!tail) return fail(tail.error());
    auto window = payloadWindowFromTrailer(size, *tail);
    if (!window) return fail(window.error());
    if (*window) baseSize = (*window)->offset;
  }
  return readAt(f.fd, 0, baseSize, file);
}

std::string distributionTrailer(std::uint64_t payloadSize) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((payloadSize >> (8 * i)) & 0xff);
  out += kDistributionMarker;
  return out;
}

Result<PayloadArchive> PayloadArchive::openFile(const std::filesystem::path& file, PayloadWindow window) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_file_create(file.c_str(), window.offset, static_cast<zip_int64_t>(window.size), &error);
  if (!source) {
    Error e = zipError(&error);
    zip_error_fini(&error);
    return fail(e);
  }
  return openSource(source, &error);
}

Result<PayloadArchive> PayloadArchive::openMemory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    Error e = zipError(&error);
    zip_error_fini(&error);
    return fail(e);
  }
  return openSource(source, &error);
}

Result<std::string> readPayloadEntry(const PayloadArchive& archive, std::uint64_t index, std::uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.zip(), index, 0, &st) != 0) return fail(zipFailureText(archive.zip()));
  const std::string tooLarge =
      std::string(kInvalidBundleText) + ": " + ((st.valid & ZIP_STAT_NAME) ? st.name : "entrada") + " grande demais";
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) return fail(tooLarge);
  zip_file_t* file = zip_fopen_index(archive.zip(), index, 0);
  if (!file) return fail(zipFailureText(archive.zip()));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, zip_fclose);
  std::string text;
  char buffer[16384];
  while (true) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) return fail(zipFailureText(file));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > limit) return fail(tooLarge);
  }
  return text;
}

Result<DistributionManifest> readDistributionManifest(const PayloadArchive& archive) {
  const zip_int64_t count = zip_get_num_entries(archive.zip(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.zip(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != "manifest.json") continue;
    auto text = readPayloadEntry(archive, static_cast<std::uint64_t>(i), kMaxManifestSize);
    if (!text) return fail(text.error());
    return parseDistributionManifest(*text);
  }
  return fail(std::string(kNoManifestText));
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
