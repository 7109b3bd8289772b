// The backend's folder picker: a system dialog in its own process (zenity on
// Linux). Tests select a scripted picker with QUORVEL_SCRIPTED_PICKER, naming a
// file read at each pick: lines "chosen <path>", "cancelled", "failed" or
// "timeout", optionally preceded by a line "delay_ms <n>".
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

}  // namespace quorvel::platform
