// Whether a picture's bytes, as another program handed them over the clipboard, came whole: a
// transfer cut short leaves a prefix that decoders take without complaint.
#pragma once

#include <string_view>

namespace quorvel::shell {

// False for a PNG whose chunks do not run intact (in bounds, with their checksums) up to IEND,
// and for a JPEG whose last scan is not followed by the end-of-image marker; true otherwise
// (other formats are left to their decoder). Cheap: no pixels are decoded.
bool picture_bytes_whole(std::string_view bytes);

}  // namespace quorvel::shell
