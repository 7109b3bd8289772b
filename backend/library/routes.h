// The asset library's routes: the history listing, favourites and trash, projects and
// character boards.
#pragma once

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::assets {

// Declares the group's routes in the service's table.
void register_asset_routes(ServiceContext& service);

// The project and character-board routes (collection_routes.cpp).
Response handle_get_projects(Request& request);
Response handle_post_projects(Request& request);
Response handle_get_boards(Request& request);
Response handle_post_boards(Request& request);

}  // namespace quorvel::backend::assets
