// Routes of the projects and the character boards.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/library/character_boards.h"
#include "backend/library/history_store.h"
#include "backend/library/projects.h"
#include "backend/engine/settings.h"
#include "backend/http/reply.h"
#include "backend/library/routes.h"
#include "backend/safe_message.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// kFileFailure is the file-error message of the project-change and board routes. kOtherFailure is
// the only text a client sees for an unexpected exception.
constexpr std::string_view kFileFailure = "文件读取或写入失败，请检查权限和设置";
constexpr std::string_view kOtherFailure = "处理失败，请检查本机组件和模型后重试";

// Reads the active folders on every call, so each request uses the output folder that is current
// at that moment.
fs::path active_output() { return fs::path(engine::active_folders().output_dir); }

// The error rule of the project and board routes; `file_message` for file errors.
template <class Body>
Response collection_route(const Request& request, std::string_view file_message, Body body) {
  // Handlers run from narrow to wide. A validation error passes through safe_chinese_error, and a
  // bad JSON value gets the default fallback. A file or system error gets the route's own message.
  // Only the remaining exceptions are logged and answered with 503.
  try {
    return body();
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const json::exception&) {
    return json_error(400, kDefaultSafeFallback);
  } catch (const std::system_error&) {
    return json_error(400, file_message);
  } catch (const std::exception& e) {
    // The exception text and request path go only to stderr. The reply carries just the fixed
    // message.
    const std::string line = "接口处理异常 (" + request.path + "): " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return json_error(503, kOtherFailure);
  }
}

}  // namespace

// Listing projects uses its own read-failure message. The other three routes share kFileFailure.
Response handle_get_projects(Request& request) {
  return collection_route(request, "无法读取项目文件夹",
                          [&] { return Response::json(200, {{"projects", list_projects(active_output())}}); });
}

Response handle_post_projects(Request& request) {
  return collection_route(request, kFileFailure, [&] {
    return Response::json(200, {{"projects", change_projects(active_output(), request.json)}});
  });
}

Response handle_get_boards(Request& request) {
  return collection_route(request, kFileFailure,
                          [&] { return Response::json(200, {{"boards", read_boards(active_output())}}); });
}

Response handle_post_boards(Request& request) {
  return collection_route(request, kFileFailure,
                          [&] { return Response::json(200, {{"boards", save_board(active_output(), request.json)}}); });
}

}  // namespace quorvel::backend::assets
