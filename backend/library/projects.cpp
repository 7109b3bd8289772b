#include "backend/library/projects.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "backend/library/history_store.h"
#include "backend/errors.h"
#include "common/random.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNameRule = "请填写 1–48 字的项目名";

bool valid_projects(const json& value) {
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [](const json& p) {
    return p.is_object() && p.contains("id") && p["id"].is_string() && p.contains("name") && p["name"].is_string() &&
           p.contains("files") && p["files"].is_array();
  });
}

json load(const fs::path& root) { return load_sidecar(root / std::string(kProjectsFile), json::array(), valid_projects); }

// The checked project name: a text of 1-48 characters after trimming, unique ignoring case.
std::string checked_name(const json& request, const json& projects, const json* self) {
  const auto it = request.find("name");
  if (it == request.end() || !it->is_string()) throw ValidationError(std::string(kNameRule));
  const std::string name = trim_project_name(it->get<std::string>());
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  const auto length = static_cast<std::size_t>(text.countChar32());
  if (length < 1 || length > kMaxProjectName) throw ValidationError(std::string(kNameRule));
  const std::string key = project_name_key(name);
  for (const json& project : projects) {
    if (&project == self) continue;
    if (project_name_key(project["name"].get<std::string>()) == key) throw ValidationError("已有同名项目");
  }
  return name;
}

// The request's `files`: at most 1000; with `existing`, each an image of the folder.
std::vector<std::string> checked_files(const fs::path& root, const json& request, bool existing) {
  const auto it = request.find("files");
  if (it == request.end() || it->is_null()) return {};
  if (!it->is_array() || it->size() > kMaxProjectFiles) throw ValidationError("一次最多选择 1000 张");
  std::vector<std::string> files;
  for (const json& item : *it) {
    if (!item.is_string() || !is_library_name(item.get<std::string>())) throw ValidationError("图片名称无效");
    if (existing) image_path(root, item.get<std::string>());
    files.push_back(item.get<std::string>());
  }
  return files;
}

json& find_project(json& projects, const json& request) {
  const auto id = request.find("id");
  if (id != request.end() && id->is_string()) {
    for (json& project : projects) {
      if (project["id"] == *id) return project;
    }
  }
  throw ValidationError("项目不存在");
}

void store_members(json& project, const std::set<std::string>& members) {
  project["files"] = json(std::vector<std::string>(members.begin(), members.end()));
}

std::set<std::string> members_of(const json& project) {
  std::set<std::string> members;
  for (const json& f : project["files"]) {
    if (f.is_string()) members.insert(f.get<std::string>());
  }
  return members;
}

}  // namespace

std::string trim_project_name(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  int32_t start = 0, end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t previous = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::string project_name_key(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(trim_project_name(name));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  text.toUTF8String(out);
  return out;
}

json list_projects(const fs::path& output) {
  std::lock_guard lock(sidecar_lock());
  return load(root_dir(output));
}

json change_projects(const fs::path& output, const json& request) {
  if (!request.is_object()) throw ValidationError("未知的项目操作");
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  json projects = load(root);
  const auto action_it = request.find("action");
  const std::string action = action_it != request.end() && action_it->is_string() ? action_it->get<std::string>() : "";
  if (action == "create") {
    const std::string name = checked_name(request, projects, nullptr);
    if (projects.size() >= kMaxProjects) throw ValidationError("项目数量已达上限");
    const auto files = checked_files(root, request, true);
    const auto id = random_hex(16);
    if (!id) throw std::runtime_error("no random source");
    json project = {{"id", *id}, {"name", name}, {"files", json::array()}};
    store_members(project, std::set<std::string>(files.begin(), files.end()));
    projects.push_back(std::move(project));
  } else if (action == "rename" || action == "delete" || action == "add" || action == "remove") {
    json& project = find_project(projects, request);
    if (action == "rename") {
      project["name"] = checked_name(request, projects, &project);
    } else if (action == "delete") {
      const json id = project["id"];
      projects.erase(std::remove_if(projects.begin(), projects.end(), [&](const json& p) { return p["id"] == id; }),
                     projects.end());
    } else {
      const auto files = checked_files(root, request, action == "add");
      std::set<std::string> members = members_of(project);
      for (const auto& f : files) {
        if (action == "add") {
          members.insert(f);
        } else {
          members.erase(f);
        }
      }
      store_members(project, members);
    }
  } else {
    throw ValidationError("未知的项目操作");
  }
  atomic_json(root / std::string(kProjectsFile), projects);
  return projects;
}

}  // namespace quorvel::backend::assets
