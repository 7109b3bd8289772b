// Stand-ins for state that the model-download module owns; replaced by calls into it.
#pragma once

namespace quorvel::backend {

// Model downloads queued, downloading or verifying; 0 until the download module exists.
int seam_active_downloads();

}  // namespace quorvel::backend
