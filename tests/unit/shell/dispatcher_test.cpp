/*
 * Checks the command dispatcher from the page's side. It covers which window and page address each
 * command accepts, and shows that a refused call gets that command's own refusal value instead of
 * running its body. Arguments are decoded before both the caller check and the body, names with no
 * table entry or no body are declined, and an async body that throws still replies. The call
 * helper builds a PageCall, dispatches it and blocks on a promise that the reply fills, returning
 * nothing when the call is declined or no reply comes within five seconds.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

namespace quorvel::shell {
namespace {

const std::string kLauncher = "quorvel://localhost/launcher.html";
const std::string kBackend = "http://127.0.0.1:8795/";

struct Settled {
  bool ok;
  nlohmann::json value;
};

// Arguments that decode, for the commands that take some.
nlohmann::json good_args(const std::string& cmd) {
  // Only these three commands decode arguments. For desktop_exit_choice that means a choice object
  // with a string action and a boolean force, as the failing cases below show; every other command
  // gets an empty object.
  if (cmd == "desktop_exit_choice") return {{"choice", {{"action", "cancel"}, {"force", false}}}};
  if (cmd == "launcher_boot_stage") return {{"stage", "hardware"}};
  if (cmd == "settings_open_external_url") return {{"url", "https://example.com/"}};
  return nlohmann::json::object();
}

// Dispatches and waits for the reply (async commands answer from their own thread).
std::optional<Settled> call(Dispatcher& d, const std::string& window, const std::string& url, const std::string& cmd,
                            std::optional<nlohmann::json> args = std::nullopt) {
  // The promise is held by a shared_ptr so the reply lambda stays copyable and can still be set
  // after the five-second wait below has given up.
  auto promise = std::make_shared<std::promise<Settled>>();
  auto future = promise->get_future();
  // The second field is the custom-scheme flag, set exactly when the address starts with
  // "quorvel:", so kLauncher carries true and the http addresses carry false.
  PageCall c{window, {url.starts_with("quorvel:"), url}, cmd, args ? *args : good_args(cmd)};
  // A false result means the dispatcher did not take the call, so no reply will come and the
  // helper returns nothing at once.
  if (!d.dispatch(c, [promise](bool ok, nlohmann::json v) { promise->set_value({ok, std::move(v)}); })) return std::nullopt;
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(Dispatcher, TheCallerCheckGoesByWindowAndExactAddress) {
  SharedState state;
  state.backend_port = 8795;
  EXPECT_TRUE(is_trusted_caller(state, "main", kLauncher, true));
  EXPECT_TRUE(is_trusted_caller(state, "main", kBackend, false));
  // The flag must agree with the address: the backend address with the flag set is refused.
  EXPECT_FALSE(is_trusted_caller(state, "main", kBackend, true));
  EXPECT_FALSE(is_trusted_caller(state, "splash", kLauncher, false));
  EXPECT_FALSE(is_trusted_caller(state, "main", "", false));
  EXPECT_FALSE(is_trusted_caller(state, "main", "http://127.0.0.1:8796/", false));
  state.backend_port = 8796;  // the launcher moved the backend: the old address is refused
  EXPECT_FALSE(is_trusted_caller(state, "main", kBackend, false));
}

TEST(Dispatcher, RefusedCallersGetTheirCommandsRefusal) {
  SharedState state;
  state.backend_port = 8795;
  Dispatcher d(state);
  int ran = 0;
  for (const char* name : {"launcher_config", "launcher_start", "app_apply_update", "desktop_exit_opened",
                           "desktop_exit_choice", "settings_choose_folder", "launcher_boot_stage",
                           "desktop_clipboard_paste"}) {
    d.set(name, [&ran](const PageCall&, const PageReply& reply) {
      ++ran;
      reply(true, "ran");
    });
  }
  struct Case {
    std::string window, url, command;
    bool ok;
    nlohmann::json value;
  };
  // Refusals are shaped per command: some come back with ok true and an empty object, null or an
  // ok-false object, others with ok false and the shared refusal text; a foreign https address is
  // refused like a loopback one on the wrong port.
  const std::vector<Case> cases = {
      {"splash", "quorvel://localhost/splash.html", "launcher_config", true, nlohmann::json::object()},
      {"main", kBackend, "launcher_start", true, {{"ok", false}, {"error", "无效请求"}}},
      {"main", kLauncher, "app_apply_update", false, "无效请求"},
      {"splash", "quorvel://localhost/splash.html", "settings_choose_folder", false, "无效请求"},
      {"main", "http://127.0.0.1:9999/", "desktop_exit_opened", true, nullptr},
      {"main", "http://127.0.0.1:9999/", "desktop_exit_choice", true, {{"ok", false}}},
      {"main", "https://evil.example/", "launcher_boot_stage", true, nullptr},
      {"main", kLauncher, "desktop_clipboard_paste", false, "无效请求"},
      {"main", "http://127.0.0.1:9999/", "desktop_clipboard_paste", false, "无效请求"},
      {"splash", kBackend, "desktop_clipboard_paste", false, "无效请求"},
  };
  for (const Case& c : cases) {
    const auto r = call(d, c.window, c.url, c.command);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->ok, c.ok) << c.command;
    EXPECT_EQ(r->value, c.value) << c.command;
  }
  EXPECT_EQ(ran, 0) << "no refused call ran its command";

  // With window and address matching, the same bodies run: three from the main window's backend
  // page and launcher_config from its launcher page, bringing ran to 4.
  EXPECT_EQ(call(d, "main", kBackend, "desktop_exit_opened")->value, "ran");
  EXPECT_EQ(call(d, "main", kLauncher, "launcher_config")->value, "ran");
  EXPECT_EQ(call(d, "main", kBackend, "desktop_exit_choice")->value, "ran");  // async
  EXPECT_EQ(call(d, "main", kBackend, "desktop_clipboard_paste")->value, "ran");
  EXPECT_EQ(ran, 4);
}

TEST(Dispatcher, ArgumentsThatDoNotDecodeFailBeforeTheCommandRuns) {
  SharedState state;
  state.backend_port = 8795;
  Dispatcher d(state);
  int ran = 0;
  for (const char* name : {"desktop_exit_choice", "launcher_boot_stage", "settings_open_external_url"}) {
    d.set(name, [&ran](const PageCall&, const PageReply& reply) {
      ++ran;
      reply(true, "ran");
    });
  }
  struct Case {
    std::string url, command;
    nlohmann::json args;
  };
  // Each case breaks the argument shape once: choice missing, not an object or null, force missing
  // or not a boolean, action not a string, a numeric stage, a missing url.
  const std::vector<Case> cases = {
      {kBackend, "desktop_exit_choice", nlohmann::json::object()},
      {kBackend, "desktop_exit_choice", {{"choice", "exit"}}},
      {kBackend, "desktop_exit_choice", {{"choice", {{"action", "exit"}}}}},
      {kBackend, "desktop_exit_choice", {{"choice", {{"action", 1}, {"force", false}}}}},
      {kBackend, "desktop_exit_choice", {{"choice", {{"action", "exit"}, {"force", "yes"}}}}},
      {"http://127.0.0.1:9999/", "desktop_exit_choice", {{"choice", nullptr}}},  // before the caller check too
      {kLauncher, "launcher_boot_stage", {{"stage", 3}}},
      {kBackend, "settings_open_external_url", nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    const auto r = call(d, "main", c.url, c.command, c.args);
    ASSERT_TRUE(r) << c.args;
    EXPECT_FALSE(r->ok) << c.args;
    ASSERT_TRUE(r->value.is_string()) << c.args;
    EXPECT_NE(r->value.get<std::string>().find("invalid args"), std::string::npos) << r->value;
    EXPECT_NE(r->value.get<std::string>().find(c.command), std::string::npos) << r->value;
  }
  EXPECT_EQ(ran, 0) << "no command ran on arguments that did not decode";
  // Decoding checks types only, so the "close" action reaches the body even though the exit tests
  // show the real body answers it with ok false.
  EXPECT_EQ(call(d, "main", kBackend, "desktop_exit_choice",
                 nlohmann::json{{"choice", {{"action", "close"}, {"force", true}}}})->value, "ran");
}

TEST(Dispatcher, NamesOutsideTheTableOrWithoutABodyAreLeftToTheLayer) {
  SharedState state;
  Dispatcher d(state);
  // set refuses names outside the table, and dispatch declines them as well as table names that
  // never got a body.
  EXPECT_FALSE(d.set("no_such_command", [](const PageCall&, const PageReply&) {}));
  EXPECT_FALSE(call(d, "main", kLauncher, "no_such_command"));
  EXPECT_FALSE(call(d, "main", kLauncher, "launcher_hardware"));
}

TEST(Dispatcher, AnAsyncCommandThatThrowsStillSettles) {
  SharedState state;
  Dispatcher d(state);
  // The body never calls reply, yet the dispatcher still settles the call with ok false, so the
  // waiting page does not hang.
  d.set("settings_choose_folder", [](const PageCall&, const PageReply&) { throw std::runtime_error("boom"); });
  const auto r = call(d, "main", kLauncher, "settings_choose_folder");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
}

}  // namespace
}  // namespace quorvel::shell
