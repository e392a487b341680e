#pragma once
// The line protocol between a window process and the web host: one JSON
// object per line, each with a string "type". The first message of a client
// is "hello" with the protocol version; anything else that does not parse or
// lacks a type ends that one connection. Messages keep the order of their
// keys, so a record built in order reaches the page in that order.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorvel::webhost {

using Message = OrderedJson;

inline constexpr int kProtocolVersion = 1;
// Snapshots and page sources travel through it; anything larger is a fault.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// The line to send (compact JSON and "\n").
std::string encodeMessage(const Message& message);
// The line of a message whose text field `key` follows it as raw bytes: a long
// text (a catalogue's JSON) crosses without being escaped, read and copied as
// a JSON string. The reader hands the message out with the field in place.
std::string encodeMessageHead(Message message, std::string_view key, std::size_t textBytes);

// Collects bytes from a stream and hands out whole messages.
class MessageReader {
 public:
  void feed(std::string_view bytes);
  // The next whole message, none while a line (or the text after it) is
  // incomplete, or the error that makes the connection unusable (not JSON, not
  // an object, no type, too long). After an error the reader stays broken.
  Result<std::optional<Message>> next();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool broken_ = false;
  // A message whose text is still arriving, and the text's length.
  std::optional<Message> waiting_;
  std::size_t textBytes_ = 0;
};

// The kind of value a field must hold when it is present.
enum class Shape { string, integer, number, boolean, array, object, any };

struct Field {
  std::string_view name;
  Shape shape;
  bool required = false;
};

// Whether an object holds its fields in the right kinds; the error names the
// first field that does not. Integers must fit in 53 bits, as in a page.
Status checkFields(const Message& object, std::span<const Field> fields);
Status checkFields(const Message& object, std::initializer_list<Field> fields);
// The fields every message of its type needs before anyone reads it (both
// directions); types nobody knows pass, to be dropped by their reader.
Status checkMessage(const Message& message);

// A field's value when it holds that kind, else the fallback (for fields
// already checked, or optional ones read leniently).
std::string textField(const Message& m, std::string_view key, std::string fallback = {});
// Integers are clamped into [low, high].
int intField(const Message& m, std::string_view key, int fallback, int low = -1000000, int high = 1000000);
bool boolField(const Message& m, std::string_view key, bool fallback);

// A failure as a message carries it: its text as "error" and, when it has
// one, its kind as "errorKind", so the other side can still branch on it.
void putError(Message& message, const Error& error);
// The failure a message carries; `fallback` is its text when it has none.
Error errorOf(const Message& message, std::string_view fallback);

// Checks a client's first message; the error text says why it is refused.
Status checkHello(const Message& message);

}  // namespace quorvel::webhost
