/*
 * Turns the arguments of a window process into a LaunchArgs and packs addresses into text that
 * passes as a single argument. Parser walks the list once: step compares each argument with the
 * known options and the open methods fill out_, so a later mode option with a usable value
 * replaces an earlier one. Addresses and suffixes go through decodeLaunchValue, the reverse of
 * encodeLaunchValue, while app identifiers travel as plain text. Arguments that match no option
 * are skipped.
 */
#include "core/launch/launch_args.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/identifier.h"

namespace quorvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Gathers six bits per character and emits a byte as soon as eight are there. "YWI" gives 24, 22
// and 8, which is 18 bits: the two bytes of "ab" and two spare bits that are dropped. One
// character outside the alphabet, "=" included, rejects the whole input.
std::optional<std::string> base64URLDecode(std::string_view in) {
  // A lone character in the last group carries fewer than eight bits.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits already emitted are never cleared, only pushed out at the top; the unsigned type makes
    // that well defined, and the mask below keeps them out of the next byte.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// The size test comes first so that arg[name.size()] lies inside the text. "--open-app=" passes
// with an empty value, "--open-apps" does not.
bool hasEqualsForm(std::string_view arg, std::string_view name) {
  return arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=';
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  LaunchArgs run() {
    for (i_ = 0; i_ < args_.size(); ++i_) step(trimSpace(args_[i_]));
    return out_;
  }

 private:
  bool hasNext() const { return i_ + 1 < args_.size(); }
  const std::string& takeNext() { return args_[++i_]; }

  // "--name" with a following argument, or "--name=value" in one argument.
  std::optional<std::string_view> match(std::string_view arg, std::string_view name) {
    // takeNext moves i_ on, so run does not read the value again as an option. A bare name at the
    // end of the list matches nothing.
    if (arg == name && hasNext()) return takeNext();
    if (hasEqualsForm(arg, name)) return arg.substr(name.size() + 1);
    return std::nullopt;
  }

  // Clears the address so that appID and url are never both set. urlSuffix is left alone, which
  // lets its option stand before or after this one.
  void openApp(std::string_view value) {
    out_.mode = LaunchMode::App;
    out_.appID = normalizeIdentifier(value);
    out_.url.clear();
  }

  // Decodes before touching out_, so a bad value leaves the choice of an earlier option whole.
  void openAddress(LaunchMode mode, std::string_view value) {
    auto url = decodeLaunchValue(value);
    if (!url) return;
    out_.mode = mode;
    out_.url = *url;
    out_.appID.clear();
  }

  void openInternalBrowser(std::optional<std::string> url) {
    out_.mode = LaunchMode::InternalBrowser;
    out_.url = url.value_or("");
    out_.appID.clear();
  }

  void step(std::string_view arg) {
    if (auto encoded = match(arg, kOptAppURLSuffix)) {
      if (auto suffix = decodeLaunchValue(*encoded)) out_.urlSuffix = normalizeAppLaunchURLSuffix(*suffix);
    } else if (auto id = match(arg, kOptOpenApp)) {
      openApp(*id);
    } else if (auto ai = match(arg, kOptOpenAI)) {
      openAddress(LaunchMode::AI, *ai);
    } else if (arg == kOptOpenInternalBrowser) {
      // The address is optional, so the next argument is only taken when it decodes.
      std::optional<std::string> url;
      if (hasNext() && (url = decodeLaunchValue(args_[i_ + 1]))) ++i_;
      openInternalBrowser(std::move(url));
    } else if (hasEqualsForm(arg, kOptOpenInternalBrowser)) {
      openInternalBrowser(decodeLaunchValue(arg.substr(kOptOpenInternalBrowser.size() + 1)));
    } else if (auto remote = match(arg, kOptOpenRemoteApp)) {
      openAddress(LaunchMode::RemoteApp, *remote);
    }
  }

  std::span<const std::string> args_;
  size_t i_ = 0;
  LaunchArgs out_;
};

}  // namespace

LaunchArgs parseLaunchArgs(std::span<const std::string> args) { return Parser(args).run(); }

std::string encodeLaunchValue(std::string_view text) {
  text = trimSpace(text);
  std::string out;
  out.reserve((text.size() * 4 + 2) / 3);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  // The last two or four bits are filled up with zeros on the right: "a" is 01100001, giving 24
  // and then 010000, so "YQ".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> decodeLaunchValue(std::string_view text) {
  auto bytes = base64URLDecode(trimSpace(text));
  if (!bytes) return std::nullopt;
  std::string decoded(trimSpace(*bytes));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

std::string normalizeAppLaunchURLSuffix(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  if (text[0] == '#' || text[0] == '?' || text[0] == '/') return std::string(text);
  return "#" + std::string(text);
}

std::string appendLaunchURLSuffix(std::string_view url, std::string_view suffix) {
  url = trimSpace(url);
  if (url.empty()) return {};
  return std::string(url) + normalizeAppLaunchURLSuffix(suffix);
}

Result<std::filesystem::path> currentExecutablePath() {
  std::array<char, 4096> buf{};
  // readlink writes no terminating zero, so the path is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  std::filesystem::path exe(std::string(buf.data(), static_cast<size_t>(n)));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  if (!ec && !resolved.empty()) return resolved;
  return exe;
}

}  // namespace quorvel
