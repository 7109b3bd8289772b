// The file dialogs: the folder picker and the save dialog, each a system dialog in
// its own process (zenity on Linux). Tests select scripted dialogs with
// QUORVEL_SCRIPTED_PICKER (folders) and QUORVEL_SCRIPTED_SAVE (saves), each naming a
// file read at each question: lines "chosen <path>", "cancelled", "failed" or
// "timeout", optionally preceded by a line "delay_ms <n>". The scripted save dialog
// appends the path it proposed to "<file>.shown", one line per question, and a chosen
// path that is an existing folder means the proposed name inside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

struct FolderPick {
  enum class Outcome { Chosen, Cancelled, Failed, TimedOut, Unsupported };
  Outcome outcome = Outcome::Unsupported;
  std::string path;  // the chosen folder (Chosen only)
};

// True when a folder dialog can be shown here (a scripted picker, or a display and zenity).
bool folder_picker_available();

// Shows the dialog, starting in `start` when given; waits at most `limit`.
FolderPick pick_folder(const std::optional<std::filesystem::path>& start, std::chrono::milliseconds limit);

// Shows the save dialog proposing `proposed` (its folder and file name), which asks before it
// names an existing file; waits at most `limit`. With `parent` (an X11 window id) the dialog is
// that window's modal child. Unsupported when no dialog can be shown here.
FolderPick pick_save_path(const std::filesystem::path& proposed, std::chrono::milliseconds limit,
                          const std::optional<std::string>& parent = std::nullopt);

}  // namespace quorvel::platform
