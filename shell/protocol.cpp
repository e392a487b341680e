/*
 * Turns messages into lines of JSON and back, and checks their fields before other code relies on
 * them. MessageReader gathers bytes in whatever pieces they arrive and gives out one message at a
 * time; a long text can follow its line raw, announced by textKey and textBytes, and is put back
 * into the message as an ordinary field. checkMessage holds the fields known for each type, while
 * the field readers return a fallback instead of throwing.
 */
#include "shell/protocol.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quorvel::webhost {
namespace {

// Up to 2^53 a double holds each integer exactly; 2^53 + 1 would already round to 2^53, so larger
// ids could be confused.
constexpr std::int64_t kLargestExact = (std::int64_t{1} << 53);

bool hasShape(const Message& v, Shape shape) {
  switch (shape) {
    case Shape::string: return v.is_string();
    case Shape::integer:
      // Unsigned values are tested first because is_number_integer is true for them too, and one
      // above the signed range would turn negative when read as int64.
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::uint64_t(kLargestExact);
      if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n <= kLargestExact && n >= -kLargestExact;
      }
      return false;
    case Shape::number: return v.is_number();
    case Shape::boolean: return v.is_boolean();
    case Shape::array: return v.is_array();
    case Shape::object: return v.is_object();
    case Shape::any: return true;
  }
  return false;
}

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::string: return "texto";
    case Shape::integer: return "inteiro";
    case Shape::number: return "número";
    case Shape::boolean: return "booleano";
    case Shape::array: return "lista";
    case Shape::object: return "objeto";
    case Shape::any: return "valor";
  }
  return "valor";
}

}  // namespace

// Invalid UTF-8 is replaced instead of making dump() throw, so a message with broken text still
// goes out.
std::string encodeMessage(const Message& message) {
  // dump() never emits a raw newline, so one line is one message.
  return message.dump(-1, ' ', false, Message::error_handler_t::replace) + "\n";
}

// Gives only the line; the caller must send exactly textBytes raw bytes right after it. With key
// "text" and 5 bytes, the line ends in a newline, the next 5 bytes are the text, and the next
// message starts directly behind them.
std::string encodeMessageHead(Message message, std::string_view key, std::size_t textBytes) {
  message["textKey"] = std::string(key);
  message["textBytes"] = textBytes;
  return encodeMessage(message);
}

void MessageReader::feed(std::string_view bytes) { buffer_.append(bytes); }

// Returns a message, an empty optional when more bytes are needed, or an error. One feed may hold
// several messages, so call it until it comes back empty. After an error the reader stays broken,
// as the start of the next message can no longer be trusted.
Result<std::optional<Message>> MessageReader::next() {
  if (broken_) return fail("conexão inutilizada por mensagem inválida");
  if (waiting_) {
    if (buffer_.size() < textBytes_) return std::optional<Message>{};
    Message m = std::move(*waiting_);
    waiting_.reset();
    // The key is copied before the erase that destroys it, and the text is stored after both
    // erases, so it survives even under one of those two names.
    const std::string key = m["textKey"].get<std::string>();
    m.erase("textKey");
    m.erase("textBytes");
    m[key] = buffer_.substr(0, textBytes_);
    buffer_.erase(0, textBytes_);
    scanned_ = 0;
    return std::optional<Message>(std::move(m));
  }
  // The search resumes where the last one stopped: after 1000 bytes without a newline it starts at
  // 1000, so a long line arriving in pieces is not scanned again from the front. Whatever cuts the
  // buffer's front must reset scanned_.
  auto end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // Stops a line that never ends from growing the buffer without bound.
    if (buffer_.size() > kMaxMessageBytes) {
      broken_ = true;
      return fail("mensagem grande demais");
    }
    return std::optional<Message>{};
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  // A long line that arrives together with its newline does not pass through the size test above,
  // so it is measured here.
  if (line.size() > kMaxMessageBytes) {
    broken_ = true;
    return fail("mensagem grande demais");
  }
  auto parsed = parseOrderedJson(line);
  if (!parsed) {
    broken_ = true;
    return fail(parsed.error().wrap("mensagem inválida"));
  }
  if (!parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
    broken_ = true;
    return fail("mensagem sem tipo");
  }
  if (auto bytes = parsed->find("textBytes"); bytes != parsed->end()) {
    auto key = parsed->find("textKey");
    // The parser stores non-negative whole numbers as unsigned, so -1 and 5.0 are both refused
    // here before the size is read.
    if (!bytes->is_number_unsigned() || bytes->get<std::uint64_t>() > kMaxMessageBytes || key == parsed->end() ||
        !key->is_string() || key->get_ref<const std::string&>().empty()) {
      broken_ = true;
      return fail("mensagem inválida: texto anexo mal descrito");
    }
    textBytes_ = bytes->get<std::size_t>();
    waiting_ = std::move(*parsed);
    // The text may already be in the buffer. waiting_ is now set, so this call takes the first
    // branch and recurses no further; a textBytes of 0 completes at once with empty text.
    return next();
  }
  return std::optional<Message>(std::move(*parsed));
}

