#include "core/server/app_serving.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/server/page_scripts.h"
#include "base/ascii.h"
#include "base/content_type.h"
#include "base/file_io.h"
#include "base/html.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/server/local_app_server.h"
#include "core/server/remembered_files.h"
#include "core/server/server_addresses.h"
#include "core/server/upstream_relay.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "404 page not found";
// Files below this size go out from memory in one write with the head;
// larger ones straight from the file.
constexpr std::size_t kSendfileFrom = 16 * 1024;

std::string encodePath(std::string_view decoded) {
  std::string out;
  for (size_t start = 0; start <= decoded.size();) {
    size_t end = decoded.find('/', start);
    if (end == std::string_view::npos) end = decoded.size();
    out += pathEscape(decoded.substr(start, end - start));
    if (end < decoded.size()) out += '/';
    start = end + 1;
  }
  return out;
}

// Folders of an app folder that hold the program's own data: snapshots,
// backups and its state. Pages have no business reading them.

bool within(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The file a decoded remainder names inside the app folder, or empty when it
// is not one that may be served: no "." or ".." segments, no separators that
// were hidden by encoding, no way out of the folder through a link, and none
// of the program's own folders.
std::optional<std::vector<std::string_view>> servedSegments(std::string_view remainder, std::string_view rawPath) {
  std::string raw = lowerASCII(rawPath);
  for (auto bad : {"%2f", "%5c", "%00"})
    if (raw.find(bad) != std::string::npos) return std::nullopt;
  if (remainder.find('\\') != std::string_view::npos || remainder.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> segments;
  for (size_t start = 0; start <= remainder.size();) {
    size_t end = remainder.find('/', start);
    if (end == std::string_view::npos) end = remainder.size();
    auto seg = remainder.substr(start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!seg.empty()) segments.push_back(seg);
    start = end + 1;
  }
  if (!segments.empty() && isReservedAppFolder(segments.front())) return std::nullopt;
  return segments;
}

fs::path resolveServedPath(const fs::path& folder, std::string_view remainder, std::string_view rawPath) {
  auto segments = servedSegments(remainder, rawPath);
  if (!segments) return {};
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return {};
  fs::path joined = root;
  for (auto seg : *segments) joined /= std::string(seg);
  fs::path real = fs::canonical(joined, ec);
  if (ec || !within(root, real)) return {};
  auto relative = real.lexically_relative(root);
  if (!relative.empty() && relative != "." && isReservedAppFolder(relative.begin()->string())) return {};
  // A link may not lead to a hidden file either.
  for (const auto& part : relative)
    if (part != "." && part.string().starts_with('.')) return {};
  return real;
}

// Most requests name a plain file with no link on the way: one open that
// refuses every link answers them, and with no "." or ".." segments such a
// path cannot leave the folder. errno tells why not.
std::string pathBeneath(const std::string& folder, const std::vector<std::string_view>& segments) {
  std::string path = folder;
  for (auto seg : segments) {
    path += '/';
    path.append(seg);
  }
  return path;
}

UniqueFd openPlainFileBeneath(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

std::string httpDate(std::time_t t) {
  // Most answers in a row are of the same few files.
  thread_local std::time_t lastTime = -1;
  thread_local std::string lastText;
  if (t == lastTime) return lastText;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  lastTime = t;
  lastText = buf.data();
  return lastText;
}

bool parseHttpDate(const std::string& text, std::time_t& out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return false;
  out = timegm(&tm);
  return true;
}

void redirect(HttpAnswer& res, int status, std::string location, std::string_view query) {
  if (!query.empty()) location += "?" + std::string(query);
  res.status = status;
  res.setHeader("Location", std::move(location));
}

void serveListing(HttpAnswer& res, const fs::path& dir, bool appRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if ((appRoot && isReservedAppFolder(name)) || name.starts_with('.')) continue;
    std::error_code typeErr;
    if (entry.is_directory(typeErr)) name += "/";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href;
    for (size_t start = 0; start < name.size();) {
      auto end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      href += pathEscape(name.substr(start, end - start));
      if (end < name.size()) href += "/";
      start = end + 1;
    }
    html += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(href), htmlEscape(name));
  }
  html += "</pre>\n";
  res.setContent(std::move(html), "text/html; charset=utf-8");
}

// The one range of a "bytes=" Range header within a file of `size` bytes:
// nothing when the header asks for no single range (the whole file goes out),
// an empty range when none of it lies in the file.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

std::optional<ByteRange> requestedRange(std::string_view header, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, uint64_t& out) {
    t = trimSpace(t);
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    out = std::stoull(std::string(t));
    return true;
  };
  uint64_t first = 0, last = 0;
  const std::string_view a = trimSpace(header.substr(0, dash)), b = trimSpace(header.substr(dash + 1));
  if (a.empty()) {
    // The last b bytes.
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) {
      unsatisfiable = true;
      return ByteRange{};
    }
    last = std::min(last, size);
    return ByteRange{size - last, last};
  }
  if (!number(a, first)) return std::nullopt;
  if (b.empty()) last = size == 0 ? 0 : size - 1;
  else if (!number(b, last) || last < first) return std::nullopt;
  if (first >= size) {
    unsatisfiable = true;
    return ByteRange{};
  }
  last = std::min(last, size - 1);
  return ByteRange{first, last - first + 1};
}

