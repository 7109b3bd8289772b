// Forwarding header: the pasted-web-image fetcher still includes the old place until it moves
// beside the library; delete this file then.
#pragma once

#include "backend/imaging/srgb_decode.h"
