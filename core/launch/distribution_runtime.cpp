/*
 * Reads a distribution's manifest from a zip payload and answers a few questions about the running
 * distribution. readDistributionManifest opens the bytes, readArchiveManifest finds and extracts
 * manifest.json, and parseDistributionManifest checks and copies its fields through the small read
 * helpers. Those helpers share one rule: an absent or null field keeps its default, and a wrong
 * type is an error. The port, path and file helpers and the management lock stand apart from that
 * chain.
 */
#include "core/launch/distribution_runtime.h"

#include <openssl/sha.h>
#include <zip.h>

#include <cctype>
#include <memory>

#include "base/identifier.h"
#include "base/json.h"
#include "base/zip_reader.h"

namespace quorvel {
namespace {

// The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The member for a field: the exact key, else one that differs only in letter case.
const Json* member(const Json& object, std::string_view field) {
  // The exact key wins wherever it stands: {"Name": "A", "name": "B"} gives "B" for name, and only
  // without an exact match is the first other spelling taken.
  if (auto it = object.find(std::string(field)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (sameKey(it.key(), field)) return &*it;
  return nullptr;
}

Error wrongType(std::string_view field) {
  return Error("manifest.json: o campo " + std::string(field) + " tem um tipo inválido");
}

// On an absent or null field, and on failure too, `out` keeps what it held.
Status readText(const Json& object, std::string_view field, std::string& out) {
  const Json* v = member(object, field);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(wrongType(field));
  out = v->get<std::string>();
  return ok();
}

Status readBool(const Json& object, std::string_view field, bool& out) {
  const Json* v = member(object, field);
  if (!v || v->is_null()) return ok();
  if (!v->is_boolean()) return fail(wrongType(field));
  out = v->get<bool>();
  return ok();
}

Status readInt(const Json& object, std::string_view field, int& out) {
  const Json* v = member(object, field);
  if (!v || v->is_null()) return ok();
  // 8080.0 is refused, as JSON stores it as a floating-point number.
  if (!v->is_number_integer()) return fail(wrongType(field));
  auto n = v->get<std::int64_t>();
  // Checked in 64 bits before narrowing, so 3000000000 is an error and not a wrapped value.
  if (n < INT32_MIN || n > INT32_MAX) return fail(wrongType(field));
  out = static_cast<int>(n);
  return ok();
}

Status readTextList(const Json& object, std::string_view field, std::vector<std::string>& out) {
  const Json* v = member(object, field);
  if (!v || v->is_null()) return ok();
  if (!v->is_array()) return fail(wrongType(field));
  // Filled aside and moved at the end, so a bad item leaves `out` as it was.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null item keeps its place as an empty text: ["a", null] gives "a" and "".
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(wrongType(field));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

}  // namespace

// Without a runtime management is open; with one it is refused, whatever the manifest says.
Status ensureManagementUnlocked(const DistributionRuntime* runtime) {
  if (!runtime) return ok();
  // The message names the app by the first of name, app_id and a fixed wording that is not blank.
  std::string name(trimSpace(runtime->manifest.name));
  if (name.empty()) name = trimSpace(runtime->manifest.app_id);
  if (name.empty()) name = "aplicativo distribuído";
  return fail("esta distribuição abre apenas o app incorporado (" + name +
              ") e não permite acesso às funções normais de gestão do Quorvel");
}

Result<DistributionManifest> parseDistributionManifest(std::string_view json) {
  auto parsed = parseJson(json);
  if (!parsed) return fail(parsed.error());
  const Json& o = *parsed;
  if (!o.is_object()) return fail("manifest.json: o conteúdo não é um objeto JSON");
  DistributionManifest m;
  // All the reads run, in the order listed, before any outcome is looked at. If name and skills
  // both have a wrong type, the loop below reports name.
  Status steps[] = {
      readText(o, "app_id", m.app_id),
      readText(o, "name", m.name),
      readText(o, "description", m.description),
      readText(o, "vendor_name", m.vendor_name),
      readText(o, "vendor_email", m.vendor_email),
      readText(o, "vendor_site_url", m.vendor_site_url),
      readText(o, "support_channel", m.support_channel),
      readBool(o, "white_label", m.white_label),
      readText(o, "distribution_id", m.distribution_id),
      readText(o, "generated_at", m.generated_at),
      readText(o, "product_site_url", m.product_site_url),
      readInt(o, "local_server_port", m.local_server_port),
      readText(o, "bundle_sha1", m.bundle_sha1),
      readTextList(o, "skills", m.skills),
  };
  for (auto& s : steps)
    if (!s) return fail(s.error());
  return m;
}

Result<DistributionManifest> readArchiveManifest(zip_t* archive) {
  auto entry = findZipEntry(archive, "manifest.json");
  // Two levels: the outer result is a failed search, the inner one an archive without the entry.
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(std::string(kNoManifestText));
  // The size limit keeps an oversized entry from being accepted as a manifest.
  auto text = readZipEntryText(archive, **entry, kMaxManifestSize,
                               std::string(kInvalidBundleText) + ": manifest.json grande demais");
  if (!text) return fail(text.error());
  return parseDistributionManifest(*text);
}

Result<DistributionManifest> readDistributionManifest(std::string_view payload) {
  auto archive = ZipReader::openMemory(payload);
  if (!archive) return fail(archive.error().wrap(kOpenBundleFailedText));
  // `archive` owns the open zip and has to live until the manifest has been read.
  return readArchiveManifest(archive->get());
}

// The same ids and `n` give the same port on every run. Raising `n` changes the hashed text and so
// gives another candidate: "a|b" for 0, "a|b|1" for 1. Different texts can still land on the same
// port.
int distributionPortCandidateAt(std::string_view appID, std::string_view distributionID, int n) {
  std::string seed(appID);
  seed += '|';
  seed += distributionID;
  if (n >= 1) seed += "|" + std::to_string(n);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // The first two digest bytes form a number from 0 to 65535, and the remainder places it in 50000
  // to 61999. Bytes FF FF give 65535, remainder 5535, port 55535.
  int value = (digest[0] << 8) | digest[1];
  return value % 12000 + 50000;
}

// Only tells whether zipEntryPath accepts the name under its default rules; the resulting path is
// dropped.
bool safeZipPath(std::string_view name) { return zipEntryPath(name, ZipPathRules{}).has_value(); }

// Links are followed, so a link to a file counts and a dangling one does not. A failed lookup
// gives false instead of throwing.
bool distributionFileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace quorvel
