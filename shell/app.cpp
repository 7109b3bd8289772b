#include "shell/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/embedded_site.h"
#include "common/file_text.h"
#include "common/paths.h"
#include "common/site_fingerprint.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "platform/stderr_route.h"
#include "shell/backend_child.h"
#include "shell/boot_stage.h"
#include "shell/launcher/launcher_wiring.h"
#include "shell/config/packed_assets.h"
#include "shell/test_control.h"
#include "shell/desktop_log.h"
#include "shell/launcher/device_check.h"
#include "shell/digest.h"
#include "shell/folders.h"
#include "shell/headless_window.h"
#include "shell/self_update.h"
#include "shell/site_install.h"
#include "shell/update_modes.h"
#include "shell/utility_commands.h"
#include "shell/web_view_guard.h"
#include "shell/windows.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kExitStopWait = 1800ms;  // the backend child's grace when the event loop ends

// Where the program's own messages for the person at the terminal go (standard error
// itself feeds the desktop log once the normal start has moved it).
std::atomic<std::FILE*> g_terminal{nullptr};

void set_terminal_stream(std::FILE* stream) { g_terminal = stream; }

std::FILE* terminal_stream() {
  std::FILE* stream = g_terminal.load();
  return stream ? stream : stderr;
}

// The folder text the single-instance name is made from. The first start creates the data
// folder after it has taken the name, so the text must not change when the folder appears:
// the part that exists is resolved (links, "..") and the missing rest kept as written, without
// a trailing separator.
std::string instance_scope(const fs::path& folder) {
  const fs::path p = resolve_path(folder);
  return platform::kPathsFoldCase ? lower_ascii(p.string()) : p.string();
}

}  // namespace

// One per user and desktop data folder, so that runs with their own data folders (tests) do
// not meet while two starts of one portable package always do. The folder is worked out
// without creating or moving anything.
std::string single_instance_key(const fs::path& exe_path, const platform::EnvLookup& env) {
  fs::path exe = exe_path;
  if (exe.empty()) exe = fs::path(std::string(kFallbackExeName));
  const std::string scope = instance_scope(candidate_desktop_data_dirs(exe, env).front());
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a: stable across builds, so old and new versions meet
  for (unsigned char c : scope) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(config::kProduct.identifier) + "." + hex;
}

std::optional<ThreadHandle> StartupSteps::start_device_probe(ShellApp& app) {
  return start_hardware_prefetch(app.state());
}

WindowSpec splash_window_spec(const SharedState& state) {
  WindowSpec spec;
  spec.label = "splash";
  spec.url = std::string(config::kPackagedOrigin) + "splash.html?version=" + state.bundle_version_or_default();
  spec.title = "正在打开羽澄 Quorvel";
  spec.width = 900;
  spec.height = 624;
  spec.decorations = false;
  spec.shadow = false;
  spec.resizable = false;
  spec.maximizable = false;
  spec.transparent = true;
  spec.background = {0, 0, 0, 0};
  spec.data_dir = webview_data_dir(state.desktop_data_dir);
  return spec;
}

WindowSpec main_window_spec(const SharedState& state) {
  WindowSpec spec;
  spec.label = "main";
  spec.url = std::string(config::kPackagedOrigin) + "launcher.html";
  spec.title = std::string(config::kProduct.description);
  spec.width = 1440;
  spec.height = 920;
  spec.min_width = 850;
  spec.min_height = 620;
  spec.background = {0x09, 0x09, 0x0B, 0xFF};
  spec.data_dir = webview_data_dir(state.desktop_data_dir);
  return spec;
}

std::optional<std::string> StartupSteps::create_splash_window(ShellApp& app) {
  return shell::create_splash_window(app);
}

std::optional<std::string> StartupSteps::create_main_window(ShellApp& app) { return shell::create_main_window(app); }

