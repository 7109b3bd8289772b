#include "backend/desktop/settings_seam.h"

namespace quorvel::backend {

int seam_active_downloads() { return 0; }

}  // namespace quorvel::backend
