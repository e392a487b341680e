#pragma once
// The line protocol between a window process and the web host: one JSON
// object per line, each with a string "type". The first message of a client
// is "hello" with the protocol version; anything else that does not parse or
// lacks a type ends that one connection.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorvel::webhost {

inline constexpr int kProtocolVersion = 1;
// Snapshots and page sources travel through it; anything larger is a fault.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// The line to send (compact JSON and "\n").
std::string encodeMessage(const Json& message);

// Collects bytes from a stream and hands out whole messages.
class MessageReader {
 public:
  void feed(std::string_view bytes);
  // The next whole message, none while a line is incomplete, or the error
  // that makes the connection unusable (not JSON, not an object, no type,
  // too long). After an error the reader stays broken.
  Result<std::optional<Json>> next();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool broken_ = false;
};

// Checks a client's first message; the error text says why it is refused.
Status checkHello(const Json& message);

}  // namespace quorvel::webhost
