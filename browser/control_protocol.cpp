/*
 * Translates the control protocol's records to and from JSON, and turns a command's raw values
 * into time limits, window options and a checked address. Each decoder parses the text into a
 * LenientObject, reads its members through a FieldReader and asks for the reader's result once at
 * the end, so the first bad field fails the whole document. The encoders leave out some empty
 * values, and the decoders rely on the records' defaults to restore them.
 */
#include "browser/control_protocol.h"
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/url.h"
#include "core/skill/skill_request.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The longest limit a command may ask for: far past any real wait, short
// enough that no deadline computed from it overflows the clock.
constexpr std::int64_t kMaxCommandMs = std::int64_t{365} * 24 * 3600 * 1000;

// Reads the members of one decoded object the way the wire is read: a key
// in any letter case, absent or null leaving the field as it is, a value of
// another type failing the whole document.
class FieldReader {
 public:
  using Lookup = std::function<const OrderedJson*(std::string_view)>;
  // The record name serves only the error texts. The lookups passed in refer to the parsed object,
  // which must therefore outlive the reader.
  FieldReader(std::string record, Lookup lookup) : record_(std::move(record)), lookup_(std::move(lookup)) {}

  void text(std::string_view key, std::string& out) {
    if (auto* v = present(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else wrong(*v, key, "string");
    }
  }
  void flag(std::string_view key, bool& out) {
    if (auto* v = present(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else wrong(*v, key, "bool");
    }
  }
  // A fraction or a number outside the range of Int counts as a wrong type and fails the document;
  // nothing is rounded or cut off.
  template <class Int>
  void integer(std::string_view key, Int& out) {
    if (auto* v = present(key)) {
      if (auto n = wholeNumber<Int>(*v)) out = *n;
      else wrong(*v, key, "int");
    }
  }
  // Keeps an absent member apart from 0, which matters for wait_ms: absent means the default
  // pause, 0 means none.
  void optionalInteger(std::string_view key, std::optional<std::int64_t>& out) {
    if (auto* v = present(key)) {
      if (auto n = wholeNumber<std::int64_t>(*v)) out = *n;
      else wrong(*v, key, "int");
    }
  }
  // The object under the key, or null when absent or null.
  const OrderedJson* object(std::string_view key) {
    auto* v = present(key);
    if (v && !v->is_object()) {
      wrong(*v, key, "object");
      return nullptr;
    }
    return v;
  }

  // Must be asked before the filled record is used: after an error the fields read earlier are set
  // and the rest keep their defaults.
  Status result() const { return error_ ? Status(std::unexpected(*error_)) : ok(); }
  // The first error stays. Callers also use this to hand a nested reader's error to the outer one.
  void fail(const Error& e) {
    if (!error_) error_ = e;
  }

 private:
  const OrderedJson* present(std::string_view key) const {
    // After an error each further read does nothing, so callers can list their fields without a
    // check between them.
    if (error_) return nullptr;
    auto* v = lookup_(key);
    return v && !v->is_null() ? v : nullptr;
  }
  template <class Int>
  static std::optional<Int> wholeNumber(const OrderedJson& v) {
    if (v.is_number_integer()) {
      // Unsigned values are compared as uint64 before the cast; read as int64, one above the
      // signed maximum would turn negative and could pass the range check. For a 32-bit Int,
      // 2147483648 is refused here.
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(u);
      }
      auto s = v.get<std::int64_t>();
      if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) return std::nullopt;
      return static_cast<Int>(s);
    }
    return std::nullopt;
  }
  void wrong(const OrderedJson& v, std::string_view key, std::string_view want) {
    std::string shown(v.type_name());
    // Numbers are shown with their value, as in "json: cannot unmarshal number 1.5 into field
    // internalBrowserRemoteRequest.x of type int".
    if (v.is_number()) shown = "number " + v.dump();
    fail(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", shown, record_, key, want)));
  }

  std::string record_;
  Lookup lookup_;
  std::optional<Error> error_;
};

// The member of an object in any letter case, the last one given winning.
FieldReader::Lookup objectLookup(const OrderedJson& obj) {
  // Holds the object by reference, so the lookup is valid only while that object lives. The scan
  // runs to the end without stopping at a match: of "URL" followed by "url", the second is
  // returned.
  return [&obj](std::string_view key) -> const OrderedJson* {
    const OrderedJson* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (lowerASCII(it.key()) == lowerASCII(key)) found = &it.value();
    return found;
  };
}

// Separate from the readRecord overloads because a response's status is a plain member, filled in
// place, not an optional one.
void readStatus(FieldReader& in, InternalBrowserStatus& s) {
  in.flag("open", s.open);
  in.text("url", s.url);
  in.text("title", s.title);
  in.text("window_state", s.windowState);
  in.integer("x", s.x);
  in.integer("y", s.y);
  in.integer("width", s.width);
  in.integer("height", s.height);
}

// The readRecord overloads are picked by record type in readNested; a new optional part of the
// response needs one of its own.
void readRecord(FieldReader& in, InternalBrowserScriptResult& r) {
  in.text("url", r.url);
  in.text("title", r.title);
  in.text("result_type", r.resultType);
  in.text("result_text", r.resultText);
  in.text("result_json", r.resultJson);
}

void readRecord(FieldReader& in, InternalBrowserCaptureResult& r) {
  in.text("url", r.url);
  in.text("title", r.title);
  in.text("source", r.source);
  in.text("source_error", r.sourceError);
  in.text("rendered_html", r.renderedHtml);
  in.text("text", r.text);
}

void readRecord(FieldReader& in, InternalBrowserCalibrationResult& r) {
  in.text("folder", r.folder);
  in.text("source_file", r.sourceFile);
  in.text("text_file", r.textFile);
  in.text("source_path", r.sourcePath);
  in.text("text_path", r.textPath);
  in.text("url", r.url);
  in.text("title", r.title);
}

void readRecord(FieldReader& in, InternalBrowserArtifactResult& r) {
  in.text("kind", r.kind);
  in.text("label", r.label);
  in.text("content", r.content);
  in.text("saved_path", r.savedPath);
  in.text("url", r.url);
  in.text("title", r.title);
}

// Fills a local record and assigns it only when each field was read, so a bad member never leaves
// a half-filled result. An absent or null key leaves the optional empty, while an empty object
// sets it to a record of defaults.
template <class Record>
void readNested(FieldReader& outer, std::string_view key, std::string record, std::optional<Record>& out) {
  const OrderedJson* obj = outer.object(key);
  if (!obj) return;
  FieldReader in(std::move(record), objectLookup(*obj));
  Record r;
  readRecord(in, r);
  if (auto s = in.result(); !s) return outer.fail(s.error());
  out = std::move(r);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

OrderedJson toJson(const InternalBrowserStatus& s) {
  return OrderedJson{{"open", s.open},   {"url", s.url}, {"title", s.title}, {"window_state", s.windowState},
                     {"x", s.x},         {"y", s.y},     {"width", s.width}, {"height", s.height}};
}

OrderedJson toJson(const InternalBrowserScriptResult& r) {
  return OrderedJson{{"url", r.url},
                     {"title", r.title},
                     {"result_type", r.resultType},
                     {"result_text", r.resultText},
                     {"result_json", r.resultJson}};
}

OrderedJson toJson(const InternalBrowserCaptureResult& r) {
  OrderedJson out{{"url", r.url}, {"title", r.title}, {"source", r.source}};
  // Left out when empty, while the other members are written even when blank. capturedJson must
  // keep the same members and order.
  if (!r.sourceError.empty()) out["source_error"] = r.sourceError;
  out["rendered_html"] = r.renderedHtml;
  out["text"] = r.text;
  return out;
}

OrderedJson toJson(const InternalBrowserCalibrationResult& r) {
  return OrderedJson{{"folder", r.folder},         {"source_file", r.sourceFile}, {"text_file", r.textFile},
                     {"source_path", r.sourcePath}, {"text_path", r.textPath},     {"url", r.url},
                     {"title", r.title}};
}

OrderedJson toJson(const InternalBrowserArtifactResult& r) {
  return OrderedJson{{"kind", r.kind},       {"label", r.label}, {"content", r.content},
                     {"saved_path", r.savedPath}, {"url", r.url},     {"title", r.title}};
}

// Sends only what differs from empty, zero or false, since the decoder leaves absent fields at
// their defaults. A value that must be told apart from its absence needs a flag or an optional.
OrderedJson toJson(const InternalBrowserRemoteRequest& r) {
  OrderedJson out = OrderedJson::object();
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto number = [&out](const char* key, std::int64_t v) {
    if (v != 0) out[key] = v;
  };
  auto flag = [&out](const char* key, bool v) {
    if (v) out[key] = true;
  };
  text("action", r.action);
  text("artifact_kind", r.artifactKind);
  text("url", r.url);
  text("script", r.script);
  number("timeout_ms", r.timeoutMs);
  // An explicit 0 has to be sent: without the key the receiver would fall back to its default
  // settle time.
  if (r.waitMs) out["wait_ms"] = *r.waitMs;
  text("window_state", r.windowState);
  number("x", r.x);
  number("y", r.y);
  number("width", r.width);
  number("height", r.height);
  // The flags carry what the omitted zeros lose: a window at x = 0 sends has_x without x, and one
  // with no position sends neither.
  flag("has_x", r.hasX);
  flag("has_y", r.hasY);
  flag("has_width", r.hasWidth);
  flag("has_height", r.hasHeight);
  return out;
}

namespace {

// A capture's texts, moved: they are megabytes.
OrderedJson capturedJson(InternalBrowserCaptureResult&& r) {
  OrderedJson out = OrderedJson::object();
  out["url"] = std::move(r.url);
  out["title"] = std::move(r.title);
  out["source"] = std::move(r.source);
  if (!r.sourceError.empty()) out["source_error"] = std::move(r.sourceError);
  out["rendered_html"] = std::move(r.renderedHtml);
  out["text"] = std::move(r.text);
  return out;
}

// Response is deduced as const or not, and that decides how the capture is written: a const
// response is copied through toJson, a mutable one gives up its capture's texts. Both ways yield
// the same JSON.
template <class Response>
OrderedJson responseJson(Response& r) {
  // ok and status are written in each reply, a failed one included; the error and the optional
  // parts appear only when set.
  OrderedJson out{{"ok", r.ok}};
  if (!r.error.empty()) out["error"] = r.error;
  out["status"] = toJson(r.status);
  if (r.execution) out["execution"] = toJson(*r.execution);
  if (r.artifact) out["artifact"] = toJson(*r.artifact);
  if constexpr (std::is_const_v<Response>) {
    if (r.capture) out["capture"] = toJson(*r.capture);
  } else {
    if (r.capture) out["capture"] = capturedJson(std::move(*r.capture));
  }
  if (r.calibration) out["calibration"] = toJson(*r.calibration);
  return out;
}

}  // namespace

OrderedJson toJson(const InternalBrowserRemoteResponse& r) { return responseJson(r); }

std::string encodeRemoteRequest(const InternalBrowserRemoteRequest& r) { return dumpJson(toJson(r)); }

// Checks types only: an unknown or empty action decodes without error, so whoever runs the command
// has to judge it.
Result<InternalBrowserRemoteRequest> decodeRemoteRequest(std::string_view body) {
  auto obj = LenientObject::parse(body);
  if (!obj) return fail(obj.error());
  FieldReader in("internalBrowserRemoteRequest", [&obj](std::string_view key) { return obj->find(key); });
  InternalBrowserRemoteRequest r;
  in.text("action", r.action);
  in.text("artifact_kind", r.artifactKind);
  in.text("url", r.url);
  in.text("script", r.script);
  in.integer("timeout_ms", r.timeoutMs);
  in.optionalInteger("wait_ms", r.waitMs);
  in.text("window_state", r.windowState);
  in.integer("x", r.x);
  in.integer("y", r.y);
  in.integer("width", r.width);
  in.integer("height", r.height);
  in.flag("has_x", r.hasX);
  in.flag("has_y", r.hasY);
  in.flag("has_width", r.hasWidth);
  in.flag("has_height", r.hasHeight);
  if (auto s = in.result(); !s) return fail(s.error());
  return r;
}

std::string encodeRemoteResponse(const InternalBrowserRemoteResponse& r) {
  std::string out = dumpJson(toJson(r));
  out += '\n';
  return out;
}

// The named parameter is a mutable lvalue, so responseJson picks the moving branch. The capture's
// texts are gone from the response afterwards, while its other parts are only copied.
std::string encodeRemoteResponse(InternalBrowserRemoteResponse&& r) {
  std::string out = dumpJson(responseJson(r));
  out += '\n';
  return out;
}

Result<InternalBrowserRemoteResponse> decodeRemoteResponse(std::string_view body) {
  auto obj = LenientObject::parse(body);
  if (!obj) return fail(obj.error());
  FieldReader in("internalBrowserRemoteResponse", [&obj](std::string_view key) { return obj->find(key); });
  InternalBrowserRemoteResponse r;
  in.flag("ok", r.ok);
  in.text("error", r.error);
  // The status is read straight into the response, so a missing one leaves the defaults and is no
  // error.
  if (const OrderedJson* status = in.object("status")) {
    FieldReader s("InternalBrowserStatus", objectLookup(*status));
    readStatus(s, r.status);
    // Passing the error on makes the whole reply fail and turns the readNested calls below into
    // no-ops.
    if (auto st = s.result(); !st) in.fail(st.error());
  }
  readNested(in, "execution", "InternalBrowserScriptResult", r.execution);
  readNested(in, "artifact", "internalBrowserArtifactResult", r.artifact);
  readNested(in, "capture", "InternalBrowserCaptureResult", r.capture);
  readNested(in, "calibration", "InternalBrowserCalibrationResult", r.calibration);
  if (auto s = in.result(); !s) return fail(s.error());
  return r;
}

// decodeLaunchState accepts a record with missing members, so this check must follow before the
// pid, address or token is used.
bool InternalBrowserLaunchState::valid() const { return pid > 0 && !isBlank(controlURL) && !isBlank(token); }

std::string encodeLaunchState(const InternalBrowserLaunchState& s) {
  return dumpJson(OrderedJson{{"pid", s.pid}, {"control_url", s.controlURL}, {"token", s.token}});
}

Result<InternalBrowserLaunchState> decodeLaunchState(std::string_view text) {
  auto obj = LenientObject::parse(text);
  if (!obj) return fail(obj.error());
  FieldReader in("internalBrowserLaunchState", [&obj](std::string_view key) { return obj->find(key); });
  InternalBrowserLaunchState s;
  in.integer("pid", s.pid);
  in.text("control_url", s.controlURL);
  in.text("token", s.token);
  if (auto st = in.result(); !st) return fail(st.error());
  return s;
}

// The page's keys are in camel case, unlike the snake case of the control protocol. A wrongly
// typed text or flag fails the message, but the numbers below are read more leniently.
Result<InternalBrowserMessage> decodePageMessage(std::string_view text) {
  auto obj = LenientObject::parse(text);
  if (!obj) return fail(obj.error());
  FieldReader in("internalBrowserMessage", [&obj](std::string_view key) { return obj->find(key); });
  InternalBrowserMessage m;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"kind", &m.kind},       {"requestId", &m.requestId},   {"action", &m.action},
      {"targetUrl", &m.targetUrl}, {"url", &m.url},           {"title", &m.title},
      {"source", &m.source},   {"html", &m.html},             {"text", &m.text},
      {"error", &m.error},     {"resultType", &m.resultType}, {"resultText", &m.resultText},
      {"resultJson", &m.resultJson}, {"sourceError", &m.sourceError}, {"document", &m.document},
  };
  for (auto [key, out] : fields) in.text(key, *out);
  in.flag("loaded", m.loaded);
  in.text("field", m.field);
  in.text("data", m.data);
  // These go around the reader on purpose of type: a negative, fractional or textual index or
  // count is ignored and leaves the default, without failing the message.
  for (auto [key, out] : {std::pair{"index", &m.index}, std::pair{"count", &m.count}})
    if (const OrderedJson* v = obj->find(key); v && v->is_number_unsigned()) *out = v->get<std::size_t>();
  if (const OrderedJson* v = obj->find("navigation"); v && v->is_number_unsigned()) m.navigation = v->get<std::uint64_t>();
  if (auto s = in.result(); !s) return fail(s.error());
  return m;
}

