#pragma once
// The script that gives the front end's top document `window.quorvel`, and
// the statement that delivers a named event to it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel::webhost {

inline constexpr const char* kBridgeHandler = "quorvel";
inline constexpr const char* kHiddenHandler = "quorvelHost";
inline constexpr const char* kFrontEndOrigin = "quorvel://app";

// The secret travels with every message; only this script knows it, and the
// host injects it into the top frame of the program's own scheme alone.
std::string bridgeScript(const std::string& secret, const std::vector<std::string>& bound);
std::string deliverEventScript(const std::string& event, const Json& data);
// Lets a hidden capture page post text as it would in the Windows view.
std::string hiddenViewShim();

// A page's message to the bridge, read: a call of a bound operation (name,
// args array), an event (name, data array) or a window call (name, args object).
struct BridgeMessage {
  enum class Kind { call, emit, runtime } kind = Kind::call;
  std::string name;
  OrderedJson args;
};

inline constexpr const char* kBridgeDenied = "acesso negado";

// Any page may post anything; only an object carrying the window's secret as
// a string and fields of the right kinds passes. The error is the page's answer.
Result<BridgeMessage> readBridgeMessage(const OrderedJson& message, std::string_view secret);

// A fresh random secret (hex of 32 bytes from the system's random source);
// an error when that source fails, and then no page may be given a bridge.
Result<std::string> newBridgeSecret();

}  // namespace quorvel::webhost
