// The window layer on GTK 3 and WebKitGTK 4.1: the only code that speaks to the toolkit.
#pragma once

#include <memory>

#include "shell/window_layer.h"

namespace quorvel::shell::gtk {

// A new GTK/WebKitGTK window layer; it reaches the display only in init().
std::unique_ptr<WindowLayer> make_gtk_window_layer();

// True when this session names a display the toolkit could open.
bool display_configured();

}  // namespace quorvel::shell::gtk