// The status and headers of a file's answer: 304 for a copy the browser
// already has, 416 for a range outside it, 206 for a range in it. Nothing
// when the answer is complete, else the part of the file that goes out.
std::optional<ByteRange> answerFileHead(HttpExchange& ex, const struct stat& st) {
  auto& res = ex.res;
  std::string modified = httpDate(st.st_mtime);
  const std::string range = ex.req.header("Range");
  const std::string since = ex.req.header("If-Modified-Since");
  std::time_t sinceTime = 0;
  if (!since.empty() && range.empty() && parseHttpDate(since, sinceTime) && st.st_mtime <= sinceTime) {
    res.status = 304;
    res.setHeader("Last-Modified", std::move(modified));
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  ByteRange part{0, size};
  bool unsatisfiable = false;
  // A Range made for another version of the file asks for all of it.
  const std::string ifRange = ex.req.header("If-Range");
  if (!range.empty() && (ifRange.empty() || ifRange == modified)) {
    if (auto r = requestedRange(range, size, unsatisfiable)) {
      if (unsatisfiable) {
        answerText(res, 416, "invalid range: failed to overlap");
        res.setHeader("Content-Range", fmt::format("bytes */{}", size));
        return std::nullopt;
      }
      part = *r;
      res.status = 206;
      res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", part.offset, part.offset + part.length - 1, size));
    }
  }
  res.setHeader("Last-Modified", std::move(modified));
  return part;
}

void serveRemembered(HttpExchange& ex, const RememberedFiles::File& file) {
  // Without these the answer is the whole file, whoever asks.
  const bool whole = !ex.req.hasHeader("Range") && !ex.req.hasHeader("If-Modified-Since");
  // A large mapped file goes out in one write from its mapping, which copies
  // it whole before the client reads any of it; sendfile steps let the client
  // read the first while the next go out, but each step is a turn of the
  // event loop, which only a thread with no other connection has to spare
  // (1 MiB at one connection: p99 1.04 ms against 1.28 from the mapping; at
  // 16 connections 4,300 answers a second against 6,600).
  const bool fromFile = file.open && (!file.mapped || ex.aloneOnThread());
  if (!fromFile && whole && file.answer && file.answer->filled()) return ex.res.sendKept(file.answer);
  auto part = answerFileHead(ex, file.st);
  if (!part) return;
  if (fromFile) {
    UniqueFd copy(::fcntl(file.open->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy)
      return answerText(ex.res, 500, std::string("Não foi possível carregar o app: ") + std::strerror(errno));
    return ex.res.setFile(std::move(copy), part->offset, part->length, file.type);
  }
  ex.res.setSharedContent({file.content.owner, file.content.bytes.substr(part->offset, part->length)}, file.type);
  if (whole) ex.res.sendKept(file.answer);
}

// Where a file read on an event thread is remembered: its app folder, the
// segments below it and the two joined, and the entries whose file there
// would take the app's requests.
struct RememberAs {
  const std::string& folder;
  const std::vector<std::string_view>& segments;
  const std::string& path;
  std::span<const AppEntry> entries;
};

void serveFile(HttpExchange& ex, UniqueFd file, std::string_view name, const struct stat& st,
               const RememberAs* remember = nullptr) {
  auto& res = ex.res;
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string type = contentTypeForExtension(name);
  if (type.empty()) {
    std::string head(512, '\0');
    ssize_t n = ::pread(file.get(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    type = sniffContentType(head);
  }
  if (size >= kSendfileFrom) {
    if (remember)
      if (auto kept = RememberedFiles::ofThisThread().keep(file, st, type, false, remember->folder,
                                                            remember->segments, remember->path, remember->entries);
          !kept)
        return answerText(res, 500, "Não foi possível carregar o app: " + kept.error().text());
    auto part = answerFileHead(ex, st);
    if (part) res.setFile(std::move(file), part->offset, part->length, type);
    return;
  }
  auto read = [&]() -> Result<RememberedFiles::File> {
    if (remember)
      return RememberedFiles::ofThisThread().keep(file, st, std::move(type), true, remember->folder,
                                                  remember->segments, remember->path, remember->entries);
    auto data = readOpenFile(file, 0, static_cast<std::size_t>(size));
    if (!data) return std::unexpected(data.error());
    auto owned = std::make_shared<const std::string>(std::move(*data));
    return RememberedFiles::File{st, std::move(type), {owned, *owned}, nullptr, nullptr, false};
  }();
  if (!read) return answerText(res, 500, "Não foi possível carregar o app: " + read.error().text());
  serveRemembered(ex, *read);
}

void serveFile(HttpExchange& ex, const fs::path& file, const struct stat& st) {
  UniqueFd open(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!open) {
    answerText(ex.res, 500, "Não foi possível carregar o app: open " + file.string() + ": " + std::strerror(errno));
    return;
  }
  serveFile(ex, std::move(open), file.filename().string(), st);
}

bool isIndexDocument(std::string_view remainder) {
  return remainder == "index.html" || remainder.ends_with("/index.html");
}

// A plain file this thread read before and that nothing changed since: the
// watches stand for the entries' probe and the file's own checks.
bool serveRememberedFile(HttpExchange& ex, const std::string& folderText, std::string_view remainder) {
  if (remainder.empty() || remainder.back() == '/' || isIndexDocument(remainder)) return false;
  auto segments = servedSegments(remainder, ex.req.rawPath());
  if (!segments) return false;
  const auto* known = RememberedFiles::ofThisThread().find(pathBeneath(folderText, *segments));
  if (!known) return false;
  serveRemembered(ex, *known);
  return true;
}

void serveStatic(HttpExchange& ex, const std::string& folderText, std::string_view remainder,
                 std::span<const AppEntry> entries) {
  auto& res = ex.res;
  const std::string_view rawPath = ex.req.rawPath();
  const bool namesFile = !remainder.empty() && remainder.back() != '/';
  if (namesFile && !isIndexDocument(remainder)) {
    auto segments = servedSegments(remainder, rawPath);
    if (!segments) return answerText(res, 404, kNotFound);
    const std::string path = pathBeneath(folderText, *segments);
    if (auto file = openPlainFileBeneath(path)) {
      struct stat st {};
      // Only event threads remember files: there are few of them, and they
      // serve nearly every file.
      const RememberAs remember{folderText, *segments, path, entries};
      if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
        return serveFile(ex, std::move(file), segments->back(), st, ex.onEventThread() ? &remember : nullptr);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      return answerText(res, 404, kNotFound);
    }
    // A link on the way, a folder, or a kernel without the call: the full resolution decides.
  }
  const fs::path folder = folderText;
  fs::path target = resolveServedPath(folder, remainder, rawPath);
  if (target.empty()) return answerText(res, 404, kNotFound);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return answerText(res, 404, kNotFound);
  const bool endsWithSlash = remainder.empty() || remainder.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!endsWithSlash) return redirect(res, 301, encodePath(ex.req.path) + "/", ex.req.rawQuery());
    fs::path index = resolveServedPath(folder, std::string(remainder) + "index.html", rawPath);
    struct stat ist {};
    if (!index.empty() && ::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) return serveFile(ex, index, ist);
    return serveListing(res, target, remainder.empty());
  }
  if (!S_ISREG(st.st_mode)) return answerText(res, 404, kNotFound);
  std::string_view decoded = ex.req.path;
  if (endsWithSlash) {
    while (!decoded.empty() && decoded.back() == '/') decoded.remove_suffix(1);
    return redirect(res, 301, encodePath(decoded), ex.req.rawQuery());
  }
  if (isIndexDocument(remainder)) {
    decoded.remove_suffix(std::string_view("index.html").size());
    return redirect(res, 301, encodePath(decoded), ex.req.rawQuery());
  }
  serveFile(ex, target, st);
}

bool serveInjectedStaticAppDocument(HttpExchange& ex, const std::string& folderText, std::string_view appID,
                                    std::string_view rest, const AppServingHooks& deps) {
  if (!deps.pageScripts || !isBridgeDocumentPath(rest)) return false;
  const std::string scripts = deps.pageScripts(appID);
  if (scripts.empty()) return false;
  const fs::path folder = folderText;
  auto path = servedStaticAppDocumentPath(folder, rest);
  if (!path) {
    answerText(ex.res, 404, kNotFound);
    return true;
  }
  // The same limits as the static files: no links out, no program folders.
  auto relative = path->lexically_relative(folder.lexically_normal()).generic_string();
  fs::path real = resolveServedPath(folder, relative, ex.req.rawPath());
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    answerText(ex.res, 404, kNotFound);
    return true;
  }
  auto document = readFile(real);
  if (!document) {
    answerText(ex.res, 500, "Não foi possível carregar o app: " + document.error().text());
    return true;
  }
  ex.res.status = 200;
  ex.res.setContent(injectPageScripts(*document, scripts), "text/html; charset=utf-8");
  return true;
}

}  // namespace