ShellApp::ShellApp(std::shared_ptr<SharedState> state, WindowLayer& windows, config::ShellContext context,
                   std::unique_ptr<StartupSteps> steps)
    : dispatcher_(*state),
      state_(std::move(state)),
      windows_(windows),
      context_(std::move(context)),
      steps_(steps ? std::move(steps) : std::make_unique<StartupSteps>()) {
  register_boot_commands(*this, dispatcher_);
  register_exit_commands(*this, dispatcher_);
  register_utility_commands(*this, dispatcher_);
  register_launcher_commands(*this, dispatcher_);
}

ShellApp::~ShellApp() {
  {
    // Under the ready signal's lock, so the hand-over's wait cannot miss the wake-up.
    std::lock_guard boot(state_->boot_signal.mutex);
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
  }
  state_->boot_signal.cv.notify_all();
  stop_wake_.notify_all();
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(threads_mutex_);
      if (threads_.empty()) break;
      t = std::move(threads_.back().thread);
      threads_.pop_back();
    }
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // A start that failed before the event loop never ran on_exit: its device check must not
  // outlive the state it reads.
  if (auto probe = state_->hardware_probe.take()) probe->join();
}

void ShellApp::set_handover_start(std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(threads_mutex_);
  handover_start_ = t;
}

std::chrono::steady_clock::time_point ShellApp::handover_start() const {
  std::lock_guard lock(threads_mutex_);
  return handover_start_;
}

std::function<void()> ShellApp::end_process() const {
  std::lock_guard lock(threads_mutex_);
  return end_process_;
}

void ShellApp::set_end_process(std::function<void()> end) {
  std::lock_guard lock(threads_mutex_);
  end_process_ = std::move(end);
}

void ShellApp::spawn(std::function<void()> body) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  // Threads that ended are joined here, so a long session does not keep their stacks.
  std::erase_if(threads_, [](Tracked& t) {
    if (!t.done->load() || t.thread.get_id() == std::this_thread::get_id()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    try {
      body();
    } catch (...) {
      // A background step's failure must not end the program.
    }
    done->store(true);
  });
  threads_.push_back({std::move(thread), std::move(done)});
}

bool ShellApp::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(threads_mutex_);
  return !stop_wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void ShellApp::log(std::string_view text) { append_desktop_log(*state_, text); }

int ShellApp::run() {
  return windows_.run([this] { return setup(); }, [this] { on_exit(); });
}

bool ShellApp::setup() {
  SharedState& st = *state_;
  platform::create_private_dirs(st.update_dir);

  const fs::path website = install_site(st, embedded_site_archive());
  remove_earlier_site_layouts(st);
  // The update check below compares against the site's version, so it is stored first.
  st.bundle_version = read_site_version(website);
  clean_update_leftovers(st);
  st.site_build = site_fingerprint(website, false).value_or("");
  st.website_dir = website;

  rotate_desktop_log(st, kLogStartLimit);
  log("Desktop starting (" + windows_.framework_text() + ")");

  if (auto probe = steps_->start_device_probe(*this)) st.hardware_probe.set(std::move(*probe));
  prepare_webview_data_dir(st.desktop_data_dir);

  if (auto error = steps_->create_splash_window(*this)) {
    std::fprintf(terminal_stream(), "%s\n", error->c_str());
    return false;
  }
  if (auto error = steps_->create_main_window(*this)) {
    std::fprintf(terminal_stream(), "%s\n", error->c_str());
    return false;
  }
  if (exit_after_setup_) windows_.exit(0);
  return true;
}

void ShellApp::on_exit() {
  state_->quitting = true;
  stop_backend_child(*state_, kExitStopWait);
  // A device check nobody asked for must not still run while the process tears down
  // (it runs its tool under a time limit, so this wait is bounded).
  if (auto probe = state_->hardware_probe.take()) probe->join();
}

void ShellApp::focus_running_instance() {
  if (state_->main_window_shown) {
    windows_.unminimize("main");
    windows_.show("main");
    windows_.focus("main");
  } else {
    windows_.unminimize("splash");
    windows_.focus("splash");
  }
}

