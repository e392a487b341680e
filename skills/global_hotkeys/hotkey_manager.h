#pragma once
// The system-wide hotkeys of a process. One thread of the manager's own makes
// every grab and release and watches for presses; request tasks only send it
// commands and wait for the answer.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "platform/global_hotkey_grabber.h"

namespace quorvel {

inline constexpr std::string_view kHotkeyRegistered = "Tecla de atalho registrada.";
inline constexpr std::string_view kHotkeyRemoved = "Tecla de atalho removida.";
inline constexpr std::string_view kHotkeysListed = "Teclas de atalho listadas.";
inline constexpr std::string_view kHotkeysCleared = "Teclas de atalho removidas.";
inline constexpr std::string_view kHotkeyGrabFailed = "não foi possível registrar a tecla de atalho";
inline constexpr std::string_view kHotkeyReleaseFailed = "não foi possível remover a tecla de atalho";
inline constexpr std::string_view kHotkeyManagerStopped = "o gerenciador de teclas de atalho foi encerrado";

struct HotkeyRegistration {
  std::string id;           // the app's own id
  std::string accelerator;  // as the app wrote it; canonical once registered
  std::string functionName;
  std::string windowAction;  // "restore", "minimize" or "none"
  std::optional<OrderedJson> payload;  // an object, or absent
};

struct HotkeyReply {
  std::string message;
  OrderedJson result;
};

// A registration as the app sees it (add, list and a press's event):
// id, accelerator, function_name, target (the function name again),
// window_action, payload (null when none).
OrderedJson hotkeyRecord(const HotkeyRegistration& registration);

// Runs on a task of its own for every press, with the canonical accelerator.
using HotkeyFireHandler = std::function<void(const HotkeyRegistration&)>;

class HotkeyManager {
 public:
  HotkeyManager(GlobalHotkeyGrabberFactory grabber, HotkeyFireHandler fire);
  ~HotkeyManager();  // stop()
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // The first of these starts the thread; each waits for the thread's answer.
  Result<HotkeyReply> registerHotkey(HotkeyRegistration registration);
  Result<HotkeyReply> unregisterHotkey(std::string id);
  Result<HotkeyReply> list();
  Result<HotkeyReply> clear();

  // Ends the thread and the fire tasks it started; commands still waiting,
  // and any sent later, answer kHotkeyManagerStopped.
  void stop();

 private:
  enum class Action { Add, Remove, List, Clear };
  struct Command {
    Action action;
    HotkeyRegistration registration;  // Add
    std::string id;                    // Remove
    std::promise<Result<OrderedJson>> reply;
  };
  class Thread;

  Result<HotkeyReply> send(Action action, HotkeyRegistration registration, std::string id,
                           std::string_view message);
  void run(std::stop_token stop);

  GlobalHotkeyGrabberFactory makeGrabber_;
  HotkeyFireHandler fire_;
  std::mutex mu_;  // started_, closed_, commands_
  std::condition_variable_any wake_;
  bool started_ = false;
  bool closed_ = false;
  std::deque<Command> commands_;
  std::jthread thread_;
};

}  // namespace quorvel
