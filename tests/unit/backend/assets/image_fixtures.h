// Forwarding header for the pasted-web-image fetcher test until it moves beside the library;
// delete this file then.
#pragma once

#include "backend/imaging/image_fixtures.h"