int run_normal_start(const std::vector<std::string>& args, std::optional<std::vector<std::string>> cleanup_args,
                     const ShellOptions& options) {
  const platform::EnvLookup env = platform::process_env();
  const std::string exit_after = env(kEnvExitAfterSetup).value_or("");
  // The benchmark's floor: a start that only hashes the site archive.
  if (exit_after == "archive-hash") {
    std::printf("%s\n", sha256_hex(embedded_site_archive()).c_str());
    return 0;
  }

  // SIGTERM and SIGINT go to one thread that runs the exit; blocked before any thread exists.
  block_quit_signals();

  // Before anything is created or moved: a second start hands over and ends.
  const fs::path exe = platform::current_executable();
  platform::SingleInstance instance = platform::SingleInstance::acquire(single_instance_key(exe, env), args);
  if (instance.outcome() == platform::SingleInstance::Outcome::Forwarded) return 0;

  // Before any thread or web view: the mark their helper processes inherit, and the guard
  // that ends them should this process be killed outright.
  start_web_view_guard(exe, mark_web_view_run());

  // Detached when not joined, so no way out of this function ends the process.
  ThreadHandle cleanup;
  if (cleanup_args) {
    cleanup = ThreadHandle(std::thread([a = std::move(*cleanup_args)] {
      try {
        run_update_cleanup(a);
      } catch (...) {
        // A clean-up that fails leaves files for the next start's own clean-up.
      }
    }));
  }

  std::unique_ptr<WindowLayer> windows =
      options.make_window_layer ? options.make_window_layer() : std::make_unique<HeadlessWindowLayer>();
  windows->set_app_id(config::kProduct.identifier);
  std::shared_ptr<SharedState> state = resolve_shared_state();

  // What the toolkit, its media stack and the web views' own processes print on standard
  // error (missing optional helpers and plug-ins, and more at every page that plays sound)
  // belongs in the desktop log, not in the terminal that started the program.
  std::FILE* terminal = platform::route_standard_error([state](std::string_view line) {
    append_desktop_log(*state, "[web view] " + std::string(line));
  });
  if (!terminal) terminal = stderr;
  set_terminal_stream(terminal);

  auto context = config::build_shell_context_on_large_stack();
  if (!context) {
    std::fprintf(terminal, "%s\n", context.error.c_str());
    return 1;
  }
  if (auto error = windows->init()) {
    std::fprintf(terminal, "羽澄 Quorvel 无法启动：%s\n", error->c_str());
    return 1;
  }
  auto permissions = context->permissions;
  windows->set_resources(PageResources{
      .assets = context->assets,
      .page_api_script = config::injected_script("page_api.js") + "\n" + config::injected_script("drag_region.js"),
      .script_digests = config::injected_script_digests(),
      .icon_png = context->default_icon,
  });
  ShellApp app(state, *windows, std::move(*context.value), options.make_steps ? options.make_steps() : nullptr);
  app.set_exit_after_setup(exit_after == "1");
  windows->bind(permissions, [&app](const PageCall& call, PageReply reply) {
    return app.dispatcher().dispatch(call, reply);
  });
  set_quit_signal_target(&app);
  start_quit_signal_thread();
  std::unique_ptr<TestControl> control;
  if (auto socket = env("QUORVEL_TEST_CONTROL"); socket && !socket->empty()) control = start_test_control(app, *socket);
  instance.listen([&app, &windows](std::vector<std::string>) {
    windows->post([&app] { app.focus_running_instance(); });
  });

  const int code = app.run();
  // Whatever ended the loop, the teardown below (joining the app's threads) is an exit too,
  // and one that ends at the limit still says how the run went.
  if (code != 0) app.set_end_process([code] { std::_Exit(code); });
  arm_exit_budget(app);
  end_web_view_processes();
  set_quit_signal_target(nullptr);
  control.reset();
  {
    // The listener refers to the app: stop it before the app goes away.
    platform::SingleInstance released = std::move(instance);
  }
  // A run that ends right after setup still lets the clean-up finish; a normal run has
  // long outlived it, and a quit must not wait for it.
  if (exit_after == "1") cleanup.join();
  return code;
}

}  // namespace quorvel::shell