// The address is only trimmed here; normalizeInternalBrowserURL does the checking. Coordinates and
// sizes travel with their flags, because a 0 alone does not say whether it was given.
InternalBrowserWindowOptions windowOptionsOf(const InternalBrowserRemoteRequest& r) {
  InternalBrowserWindowOptions o;
  o.url = std::string(trimSpace(r.url));
  o.windowState = normalizeInternalBrowserWindowState({r.windowState});
  o.x = r.x;
  o.y = r.y;
  o.width = r.width;
  o.height = r.height;
  o.hasX = r.hasX;
  o.hasY = r.hasY;
  o.hasWidth = r.hasWidth;
  o.hasHeight = r.hasHeight;
  return o;
}

// Zero and negative limits mean the default of 20 s. Larger ones are capped at 31,536,000,000 ms,
// which is 365 days.
std::chrono::milliseconds commandTimeLimit(const InternalBrowserRemoteRequest& r) {
  if (r.timeoutMs <= 0) return 20s;
  return std::chrono::milliseconds(std::min(r.timeoutMs, kMaxCommandMs));
}

// A given wait wins over the action's default, even for "status" and "close", and a negative one
// becomes 0. Without it those two do not pause, and other actions wait 1200 ms.
std::chrono::milliseconds commandSettleTime(const InternalBrowserRemoteRequest& r) {
  if (r.waitMs) return std::chrono::milliseconds(std::clamp<std::int64_t>(*r.waitMs, 0, kMaxCommandMs));
  if (r.action == "status" || r.action == "close") return 0ms;
  return 1200ms;
}

