#include "backend/models/routes.h"

#include <algorithm>

#include "backend/engine/engine_client.h"
#include "backend/engine/routes.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/http/system_rows.h"
#include "backend/models/download_routes.h"
#include "backend/models/model_aliases.h"
#include "backend/models/model_downloads.h"
#include "backend/models/model_inventory.h"
#include "backend/service_context.h"

namespace quorvel::backend::models {
namespace {

const InventoryItem* find_item(const ModelInventory& inventory, std::string_view name) {
  const auto item = std::find_if(inventory.items.begin(), inventory.items.end(),
                                 [&](const InventoryItem& i) { return i.reference.name == name; });
  return item == inventory.items.end() ? nullptr : &*item;
}

std::optional<Response> get_model_candidates(Request& request, const ServiceContext&) {
  const std::string name = request.query_param("name").value_or("");
  const ModelInventory inventory = model_inventory();
  const InventoryItem* item = find_item(inventory, name);
  if (!item) return json_error(404, model_aliases::kUnknownModel);
  nlohmann::ordered_json reply;
  if (!model_aliases::rewritable(*item)) {
    reply["rewritable"] = false;
    reply["candidates"] = nlohmann::ordered_json::array();
    return ordered_result(200, reply);
  }
  reply["rewritable"] = true;
  reply["candidates"] = model_aliases::candidates(inventory, *item);
  const auto alias = model_aliases::find_alias(model_aliases::read_aliases(), item->reference.name);
  reply["alias"] = alias ? nlohmann::ordered_json(*alias) : nlohmann::ordered_json();
  return ordered_result(200, reply);
}

std::optional<Response> post_model_aliases(Request& request, const ServiceContext&) {
  // The gate refuses it on the local-network listener already; the host's own file stays the host's.
  if (request.is_lan) return json_error(403, kHostOnly);
  const nlohmann::json& body = request.json;
  const std::string name = body.at("name").get<std::string>();
  const auto target = body.find("target");
  const nlohmann::json value = target == body.end() ? nlohmann::json() : *target;
  if (!value.is_null() && !value.is_string()) throw ValidationError(std::string(model_aliases::kInvalidTarget));
  const auto stored = model_aliases::save_alias(model_inventory(), name, value);
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["alias"] = stored ? nlohmann::ordered_json(*stored) : nlohmann::ordered_json();
  return ordered_result(200, reply);
}

}  // namespace

ModelInventory annotated_inventory(const engine::BackendSettings& settings) {
  ModelInventory inventory = model_inventory(settings);
  model_aliases::enrich(inventory, false);
  return inventory;
}

void register_model_routes(ServiceContext& service) {
  engine::register_settings_section("inventory", [](const engine::BackendSettings& settings) {
    return nlohmann::json(annotated_inventory(settings).to_json());
  });
  // A saved models or engine folder changes the roots; the caches must not wait for the clock.
  engine::add_settings_saved_hook([] {
    invalidate_model_inventory();
    model_aliases::invalidate_cache();
  });
  // A finished download can be the file a similar-name match stood in for.
  add_download_finished_hook([] { model_aliases::invalidate_cache(); });
  service.add_route(system_route("GET /api/model-candidates", get_model_candidates));
  service.add_route(system_route("POST /api/model-aliases", post_model_aliases));
  // Every graph sent to the engine names the files that will load.
  engine::set_graph_rewriter([](nlohmann::ordered_json& graph) { return model_aliases::rewrite_graph(graph); });
  register_download_routes(service);
}

}  // namespace quorvel::backend::models
