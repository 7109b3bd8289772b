/*
 * Checks, through a backend process started with or without QUORVEL_DESKTOP_TOKEN, that
 * /api/desktop-info adds a proof only when a token is set and the request carries a nonce of
 * accepted length. It also checks that take_desktop_token removes the variable from this process's
 * environment, so later child processes cannot read it.
 */
#include "backend/desktop_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/backend_harness.h"
#include "common/desktop_proof.h"

namespace quorvel::test {
namespace {

TEST(DesktopRoutes, TheIdentityProvesTheShellsSecretForANonce) {
  SiteFixture fixture;
  const std::string token(64, 'c');
  BackendProcess backend(fixture.site(), {{"QUORVEL_CONFIG_DIR", fixture.config().string()},
                                          {"QUORVEL_DESKTOP_TOKEN", token}});
  const auto info = http(backend.port(), "GET", "/api/desktop-info?nonce=abc123").json();
  EXPECT_EQ(info["app"], "quorvel");
  // The proof must equal desktop_proof(token, nonce) computed here, so backend and shell must
  // agree on that function.
  EXPECT_EQ(info["proof"], desktop_proof(token, "abc123"));
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info").json().contains("proof"));
  // A 200-character nonce yields no proof, so the backend refuses nonces at or below that length.
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info?nonce=" + std::string(200, 'a')).json().contains("proof"));
}

TEST(DesktopRoutes, ABackendWithoutASecretProvesNothing) {
  SiteFixture fixture;
  BackendProcess backend(fixture.site(), {{"QUORVEL_CONFIG_DIR", fixture.config().string()}});
  EXPECT_FALSE(http(backend.port(), "GET", "/api/desktop-info?nonce=abc").json().contains("proof"));
}

TEST(DesktopRoutes, TheSecretLeavesTheEnvironmentSoNoChildInheritsIt) {
  ::setenv("QUORVEL_DESKTOP_TOKEN", "secret", 1);
  backend::take_desktop_token();
  EXPECT_EQ(std::getenv("QUORVEL_DESKTOP_TOKEN"), nullptr);
}

}  // namespace
}  // namespace quorvel::test