// Returns the address as the parser writes it back, so the result may differ in form from the
// input. Blank input is an error unless allowEmpty is set, which gives an empty string.
Result<std::string> normalizeInternalBrowserURL(std::string_view text, bool allowEmpty) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) {
    if (allowEmpty) return std::string();
    return fail("url obrigatoria para o Navegador Interno", ErrorKind::Invalid);
  }
  if (lowerASCII(trimmed) == "about:blank") return std::string("about:blank");
  std::string candidate(trimmed);
  if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto parsed = parseUrl(candidate);
  if (!parsed) return fail("url invalida para o Navegador Interno", ErrorKind::Invalid);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("o Navegador Interno aceita apenas URLs http://, https:// ou about:blank", ErrorKind::Invalid);
  if (isBlank(parsed->host)) return fail("url invalida para o Navegador Interno", ErrorKind::Invalid);
  return parsed->toString();
}

// The first text with a known word decides; blank and unknown ones are skipped. So {"",
// "Maximizado"} gives "maximized", and a list with no known word, or an empty one, gives "normal".
std::string normalizeInternalBrowserWindowState(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    const std::string word = lowerASCII(trimSpace(t));
    if (word == "normal" || word == "restored" || word == "restaurado") return "normal";
    if (word == "maximize" || word == "maximized" || word == "maximizado") return "maximized";
    if (word == "minimize" || word == "minimized" || word == "minimizado") return "minimized";
  }
  return "normal";
}

}  // namespace quorvel
