// The model center's download routes: the model center record, the task list and the task
// actions (start, cancel, resume, retry, clear), all rows of the system group.
#pragma once

#include <nlohmann/json.hpp>

#include "backend/models/model_downloads.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::models {

// Makes the service's downloads and adds the three handlers.
void register_download_routes(ServiceContext& service);

// One POST action on `downloads`; throws ValidationError for a refused one.
nlohmann::ordered_json download_action(ModelDownloads& downloads, const nlohmann::json& body,
                                       const std::function<ModelInventory()>& inventory);

}  // namespace quorvel::backend::models
