// What processes that ended left behind. A leftover's name carries the id of the process that
// made it, so a process starting later removes what processes that no longer run left and
// never touches what one still at work is using.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace quorvel::platform {

// The id a leftover's name carries: decimal digits of a value from 1 to 2^31 - 1; nothing for
// any other text.
std::optional<ProcessId> process_id_from_text(std::string_view digits);

// True when a leftover of process `owner` may go: that process is not this one and no longer
// runs. (A reused id keeps the leftover until that other process ends.)
bool owner_ended(ProcessId owner);

// An owner of 0 stands for a name of an older build, which carried no id: its process cannot
// be told, so such a leftover goes only once it has not changed for this long.
inline constexpr std::chrono::hours kUnownedLeftoverAge{1};

// Removes the entries of `folder` whose owner `owner_of` reads from the name and that
// owner_ended lets go (or, for owner 0, that are old enough): files and links as they are (a
// link is never followed), folders with all they hold. Entries of other users are left alone.
// Answers how many were removed.
int remove_leftovers(const std::filesystem::path& folder,
                     const std::function<std::optional<ProcessId>(std::string_view name)>& owner_of);

// The folder for temporary folders: $TMPDIR when set, else /tmp.
std::filesystem::path temp_root();

// A new private folder "<prefix><this process's id>-XXXXXX" in temp_root(); on failure `ec`
// is set and the path is empty.
std::filesystem::path make_temp_folder(std::string_view prefix, std::error_code& ec);

// The owner a name made by make_temp_folder with `prefix` carries; 0 for the older form
// "<prefix>XXXXXX" without an id; nothing for any other name.
std::optional<ProcessId> temp_folder_owner(std::string_view name, std::string_view prefix);

// Removes the folders make_temp_folder made with `prefix` for processes that no longer run.
int remove_leftover_temp_folders(std::string_view prefix);

}  // namespace quorvel::platform
