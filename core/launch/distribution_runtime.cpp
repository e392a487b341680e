#include "core/launch/distribution_runtime.h"

#include <openssl/sha.h>
#include <zip.h>

#include <cctype>
#include <memory>

#include "base/identifier.h"
#include "base/json.h"
#include "base/zip_failure.h"

namespace quorvel {
namespace {

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The member for a field: the exact key, else one that differs only in letter case.
const Json* member(const Json& object, std::string_view field) {
  if (auto it = object.find(std::string(field)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (sameKey(it.key(), field)) return &*it;
  return nullptr;
}

Error wrongType(std::string_view field) {
  return Error("manifest.json: o campo " + std::string(field) + " tem um tipo inválido");
}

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
  if (!v->is_number_integer()) return fail(wrongType(field));
  auto n = v->get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return fail(wrongType(field));
  out = static_cast<int>(n);
  return ok();
}

Status readTextList(const Json& object, std::string_view field, std::vector<std::string>& out) {
  const Json* v = member(object, field);
  if (!v || v->is_null()) return ok();
  if (!v->is_array()) return fail(wrongType(field));
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(wrongType(field));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

std::string zipErrorText(zip_error_t* error) { return zipFailureText(error); }

}  // namespace

Status ensureManagementUnlocked(const DistributionRuntime* runtime) {
  if (!runtime) return ok();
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

Result<DistributionManifest> readDistributionManifest(std::string_view payload) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(payload.data(), payload.size(), 0, &error);
  if (!source) {
    Error e(zipErrorText(&error));
    zip_error_fini(&error);
    return fail(e.wrap("falha ao abrir bundle de distribuição"));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    Error e(zipErrorText(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return fail(e.wrap("falha ao abrir bundle de distribuição"));
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, zip_discard);

  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != "manifest.json") continue;
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) return fail(zipFailureText(archive));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) return fail(zipFailureText(archive));
    std::string text;
    char buffer[8192];
    while (true) {
      zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        std::string why = zipFailureText(file);
        zip_fclose(file);
        return fail(why);
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    zip_fclose(file);
    return parseDistributionManifest(text);
  }
  return fail("bundle sem manifest.json");
}

int distributionPortCandidateAt(std::string_view appID, std::string_view distributionID, int n) {
  std::string seed(appID);
  seed += '|';
  seed += distributionID;
  if (n >= 1) seed += "|" + std::to_string(n);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  int value = (digest[0] << 8) | digest[1];
  return value % 12000 + 50000;
}

bool safeZipPath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find("..") != std::string_view::npos) return false;
  // With ".." ruled out, cleaning can only leave nothing (".") or a path below.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    auto segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") return true;
    start = end + 1;
  }
  return false;
}

bool distributionFileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace quorvel
