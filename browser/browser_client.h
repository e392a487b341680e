#pragma once
// The client every other process of the program drives the browser window
// with: it finds the live browser process through the launch-state file (or
// starts one), then sends each command as one request of the control
// protocol. It keeps no connection and no record: each command reads the file
// again, so commands of several tasks go out side by side.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/control_protocol.h"

namespace quorvel {

class ProcessLauncher;

inline constexpr std::string_view kBrowserClientNoApp = "app indisponivel para o Navegador Interno";
inline constexpr std::string_view kBrowserStartTimedOut = "tempo esgotado aguardando a abertura do Navegador Interno";
inline constexpr std::string_view kBrowserInvalidReply = "resposta invalida do Navegador Interno";
inline constexpr std::string_view kBrowserNavigateNeedsURL = "url obrigatoria para navegar no Navegador Interno";
inline constexpr std::string_view kBrowserEndedDuringCommand = "o Navegador Interno foi encerrado durante o comando";

struct BrowserClientDeps {
  // Starts a browser process that opens the address once ready (none when
  // blank); unset where no program stands behind the client.
  std::function<Status(std::string_view url)> launch;
  // How long a started process may take to answer, the probe's limit and the
  // pause between looks at the launch-state file.
  std::chrono::milliseconds startWait{15000};
  std::chrono::milliseconds probeLimit{1500};
  std::chrono::milliseconds pollInterval{180};
  // Whether the browser process `pid` has ended or ends within the time: a
  // command whose connection broke then failed because the window went.
  // Unset: the system's.
  std::function<bool(std::int64_t pid, std::chrono::milliseconds within)> processEnds{};
};

class InternalBrowserClient {
 public:
  explicit InternalBrowserClient(BrowserClientDeps deps);

  Result<InternalBrowserStatus> open(const InternalBrowserWindowOptions& window, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds settle) const;
  // A blank address is refused before anything else happens.
  Result<InternalBrowserStatus> navigate(const InternalBrowserWindowOptions& window, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds settle) const;
  Result<InternalBrowserStatus> reload(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) const;
  Result<InternalBrowserStatus> goBack(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) const;
  Result<InternalBrowserStatus> goForward(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) const;
  Result<InternalBrowserScriptResult> execute(std::string_view script, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds settle) const;
  Result<InternalBrowserCaptureResult> capture(std::chrono::milliseconds timeout,
                                               std::chrono::milliseconds settle) const;
  Result<InternalBrowserCalibrationResult> exportCalibration(std::chrono::milliseconds timeout,
                                                             std::chrono::milliseconds settle) const;
  Status close() const;
  Result<InternalBrowserStatus> status() const;

  // One command: finds the browser process (starting one with `freshURL`),
  // posts the command and waits for the reply for the time limit plus 5 s.
  Result<InternalBrowserRemoteResponse> sendRemoteCommand(std::string_view freshURL, std::chrono::milliseconds timeLimit,
                                                          const InternalBrowserRemoteRequest& command) const;
  // The live browser process's record, starting one when none answers. Starts
  // are serialised across the program's processes by a lock file beside the
  // launch-state file, so commands that find none together start one.
  Result<InternalBrowserLaunchState> ensureRemoteSession(std::string_view freshURL,
                                                         std::chrono::milliseconds waitLimit) const;

 private:
  BrowserClientDeps deps_;
};

// Whether the record's process answers a "status" command with 200 within the
// limit; a control address off the loopback interface never does.
bool probeInternalBrowserLaunchState(const std::optional<InternalBrowserLaunchState>& record,
                                     std::chrono::milliseconds limit);

// Starts `executable --open-internal-browser [base64url(url)]` in the
// executable's folder, detached; the address goes only when not blank.
Status launchInternalBrowserWindow(ProcessLauncher& launcher,
                                   const std::function<Result<std::filesystem::path>()>& executable,
                                   std::string_view url);

}  // namespace quorvel
