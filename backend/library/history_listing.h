// The library listing: candidates of the output folder, their records through the index,
// each with its generation time and favourite flag, newest first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/library/history_index.h"

namespace quorvel::backend::assets {

// A listing ready to be written: records with the two per-request fields after each.
struct HistoryListing {
  std::vector<LoadedRecord> records;
  std::vector<std::string> tails;  // ',"duration_seconds":…,"favorite":…}' per record
  std::size_t content_length = 0;  // of the whole {"items":[…]} reply

  HistoryListing() = default;
  HistoryListing(HistoryListing&&) = default;
  HistoryListing& operator=(HistoryListing&&) = default;
  // A large listing gives its memory back to the system when it is done.
  ~HistoryListing();

  // Writes the reply in pieces; false from `write` stops it.
  void write(const std::function<bool(std::string_view)>& write) const;
  std::string text() const;
  // A strong entity tag of the written reply: the same bytes give the same tag.
  std::string tag() const;
};

// The candidate files of a listing: "Quorvel_*.png" (or "Quorvel_<kind>_*.png" for a named
// kind), excluded prefixes skipped, "create" without any named prefix, regular files only
// (links skipped); newest modification first. `root` must be resolved.
std::vector<ListedFile> history_candidates(const std::filesystem::path& root, std::string_view kind);

// The listing of `kind` ("" or "undefined" for all). The output folder must exist
// (NotFoundError otherwise).
HistoryListing list_history(const std::filesystem::path& output, HistoryIndexes& indexes, std::string_view kind);

// The "kind" of a record's text, without parsing it.
std::string_view record_kind(std::string_view record);

}  // namespace quorvel::backend::assets
