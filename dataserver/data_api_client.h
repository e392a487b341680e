#pragma once
// The program's side of an app's data API: the address where it answers (the
// app's own PHP server made to run first, or a remote data server for older
// settings in mode "client"), one POST of a named action with the app's
// access password, and the reading of its answer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "dataserver/php_server.h"
#include "dataserver/settings.h"

namespace quorvel {

inline constexpr std::string_view kDataServerModeClient = "client";
inline constexpr std::string_view kAccessPasswordHeader = "X-Quorvel-Access-Password";

// The payload with member "password" set to the trimmed password when both
// are there and the payload is an object; without a payload an object that
// holds only the password (an empty object without one).
Json dataServerPayloadWithPassword(const std::optional<Json>& payload, std::string_view password);
// The payload's own "password" text, trimmed; empty otherwise.
std::string dataServerRequestPassword(const Json& payload);

// Where the app's data API answers; the app's own server is started first
// (it may move to another port, which the address then follows).
Result<std::string> dataServerAPIBaseURL(PHPServerSlot& slot, std::string_view appID, const DataServerConfig& stored);

struct DataAPIAnswer {
  int status = 0;
  std::string body;
};
// One attempt, 10 s for the whole exchange; a transport error comes back as it is.
Result<DataAPIAnswer> performDataServerAPIRequest(PHPServerSlot& slot, std::string_view appID, std::string_view action,
                                                  const std::optional<Json>& payload, std::string_view password,
                                                  const DataServerConfig& stored);

// Reads the members the caller needs from a decoded answer; a failure is a
// malformed answer.
using DataAPIAnswerReader = std::function<Status(const Json& answer)>;
// The action with the app's own access password; the API's own "error" text,
// or a failed status, is the error.
Status callDataServerAPI(PHPServerSlot& slot, std::string_view appID, std::string_view action, const Json& payload,
                         const DataAPIAnswerReader& read, const DataServerConfig& stored);

}  // namespace quorvel
