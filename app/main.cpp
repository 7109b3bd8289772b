#include "app/roles.h"
#include "shell/gtk/gtk_window.h"
#include "shell/headless_window.h"

int main(int argc, char** argv) {
  quorvel::shell::ShellOptions options;
  // The windows need a display; without one the shell runs with the display-less layer.
  options.make_window_layer = []() -> std::unique_ptr<quorvel::shell::WindowLayer> {
    if (quorvel::shell::gtk::display_configured()) return quorvel::shell::gtk::make_gtk_window_layer();
    return std::make_unique<quorvel::shell::HeadlessWindowLayer>();
  };
  return quorvel::app::run_program(argc, argv, options);
}
