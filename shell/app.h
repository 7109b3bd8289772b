// The desktop shell's normal start: the single-instance check, the state, the
// window layer, setup in its fixed order, and stopping the backend when the event
// loop ends.
#pragma once

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "shell/config/context.h"
#include "shell/dispatcher.h"
#include "shell/exit_flow.h"
#include "shell/state.h"
#include "shell/window_layer.h"

namespace quorvel::shell {

class ShellApp;

// The setup steps that other parts of the shell supply: the device probe and the two windows.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // Starts the device check; its handle goes to the state's hardware_probe.
  virtual std::optional<ThreadHandle> start_device_probe(ShellApp& app);
  // Creates the splash window; an error text makes setup fail.
  virtual std::optional<std::string> create_splash_window(ShellApp& app);
  // Creates the main window; an error text makes setup fail.
  virtual std::optional<std::string> create_main_window(ShellApp& app);
};

// The window properties of the two shell windows.
WindowSpec splash_window_spec(const SharedState& state);
WindowSpec main_window_spec(const SharedState& state);

// One running shell: its state, its window layer and the start-up it runs.
class ShellApp {
 public:
  ShellApp(std::shared_ptr<SharedState> state, WindowLayer& windows, config::ShellContext context,
           std::unique_ptr<StartupSteps> steps);
  // Stops the app's own threads' waits and joins them.
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  SharedState& state() { return *state_; }
  std::shared_ptr<SharedState> shared_state() { return state_; }
  WindowLayer& windows() { return windows_; }
  const config::ShellContext& context() const { return context_; }

  // Runs the event loop with setup and the exit callback; returns the exit code.
  int run();
  // Setup in its fixed order; false when a window could not be made.
  bool setup();
  // The application's exit event: marks the quit and stops the backend child.
  void on_exit();
  // What a second start asks of the running shell: bring its current window forward.
  void focus_running_instance();
  // Appends a line to the desktop log.
  void log(std::string_view text);
  // Ends the event loop right after setup (benchmarks and tests).
  void set_exit_after_setup(bool on) { exit_after_setup_ = on; }

  // The shell's own commands, routed by name after the permission tables.
  Dispatcher& dispatcher() { return dispatcher_; }
  // When the splash was made: the hand-over keeps it up for a minimum time from here.
  void set_handover_start(std::chrono::steady_clock::time_point t);
  std::chrono::steady_clock::time_point handover_start() const;
  // How the engine is closed before an exit.
  const EngineShutdown& engine_shutdown() const { return engine_shutdown_; }
  void set_engine_shutdown(EngineShutdown shutdown) { engine_shutdown_ = std::move(shutdown); }
  // Runs `body` on a thread of the app's own, joined when the app goes away; every failure is caught.
  void spawn(std::function<void()> body);
  // Sleeps for `d`; false (early) when the app is going away.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }
  // How the watchdogs end the process (tests record it instead).
  std::function<void()> end_process() const;
  void set_end_process(std::function<void()> end);
  // The one time limit of an exit, however it began (tests shorten it).
  std::chrono::milliseconds exit_budget() const { return exit_budget_.load(); }
  void set_exit_budget(std::chrono::milliseconds budget) { exit_budget_ = budget; }
  // True for the first caller only: an exit's limit is armed once.
  bool claim_exit_budget() { return !exit_budget_armed_.exchange(true); }

 private:
  bool exit_after_setup_ = false;
  Dispatcher dispatcher_;
  EngineShutdown engine_shutdown_ = [](ShellApp&, bool) -> std::optional<ShellError> { return std::nullopt; };
  mutable std::mutex threads_mutex_;
  std::condition_variable stop_wake_;
  std::atomic<bool> stopping_{false};
  // The app's threads; each sets its flag when its body is done, so spawn() can join it early.
  struct Tracked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Tracked> threads_;
  std::function<void()> end_process_ = [] { std::_Exit(0); };
  std::atomic<std::chrono::milliseconds> exit_budget_{kQuitBudget};
  std::atomic<bool> exit_budget_armed_{false};
  std::chrono::steady_clock::time_point handover_start_ = std::chrono::steady_clock::now();
  std::shared_ptr<SharedState> state_;
  WindowLayer& windows_;
  config::ShellContext context_;
  std::unique_ptr<StartupSteps> steps_;
};

// The per-user single-instance name for the desktop data folder this program would use.
// It stays the same whether or not that folder exists yet.
std::string single_instance_key(const std::filesystem::path& exe_path, const platform::EnvLookup& env);

// How the program builds its shell; empty parts take the defaults (the headless window layer).
struct ShellOptions {
  std::function<std::unique_ptr<WindowLayer>()> make_window_layer;
  std::function<std::unique_ptr<StartupSteps>()> make_steps;
};

// The normal start. `cleanup_args` (the arguments after "--cleanup-update-temp") add the
// update clean-up beside it. Returns the process exit code.
int run_normal_start(const std::vector<std::string>& args, std::optional<std::vector<std::string>> cleanup_args,
                     const ShellOptions& options);

}  // namespace quorvel::shell
