// Saving PNG images edited in the page as library images.
#pragma once

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::assets {

enum class EditedKind { Color, Cutout, Board };

// The PNG body stored as a new library image (a cut-out may name its own to replace).
Response save_edited_image(Request& request, EditedKind kind);

void register_edited_save_routes(ServiceContext& service);

}  // namespace quorvel::backend::assets