Status checkFields(const Message& object, std::initializer_list<Field> fields) {
  return checkFields(object, std::span<const Field>(fields.begin(), fields.size()));
}

// Null counts as absent: it fails a required field and passes an optional one. Fields not listed
// are ignored, and the first bad one ends the check.
Status checkFields(const Message& object, std::span<const Field> fields) {
  if (!object.is_object()) return fail("mensagem inválida: não é um objeto");
  for (const auto& f : fields) {
    auto it = object.find(f.name);
    if (it == object.end() || it->is_null()) {
      if (f.required) return fail("mensagem inválida: falta " + std::string(f.name));
      continue;
    }
    if (!hasShape(*it, f.shape))
      return fail("mensagem inválida: " + std::string(f.name) + " deve ser " + shapeName(f.shape));
  }
  return ok();
}

namespace {

// Read in both directions, by putError and errorOf, so the names are part of the protocol and must
// match on both sides.
constexpr std::pair<ErrorKind, std::string_view> kKindNames[] = {
    {ErrorKind::Timeout, "timeout"}, {ErrorKind::NotFound, "not_found"}, {ErrorKind::Closed, "closed"},
    {ErrorKind::Refused, "refused"}, {ErrorKind::Invalid, "invalid"},    {ErrorKind::InUse, "in_use"},
    {ErrorKind::Denied, "denied"},   {ErrorKind::NotInstalled, "not_installed"},
};

}  // namespace

// A kind outside the table sends only its text, and errorOf then builds an error without that
// kind.
void putError(Message& m, const Error& e) {
  m["error"] = e.text();
  for (auto [kind, name] : kKindNames)
    if (kind == e.kind()) m["errorKind"] = name;
}

Error errorOf(const Message& m, std::string_view fallback) {
  std::string text = textField(m, "error", std::string(fallback));
  const std::string name = textField(m, "errorKind");
  for (auto [kind, known] : kKindNames)
    if (known == name) return Error(std::move(text), kind);
  // A kind this side does not know is no kind to branch on.
  return Error(std::move(text));
}

Status checkMessage(const Message& m) {
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return fail("mensagem sem tipo");
  const auto& type = m["type"].get_ref<const std::string&>();
  using S = Shape;
  // Host to window process and back; ids are the sender's own counters.
  if (type == "hello") return checkFields(m, {{"v", S::integer, true}, {"pid", S::integer}, {"version", S::string}});
  if (type == "request")
    return checkFields(m, {{"id", S::integer, true}, {"op", S::string, true}, {"args", S::object}});
  if (type == "result" || type == "reply")
    return checkFields(m, {{"id", S::integer, true}, {"ok", S::boolean, true}, {"error", S::string},
                           {"errorKind", S::string}, {"valueText", S::string}});
  if (type == "emit") return checkFields(m, {{"event", S::string, true}, {"data", S::array}});
  // A page's long text comes as `text`, raw after the line, standing for `data`.
  if (type == "event") return checkFields(m, {{"event", S::string, true}, {"data", S::array}, {"text", S::string}});
  if (type == "call")
    return checkFields(m, {{"id", S::integer, true}, {"name", S::string, true}, {"args", S::array}});
  if (type == "hiddenMessage") return checkFields(m, {{"view", S::integer, true}, {"text", S::string, true}});
  if (type == "closeRequested") return checkFields(m, {{"id", S::integer, true}});
  if (type == "menu") return checkFields(m, {{"item", S::integer, true}});
  if (type == "refused") return checkFields(m, {{"error", S::string}});
  if (type == "welcome")
    return checkFields(m, {{"v", S::integer}, {"version", S::string}, {"valueText", S::boolean},
                           {"rawText", S::boolean}, {"webkit", S::array}});
  // A type not listed above passes with nothing but its type checked.
  return ok();
}

std::string textField(const Message& m, std::string_view key, std::string fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int intField(const Message& m, std::string_view key, int fallback, int low, int high) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return fallback;
  // Compared as unsigned before the cast, so 3000000000 with a high of 100 gives 100 and not a
  // wrapped int.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > std::uint64_t(high) ? high : int(it->get<std::uint64_t>());
  return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), low, high));
}

// Only a real boolean counts; 1 or "true" gives the fallback.
bool boolField(const Message& m, std::string_view key, bool fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Status checkHello(const Message& message) {
  if (!message.is_object() || message.value("type", Message()) != "hello")
    return fail("a primeira mensagem deve ser hello");
  auto v = message.find("v");
  if (v == message.end() || !v->is_number_integer()) return fail("hello sem versão");
  // The version is compared before the other fields, so a peer of another version hears about the
  // version and not about a field whose shape differs.
  if (v->get<std::int64_t>() != kProtocolVersion)
    return fail("versão de protocolo incompatível: " + std::to_string(v->get<std::int64_t>()));
  return checkMessage(message);
}

}  // namespace quorvel::webhost
