/*
 * Compares the running version with two remote documents, the latest version and the minimum one,
 * and starts the separate updater. checkProductUpdate reads each document through
 * fetchRemoteProductVersion, which accepts a JSON object, a JSON string or bare text and lets
 * through only versions that parseComparableVersion understands. Either document may fail on its
 * own; the status is then built from the other. launchProductUpdater finds the updater first, then
 * runs a fresh check for the download address and, if the caller named no version, for the target.
 */
#include "core/launch/product_update.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/build_settings.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

// The value's plain text, as the documents' authors would read it.
std::string plainText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float:
      return fmt::format("{}", value.get<double>());
    // Objects and arrays become compact JSON. The replace handler matters because dump would
    // otherwise throw on text that is not valid UTF-8.
    default:
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void logLine(const ProductUpdateContext& context, const std::string& line) {
  if (context.log) {
    context.log(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

OrderedJson toJson(const ProductUpdateStatus& s) {
  OrderedJson out = OrderedJson::object();
  out["checked"] = s.checked;
  out["available"] = s.available;
  out["required"] = s.required;
  out["current_version"] = s.current_version;
  out["latest_version"] = s.latest_version;
  out["minimum_version"] = s.minimum_version;
  out["download_url"] = s.download_url;
  out["message"] = s.message;
  return out;
}

// The order of the keys is their priority. A value that is null, blank or the literal "<nil>" does
// not end the search, so {"version": " ", "latest_version": "2.1"} yields "2.1" when both keys are
// asked for in that order.
std::string firstStringFromMap(const Json& object, std::string_view fallback,
                               std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::string(fallback);
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    std::string text = trimmed(plainText(*it));
    if (!text.empty() && text != "<nil>") return text;
  }
  return std::string(fallback);
}

std::string normalizeVersionString(std::string_view text) {
  std::string_view v = trimSpace(text);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  // Space may also sit inside the quotes, and it has to go before the prefix tests: "\" v1.2\""
  // becomes " v1.2", then "v1.2", then "1.2".
  v = trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return trimmed(v);
}

Result<std::vector<long long>> parseComparableVersion(std::string_view text) {
  const std::string v = normalizeVersionString(text);
  if (v.empty()) return fail("empty version");
  std::vector<long long> numbers;
  std::string_view rest = v;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = trimSpace(rest.substr(0, dot));
    long long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars accepts a minus sign and stops quietly at the first foreign character, hence the
    // tests for '-' and for having reached the end. "1.-2", "1.2-beta", "1..2" and a number too
    // large for long long are all errors.
    if (part.empty() || part.front() == '-' || ec != std::errc() || end != part.data() + part.size()) {
      return fail(fmt::format("not a version: \"{}\"", v));
    }
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return numbers;
}

// Compares number by number, with missing parts taken as zero: "1.10" is above "1.9" because 10 >
// 9, and "1.2" equals "1.2.0". Since an unreadable version gives 0, callers that test for > 0 see
// no update in that case.
int compareVersionStrings(std::string_view a, std::string_view b) {
  auto x = parseComparableVersion(a);
  auto y = parseComparableVersion(b);
  if (!x || !y) return 0;
  for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    long long p = i < x->size() ? (*x)[i] : 0;
    long long q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// minimumDocument selects which keys are searched and whether a download address is looked for.
// Every failure comes back as an error, so a returned version can always be compared.
Result<RemoteProductVersion> fetchRemoteProductVersion(const HttpClient* client, std::string_view url,
                                                       bool minimumDocument) {
  if (!client) return fail("no HTTP client");
  if (trimSpace(url).empty()) return fail("no document address");
  auto response = client->get(trimSpace(url), kVersionDocumentLimit);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("GET {}: status {}", trimSpace(url), response->status));
  }
  const std::string text = trimmed(response->body);
  if (text.empty()) return fail(fmt::format("GET {}: empty document", trimSpace(url)));

  RemoteProductVersion out;
  std::string version;
  // Parsing without exceptions gives a discarded value for bare text such as 1.4.2, which is
  // neither object nor string, so the text itself becomes the version below.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_object() && !doc.empty()) {
    if (minimumDocument) {
      version = firstStringFromMap(doc, "", {"min_version", "minimum_version", "minversion", "version"});
    } else {
      version = firstStringFromMap(doc, "", {"version", "product_version", "latest_version", "current_version"});
      out.downloadURL = firstStringFromMap(doc, "", {"download_url", "download", "url"});
    }
  }
  // An object without any of the known keys also ends up here with its whole text, which
  // parseComparableVersion then refuses.
  if (version.empty()) version = doc.is_string() ? doc.get<std::string>() : text;

  out.version = normalizeVersionString(version);
  if (auto comparable = parseComparableVersion(out.version); !comparable) {
    return fail(comparable.error().wrap(fmt::format("GET {}", trimSpace(url))));
  }
  out.downloadURL = trimmed(out.downloadURL);
  return out;
}

