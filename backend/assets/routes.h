// The asset library's routes: the history listing, favourites and trash, projects and
// character boards.
#pragma once

namespace quorvel::backend::assets {

void register_asset_routes();

}  // namespace quorvel::backend::assets
