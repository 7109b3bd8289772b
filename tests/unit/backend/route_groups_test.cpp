// The route groups as the service registers them.
#include "backend/route_groups.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/engine/engine_fixture.h"
#include "backend/http/body_places.h"
#include "backend/http/router.h"
#include "backend/service_context.h"

namespace quorvel::backend {
namespace {

class RouteGroups : public engine::testing::EngineEnvironment {};

TEST_F(RouteGroups, EveryDeclaredRouteIsInTheDispatchOrderOnce) {
  ServiceContext service;
  service.site = site;
  service.folders = engine::folders();
  register_route_groups(service);
  EXPECT_EQ(route_problems(service.routes), std::vector<std::string>{});
  std::set<std::string> keys;
  for (const BoundRoute& row : service.routes.rows()) keys.insert(row.key);
  for (const char* key : {"GET /api/desktop-info", "GET /api/tool-capabilities", "GET /api/system-status",
                          "GET /api/comfy-status", "POST /api/comfy-control", "POST /api/settings",
                          "GET /api/lan-access", "POST /api/lan-access"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
  // When the parent is gone: the engine's stop, then the local-network listener's.
  ASSERT_EQ(service.shutdown_steps.size(), 2u);
  EXPECT_EQ(service.shutdown_steps[0].first, "engine");
  EXPECT_EQ(service.shutdown_steps[1].first, "lan-access");
}

// Every route that takes a large body or decodes what it is sent takes an image place before the
// body is read: the JSON routes of more than 1 MiB, the raw image bodies, the web image and the
// material pictures. The prompt assistant keeps its own two places (its jobs').
TEST_F(RouteGroups, RoutesWithLargeBodiesOrPicturesTakeImagePlaces) {
  ServiceContext service;
  service.site = site;
  service.folders = engine::folders();
  register_route_groups(service);
  const std::set<std::string> raw = {"POST /api/color-save",        "POST /api/cutout-save",
                                     "POST /api/character-board-save", "POST /api/background-removal",
                                     "POST /api/paste-web-image",   "GET /api/body-swap/material-image"};
  for (const BoundRoute& row : service.routes.rows()) {
    const bool large = row.json_limit > 1024 * 1024 || raw.count(row.key);
    EXPECT_EQ(row.places, large ? &image_places() : nullptr) << row.key;
  }
}

}  // namespace
}  // namespace quorvel::backend