Result<fs::path> servedStaticAppDocumentPath(const fs::path& appFolder, std::string_view rest) {
  std::string r(rest);
  std::replace(r.begin(), r.end(), '\\', '/');
  std::string_view v = trimSpace(r);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  if (v.empty()) v = "index.html";
  fs::path root = appFolder.lexically_normal();
  fs::path joined = (root / fs::path(std::string(v))).lexically_normal();
  if (joined != root && !within(root, joined)) return fail("caminho fora do app");
  // lexically_normal keeps a trailing empty element for "dir/": drop it.
  if (!joined.has_filename()) joined = joined.parent_path();
  return joined;
}

void proxyToUpstream(HttpExchange& ex, std::string_view upstreamBase, std::string_view rest,
                     const UpstreamFailureTexts& texts) {
  std::string base(trimSpace(upstreamBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto sep = base.find("://");
  if (sep == std::string::npos || base.substr(0, sep) != "http" || base.size() <= sep + 3 ||
      base.find('/', sep + 3) != std::string::npos)
    return answerText(ex.res, 502, texts.badAddress);
  const std::string hostPort = base.substr(sep + 3);


  auto body = ex.body();
  if (!body) return answerText(ex.res, 502, std::string(texts.failed) + body.error().text());

  UpstreamRequest up;
  std::string_view trimmedRest = rest;
  while (!trimmedRest.empty() && trimmedRest.front() == '/') trimmedRest.remove_prefix(1);
  // The decoded path goes out encoded again, so a decoded "?", "#" or line end
  // stays part of the path and cannot reshape the forwarded request.
  up.url = base + "/" + encodePath(trimmedRest);
  if (auto query = ex.req.rawQuery(); !query.empty()) up.url += "?" + std::string(query);
  for (const auto& [name, value] : ex.req.headers) {
    std::string n = lowerASCII(name);
    if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "proxy-authorization" ||
        n == "te" || n == "trailer" || n == "transfer-encoding" || n == "upgrade" || n == "content-length" ||
        n == "host" || n.starts_with("remote_") || n.starts_with("local_") || n == "x-forwarded-for")
      continue;
    up.headers.add(name, value);
  }
  up.headers.add("Host", hostPort);
  if (!ex.req.remoteAddress.empty()) up.headers.add("X-Forwarded-For", ex.req.remoteAddress);
  // A browser that takes a coding gets the app's bytes as they are; for one
  // that takes none, the answer is decoded on the way.
  up.decodeAnswer = !ex.req.hasHeader("Accept-Encoding");
  up.body = *body;
  relayUpstream(ex, up, texts.failed);
}

namespace {

// The segments of an app path as any server would resolve them ("." and
// ".." undone, "\\" read as "/").
std::vector<std::string_view> resolvedSegments(std::string_view rest) {
  std::vector<std::string_view> segments;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    auto seg = rest.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  return segments;
}

// The data API's database, its side files and its backups never leave the
// disk through the local server, whatever serves the app: the path
// as any server would resolve it, letter case aside. Database files elsewhere
// are the app's own (a page may load one itself).
bool withheldAppDataPath(const std::vector<std::string_view>& resolved) {
  if (resolved.size() < 2 || lowerASCII(resolved.front()) != "api") return false;
  if (lowerASCII(resolved[1]) == "backup") return true;
  const std::string last = lowerASCII(resolved.back());
  for (auto kind : {".sqlite", ".db"})
    if (last.find(kind) != std::string::npos) return true;
  return false;
}

// The program's own folders (snapshots, backups, its state) are not the
// app's, whatever serves the app.
bool withinProgramFolder(const std::vector<std::string_view>& resolved) {
  return !resolved.empty() && isReservedAppFolder(resolved.front());
}

// Hidden files and folders (".env", ".git") hold what a page has no business
// reading, whatever serves the app.
bool withinHiddenEntry(const std::vector<std::string_view>& resolved) {
  return std::any_of(resolved.begin(), resolved.end(), [](std::string_view seg) { return seg.starts_with('.'); });
}

bool isReadRequest(const HttpRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

// A file of an app that an entry holds, answered as the static files of an
// app without one are, when the path names one; false when it names none
// (or a folder), which leaves the request to the entry. `takers` are the
// entries that would take this path, for the remembered file's watch.
bool serveFileBesideEntry(HttpExchange& ex, const std::string& folderText, std::string_view remainder,
                          std::span<const AppEntry> takers) {
  const std::string_view rawPath = ex.req.rawPath();
  auto segments = servedSegments(remainder, rawPath);
  if (!segments || segments->empty() || remainder.back() == '/') return false;
  const std::string path = pathBeneath(folderText, *segments);
  if (auto file = openPlainFileBeneath(path)) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const RememberAs remember{folderText, *segments, path, takers};
    serveFile(ex, std::move(file), segments->back(), st, ex.onEventThread() ? &remember : nullptr);
    return true;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return false;
  }
  // A link on the way: it may not lead out of the app, nor into the program's folders.
  const fs::path target = resolveServedPath(fs::path(folderText), remainder, rawPath);
  if (target.empty()) {
    answerText(ex.res, 404, kNotFound);
    return true;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  serveFile(ex, target, st);
  return true;
}

// The app's own folder, "index.html" or an entry's file: the pages whose
// request may start the app's servers.
bool isAppEntryPath(std::string_view rest, std::span<const AppEntry> entries) {
  rest = trimSpace(rest);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string lower = lowerASCII(rest);
  if (lower.empty() || lower == "index.html") return true;
  return std::any_of(entries.begin(), entries.end(), [&](const AppEntry& e) { return lowerASCII(e.file) == lower; });
}

}  // namespace

void serveApp(HttpExchange& ex, const fs::path& appsRoot, const AppServingHooks& deps,
              std::span<const AppEntry> entries) {
  const std::string& path = ex.req.path;
  std::string_view after = std::string_view(path).substr(std::string_view("/apps/").size());
  const auto slash = after.find('/');
  const std::string id = normalizeIdentifier(after.substr(0, slash));
  if (!validateAppID(id)) return answerText(ex.res, 404, kNotFound);
  setNoCacheHeaders(ex.res);
  if (slash == std::string_view::npos) return redirect(ex.res, 302, "/apps/" + id + "/", "");
  const std::string_view rest = after.substr(slash);
  const auto resolved = resolvedSegments(rest);
  if (withheldAppDataPath(resolved)) return answerText(ex.res, 403, "403 forbidden");
  if (withinProgramFolder(resolved) || withinHiddenEntry(resolved)) return answerText(ex.res, 404, kNotFound);
  // Plain files are answered where the request came in; whatever may wait
  // (the hooks into the App, an entry's page) runs on a worker.
  const bool entryPage = deps.appPageRequested && isAppEntryPath(rest, entries);
  const bool hooked = entryPage || (deps.pageScripts && isBridgeDocumentPath(rest));
  if (hooked && ex.movedToWorker()) return;

  if (entryPage) deps.appPageRequested(id, rest);

  // Plain text, not a path: the file's own request builds no path objects.
  const std::string folder = appsRoot.native() + "/" + id;
  const std::string prefix = "/apps/" + id + "/";
  const bool normalForm = std::string_view(path).starts_with(prefix);
  const std::string_view remainder = normalForm ? std::string_view(path).substr(prefix.size()) : std::string_view();
  // Only reads: a file remembered for an app with an entry was one the entry
  // lets through, and the entry keeps every other method.
  if (ex.onEventThread() && normalForm && isReadRequest(ex.req) && serveRememberedFile(ex, folder, remainder)) return;
  for (const auto& e : entries) {
    const fs::path file = folder + "/" + e.file;
    struct stat entry {};
    if (::stat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    if (normalForm && e.plainFile && isReadRequest(ex.req) && e.plainFile(rest)) {
      std::vector<AppEntry> takers;
      for (const auto& other : entries)
        if (!other.plainFile || !other.plainFile(rest)) takers.push_back(other);
      if (serveFileBesideEntry(ex, folder, remainder, takers)) return;
    }
    if (ex.movedToWorker()) return;
    return e.serve(ex, {id, rest, file});
  }
  if (serveInjectedStaticAppDocument(ex, folder, id, rest, deps)) return;

  if (!std::string_view(path).starts_with(prefix)) return answerText(ex.res, 404, kNotFound);
  serveStatic(ex, folder, std::string_view(path).substr(prefix.size()), entries);
}

}  // namespace quorvel
