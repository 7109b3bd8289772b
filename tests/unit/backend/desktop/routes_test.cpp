// Identity, capabilities and device status, through the real program in backend mode.
#include "backend/desktop/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/backend_harness.h"
#include "common/desktop_proof.h"
#include "common/site_fingerprint.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using test::BackendProcess;
using test::http;
using test::SiteFixture;
using test::write_file;

// The backend is launched as a real process, and both endpoints are read over HTTP on the port it
// reports.
TEST(BackendIdentity, DesktopInfoAndCapabilities) {
  SiteFixture site;
  // The config folder is passed with spaces on both sides. The expected config_dir below is the
  // canonical path without them, so the backend must trim the value before resolving it.
  BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", "  " + site.config().string() + "  "}});
  const auto info = http(backend.port(), "GET", "/api/desktop-info").json();
  EXPECT_EQ(info["app"], "quorvel");
  // The build field must match the fingerprint computed here from the same site folder, with true
  // as the second argument.
  EXPECT_EQ(info["build"], site_fingerprint(site.site(), true).value());
  EXPECT_EQ(info["config_dir"], fs::canonical(site.config()).string());
  EXPECT_EQ(info["active_downloads"], 0);

  const auto caps = http(backend.port(), "GET", "/api/tool-capabilities").json();
  // The reply has exactly 16 keys, so adding or removing a capability means changing this count.
  EXPECT_EQ(caps.size(), 16u);
  EXPECT_EQ(caps["runtime_control_version"], 1);
  EXPECT_EQ(caps["photography_style_version"], 7);
  EXPECT_EQ(caps["head_swap_version"], 2);
  EXPECT_EQ(caps["history_trash_version"], 1);
}

// A stand-in nvidia-smi on PATH that records its arguments and prints `output` or fails.
fs::path stub_tool(const fs::path& folder, const std::string& script_body) {
  const fs::path bin = folder / "bin";
  // The script appends its arguments as one line to calls.txt beside the bin folder, then runs
  // script_body. This lets a test check how often the backend ran it and with what arguments.
  write_file(bin / "nvidia-smi", "#!/bin/sh\necho \"$@\" >> \"" + (folder / "calls.txt").string() + "\"\n" + script_body);
  // owner_all includes the execute bit, which the shell needs to run the script by its name from
  // PATH.
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  return bin;
}

TEST(BackendIdentity, SystemStatusWithTheCardTool) {
  SiteFixture site;
  const fs::path bin = stub_tool(site.root(), "echo 'NVIDIA GeForce RTX 4090, Laptop GPU, 6144, 24564'\n");
  // bin comes first on PATH, so this script is found before any other program of that name.
  BackendProcess backend(site.site(), {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  const auto status = http(backend.port(), "GET", "/api/system-status").json();
  EXPECT_TRUE(status["cpu_percent"].is_number());
  EXPECT_GT(status["memory_total"].get<double>(), 0);
  EXPECT_GT(status["memory_percent"].get<double>(), 0);
  EXPECT_LE(status["memory_used"].get<double>(), status["memory_total"].get<double>());
  // The name keeps its inner comma, so only the last two fields are read as numbers. percent is
  // 6144 × 100 / 24564 ≈ 25.01, reported as 25.
  EXPECT_EQ(status["gpu"], (nlohmann::json{{"name", "NVIDIA GeForce RTX 4090, Laptop GPU"},
                                           {"used_mb", 6144},
                                           {"total_mb", 24564},
                                           {"percent", 25}}));
  // Polls within a second share one run of the tool.
  EXPECT_EQ(http(backend.port(), "GET", "/api/system-status").json()["gpu"]["used_mb"], 6144);
  // After two polls the file holds a single line. So the second poll reused the first run's
  // result, and the line fixes the exact query arguments.
  EXPECT_EQ(test::read_file(site.root() / "calls.txt"),
            "--query-gpu=name,memory.used,memory.total --format=csv,noheader,nounits\n");
}

TEST(BackendIdentity, SystemStatusWhenTheToolFails) {
  SiteFixture site;
  const fs::path bin = stub_tool(site.root(), "echo 'NVIDIA-SMI has failed'\nexit 9\n");
  BackendProcess backend(site.site(), {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  const auto reply = http(backend.port(), "GET", "/api/system-status");
  // A tool that prints an error and exits with 9 does not fail the request: the reply is still
  // 200, with gpu set to null.
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.json()["gpu"].is_null());
}

TEST(BackendIdentity, TheIdentityProvesTheShellsSecretForANonce) {
  SiteFixture fixture;
  const std::string token(64, 'c');
  BackendProcess backend(fixture.site(), {{"QUORVEL_CONFIG_DIR", fixture.config().string()},
                                          {"QUORVEL_DESKTOP_TOKEN", token}});
  const auto info = http(backend.port(), "GET", "/api/desktop-info?nonce=abc123").json();
  EXPECT_EQ(info["app"], "quorvel");
  // A proof appears only with a nonce. It equals desktop_proof of the token and that nonce, and is
  // left out both without a nonce and for a 200-character one.
  EXPECT_EQ(info["proof"], desktop_proof(token, "abc123"));
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info").json().contains("proof"));
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info?nonce=" + std::string(200, 'a')).json().contains("proof"));
}

TEST(BackendIdentity, ABackendWithoutASecretProvesNothing) {
  SiteFixture fixture;
  BackendProcess backend(fixture.site(), {{"QUORVEL_CONFIG_DIR", fixture.config().string()}});
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info?nonce=abc").json().contains("proof"));
}

TEST(BackendIdentity, TheSecretLeavesTheEnvironmentSoNoChildInheritsIt) {
  ::setenv("QUORVEL_DESKTOP_TOKEN", "secret", 1);
  // This runs in the test process itself: taking the token must also unset the variable.
  take_desktop_token();
  EXPECT_EQ(std::getenv("QUORVEL_DESKTOP_TOKEN"), nullptr);
}

}  // namespace
}  // namespace quorvel::backend
