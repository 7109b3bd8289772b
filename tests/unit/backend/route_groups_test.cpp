// The route groups as the service registers them.
#include "backend/route_groups.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/engine/engine_fixture.h"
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

}  // namespace
}  // namespace quorvel::backend