// The running version is filled in even when nothing is checked. The two documents are fetched one
// after the other, and checked stays false only if both fail or the context rules the check out.
ProductUpdateStatus checkProductUpdate(const ProductUpdateContext& context) {
  ProductUpdateStatus status;
  status.current_version = std::string(settings::kProductVersion);
  // Only the catalogue manager asks; a distribution never offers the product's updates.
  if (context.distribution || context.launchMode != LaunchMode::Manage) return status;

  const HttpClient client(context.requestLimit);
  auto latest = fetchRemoteProductVersion(&client, settings::productVersionDocumentURL(), false);
  if (!latest) logLine(context, "product update: latest version: " + latest.error().text());
  auto minimum = fetchRemoteProductVersion(&client, settings::productMinimumVersionDocumentURL(), true);
  if (!minimum) logLine(context, "product update: minimum version: " + minimum.error().text());
  if (!latest && !minimum) return status;

  status.checked = true;
  // Set whenever a document was read, even if there is nothing to update; the address in the
  // latest-version document goes before the built-in one.
  status.download_url =
      latest && !latest->downloadURL.empty() ? latest->downloadURL : settings::productDownloadURL();
  if (latest) status.latest_version = latest->version;
  if (minimum) status.minimum_version = minimum->version;

  if (latest && compareVersionStrings(latest->version, settings::kProductVersion) > 0) {
    status.available = true;
    status.message = fmt::format("Foi detectada uma versão {} mais nova.", latest->version);
  }
  // Runs after the test for a newer version because its message must win. With 1.2.0 running,
  // latest 1.3.0 and minimum 1.4.0, the update becomes required and latest_version is raised to
  // 1.4.0, so the offered target is never below the minimum.
  if (minimum && compareVersionStrings(minimum->version, settings::kProductVersion) > 0) {
    status.available = true;
    status.required = true;
    if (status.latest_version.empty() || compareVersionStrings(status.latest_version, minimum->version) < 0) {
      status.latest_version = minimum->version;
    }
    status.message = fmt::format("A versão atual {} não pode mais ser utilizada.", settings::kProductVersion);
  }
  return status;
}

Result<std::filesystem::path> locateProductUpdaterExecutable(const std::filesystem::path& executablePath) {
  const std::filesystem::path dir = executablePath.parent_path();
  const std::filesystem::path name(settings::kUpdaterExecutableName);
  for (const auto& candidate : {dir / name, dir / "build" / "bin" / name, dir.parent_path() / "build" / "bin" / name}) {
    // The error_code overload keeps an unreadable folder from throwing; such a candidate is passed
    // over and the next one tried.
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return candidate;
  }
  return fail(fmt::format("o arquivo {} não foi encontrado ao lado do {}", settings::kUpdaterExecutableName,
                          settings::kProductName));
}

// Both paths are resolved before the check, so a missing updater is reported without any network
// traffic. The check runs even when a version is given, because the download address comes from
// it.
Status launchProductUpdater(const ProductUpdateContext& context, std::string_view version) {
  auto exe = context.executablePath ? context.executablePath() : currentExecutablePath();
  if (!exe) return fail(exe.error());
  auto updater = locateProductUpdaterExecutable(*exe);
  if (!updater) return fail(updater.error());

  const ProductUpdateStatus check = checkProductUpdate(context);
  // The check leaves the address empty when it read no document or was not allowed to run, as in a
  // distribution; the built-in address takes its place.
  std::string downloadURL = trimSpace(check.download_url).empty() ? settings::productDownloadURL() : check.download_url;
  std::string target = normalizeVersionString(version);
  if (target.empty()) target = check.latest_version;

  ProcessLauncher& launcher = context.launcher ? *context.launcher : systemProcessLauncher();
  return launcher.startDetached(*updater,
                                {"--app-exe", exe->string(), "--current-version",
                                 std::string(settings::kProductVersion), "--target-version", target,
                                 "--download-url", downloadURL},
                                updater->parent_path());
}

}  // namespace quorvel
