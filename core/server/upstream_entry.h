#pragma once
// An app entry whose apps run their own loopback HTTP server: each request is
// relayed to the app's server, which the entry starts when none answers.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/server/app_entry.h"
#include "core/server/app_serving.h"

namespace quorvel {

// What the entry answers when it cannot serve; the ones with a cause get it
// after the text.
struct UpstreamEntryTexts {
  std::string unavailable;    // 502: nothing to start the app's server
  std::string startFailed;    // 502, with the cause
  std::string prepareFailed;  // 500, with the cause
  UpstreamFailureTexts relay;
};

struct UpstreamEntryDeps {
  std::string file;
  UpstreamEntryTexts texts;
  // The app server's base address ("http://127.0.0.1:port"), starting it when none answers.
  std::function<Result<std::string>(std::string_view appID)> baseURL;
  // Readies the entry file right before each request; unset: nothing to do.
  std::function<Status(const std::filesystem::path& file)> prepare;
  // The app's files the local server answers itself (`AppEntry::plainFile`):
  // they start nothing and are neither readied nor relayed.
  std::function<bool(std::string_view rest)> plainFile = nullptr;
};

AppEntry upstreamAppEntry(UpstreamEntryDeps deps);

}  // namespace quorvel
