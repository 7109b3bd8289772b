#include "backend/library/character_boards.h"

#include <dirent.h>

#include <cmath>
#include <set>

#include "backend/library/history_record.h"
#include "backend/library/history_store.h"
#include "backend/errors.h"
#include "common/text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool valid_boards(const json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, board] : value.items()) {
    if (!is_board_name(key) || !board.is_object()) return false;
  }
  return true;
}

// A value as text: strings as they are, null as empty, anything else as JSON.
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::string cut(const json& value, std::size_t limit, std::string_view fallback = {}) {
  std::string text(utf8_prefix(as_text(value), limit));
  if (text.empty()) text = fallback;
  return text;
}

const json& field(const json& object, const char* key) {
  static const json null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

json image_record(const std::string& name) { return {{"filename", name}, {"url", image_url(name)}}; }

// Names of the library images in the folder and in the trash; nothing when either cannot be
// listed, so that nothing is dropped on a guess.
std::optional<std::set<std::string>> present_images(const fs::path& root) {
  std::set<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return std::nullopt;
  bool any_library_image = false;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (!is_library_name(name)) continue;
    any_library_image = true;
    names.insert(name);
  }
  ::closedir(dir);
  try {
    for (const json& entry : trash_entries(root, false)) names.insert(entry["filename"].get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!any_library_image) return std::nullopt;  // an empty or unmounted folder proves nothing
  return names;
}

// Drops boards and shots whose images are positively gone; true when something was dropped.
bool prune(json& boards, const std::set<std::string>& present) {
  bool dropped = false;
  for (auto it = boards.begin(); it != boards.end();) {
    if (!present.contains(it.key())) {
      it = boards.erase(it);
      dropped = true;
      continue;
    }
    json& board = it.value();
    const auto shots = board.find("shots");
    const auto images = board.find("shotImages");
    if (shots != board.end() && shots->is_array() && images != board.end() && images->is_object()) {
      json kept_shots = json::array();
      json kept_images = json::object();
      for (const json& shot : *shots) {
        const std::string id = shot.is_object() && shot.contains("id") ? as_text(shot["id"]) : std::string();
        const auto image = images->find(id);
        if (image == images->end()) {
          kept_shots.push_back(shot);  // no image yet: nothing to prove absent
          continue;
        }
        const json& name = field(*image, "filename");
        if (image->is_object() && name.is_string() && !present.contains(name.get<std::string>())) {
          dropped = true;
          continue;
        }
        kept_shots.push_back(shot);
        kept_images[id] = *image;
      }
      if (kept_images.size() != images->size()) dropped = true;
      *shots = std::move(kept_shots);
      *images = std::move(kept_images);
    }
    ++it;
  }
  return dropped;
}

json load_and_prune(const fs::path& root) {
  const fs::path path = root / std::string(kBoardsFile);
  json boards = load_sidecar(path, json::object(), valid_boards);
  if (boards.empty()) return boards;
  if (const auto present = present_images(root); present && prune(boards, *present)) atomic_json(path, boards);
  return boards;
}

}  // namespace

bool is_board_name(std::string_view name) {
  return name.starts_with("Quorvel_character_board_") && name.size() > 28 && is_library_name(name);
}

json normalize_board(const json& snapshot, const json& existing, bool allow_empty_shots) {
  json board = json::object();
  const json& updated = field(snapshot, "updatedAt");
  board["updatedAt"] = updated.is_number() && std::isfinite(updated.get<double>())
                           ? static_cast<std::int64_t>(std::trunc(updated.get<double>()))
                           : 0;
  board["description"] = cut(field(snapshot, "description"), 1000);
  board["baseDescription"] = cut(field(snapshot, "baseDescription"), 1000);
  const json& model = field(snapshot, "model");
  board["model"] = model.is_string() && model.get<std::string>() == "moss_image" ? "moss_image" : "z_image_turbo";
  const json& megapixels = field(snapshot, "megapixels");
  int mp = 1;
  if (megapixels.is_number()) {
    const double v = megapixels.get<double>();
    if (v == 2 || v == 4) mp = static_cast<int>(v);
  }
  board["megapixels"] = mp;
  const json& hd = field(snapshot, "hd");
  board["hd"] = hd.is_boolean() && hd.get<bool>();

  json shots = json::array();
  json shot_images = json::object();
  const json& raw_shots = field(snapshot, "shots");
  const json& raw_images = field(snapshot, "shotImages");
  if (raw_shots.is_array()) {
    std::size_t taken = 0;
    for (const json& raw : raw_shots) {
      if (taken++ >= kMaxBoardShots) break;
      if (!raw.is_object()) continue;
      const json& raw_id = field(raw, "id");
      if (!raw_id.is_string() || raw_id.get<std::string>().empty()) continue;
      const std::string original = raw_id.get<std::string>();
      json shot = json::object();
      shot["id"] = cut(raw_id, 64);
      shot["title"] = cut(field(raw, "title"), 80);
      shot["ratio"] = cut(field(raw, "ratio"), 16, "3:4");
      shot["category"] = cut(field(raw, "category"), 24, "custom");
      shot["prompt"] = cut(field(raw, "prompt"), 500);
      if (field(raw, "presetId").is_string()) shot["presetId"] = cut(field(raw, "presetId"), 48);
      if (field(raw, "viewColumn").is_number_integer()) shot["viewColumn"] = field(raw, "viewColumn");
      if (raw_images.is_object()) {
        const json& image = field(raw_images, original.c_str());
        const json& name = field(image, "filename");
        if (image.is_object() && name.is_string() && is_library_name(name.get<std::string>())) {
          json record = image_record(name.get<std::string>());
          const json& hd_name = field(field(image, "hd"), "filename");
          if (hd_name.is_string() && is_library_name(hd_name.get<std::string>())) {
            record["hd"] = image_record(hd_name.get<std::string>());
          }
          shot_images[shot["id"].get<std::string>()] = std::move(record);
        }
      }
      shots.push_back(std::move(shot));
    }
  }
  if (shots.empty() && !allow_empty_shots && existing.is_object()) {
    const json& old_shots = field(existing, "shots");
    const json& old_images = field(existing, "shotImages");
    if (old_shots.is_array() && !old_shots.empty() && old_images.is_object() && !old_images.empty()) {
      shots = old_shots;
      shot_images = old_images;
    }
  }
  board["shots"] = std::move(shots);
  board["shotImages"] = std::move(shot_images);
  return board;
}

json read_boards(const fs::path& output) {
  std::lock_guard lock(sidecar_lock());
  return load_and_prune(root_dir(output));
}

json save_board(const fs::path& output, const json& request) {
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  json boards = load_and_prune(root);
  const json& name = field(request, "filename");
  if (!name.is_string() || !is_board_name(name.get<std::string>())) throw ValidationError("设定板名称无效");
  image_path(root, name.get<std::string>());
  const json& snapshot = field(request, "snapshot");
  if (!snapshot.is_object()) throw ValidationError("设定板信息无效");
  const json& allow = field(request, "allow_empty_shots");
  const std::string key = name.get<std::string>();
  boards[key] = normalize_board(snapshot, boards.contains(key) ? boards[key] : json(), allow.is_boolean() && allow.get<bool>());
  atomic_json(root / std::string(kBoardsFile), boards);
  return boards;
}

}  // namespace quorvel::backend::assets
