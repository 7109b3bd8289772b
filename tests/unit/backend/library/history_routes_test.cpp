// The favourite and trash routes' replies for file-system failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backend/library/history_store.h"
#include "backend/library/routes.h"
#include "backend/engine/settings.h"
#include "backend/service_context.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::library_png;
using backend::testing::put_image;

class HistoryRoutes : public ::testing::Test {
 protected:
  // Points the engine at a temporary root and its output folder and registers the asset routes on
  // this service, so call() can find them by method and path.
  void SetUp() override {
    fs::create_directories(output);
    engine::set_active_folders({comfy.string(), output.string()});
    service.folders.cache_dir = dir / "cache";
    register_asset_routes(service);
    set_library_prune_hook({});  // no prune threads behind the test's back
  }
  // Clears the fault hook even after a failed assertion, so no injected error reaches later tests.
  void TearDown() override { set_restore_fault_for_tests({}); }

  // Looks up a route by its "METHOD path" key and takes the method from the text before the space.
  // It sends the body as parsed JSON and returns the handler's reply.
  Response call(const std::string& key, json body) {
    const BoundRoute* row = service.routes.find(key);
    EXPECT_NE(row, nullptr) << key;
    Request request;
    request.method = key.substr(0, key.find(' '));
    request.json = std::move(body);
    return *row->handler(request);
  }

  // dir must be declared first, because comfy and output are built from it in declaration order.
  quorvel::test::TempDir dir;
  fs::path comfy = dir / "comfy";
  fs::path output = dir / "comfy/output";
  ServiceContext service;
};

// Each step name is a write the fault hook can fail. A disk-full or quota error at any of them
// must give the full-disk message in a 500 reply and leave the files where they were.
TEST_F(HistoryRoutes, AFullDiskIsNamedOnFavouriteTrashAndRestore) {
  constexpr std::string_view kDiskFull = "磁盘空间不足，请清理后重试";
  const std::string bytes = library_png({{"prompt", "{}"}});
  for (const int error : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(error);
    // Image a is trashed to get a restorable id, and image b stays live for the favourite and
    // delete routes.
    put_image(output / "Quorvel_a_.png", bytes);
    const std::string id = delete_image(output, "Quorvel_a_.png");
    put_image(output / "Quorvel_b_.png", bytes);
    struct Case {
      std::string step;  // the write that fails
      std::string route;
      json body;
    };
    const Case cases[] = {
        {"write", "POST /api/history/annotations", {{"filename", "Quorvel_b_.png"}, {"favorite", true}}},
        {"write", "DELETE /api/history", {{"filename", "Quorvel_b_.png"}}},
        {"link", "POST /api/history/trash/restore", {{"id", id}}},
        {"annotate", "POST /api/history/trash/restore", {{"id", id}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.route + " at " + c.step);
      set_restore_fault_for_tests([&](std::string_view step) {
        return step == c.step ? std::error_code(error, std::generic_category()) : std::error_code();
      });
      const Response reply = call(c.route, c.body);
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(json::parse(reply.body).value("error", ""), kDiskFull) << reply.body;
      set_restore_fault_for_tests({});
      // Nothing moved: the image is in its place, the trashed one still in the trash.
      EXPECT_TRUE(fs::exists(output / "Quorvel_b_.png"));
      EXPECT_FALSE(fs::exists(output / "Quorvel_a_.png"));
      EXPECT_EQ(list_trash(output).size(), 1u);
    }
    // Other failures keep their general answers.
    set_restore_fault_for_tests([](std::string_view step) {
      return step == "write" ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    EXPECT_EQ(json::parse(call("DELETE /api/history", {{"filename", "Quorvel_b_.png"}}).body)["error"], "无法删除图片");
    EXPECT_EQ(json::parse(call("POST /api/history/annotations", {{"filename", "Quorvel_b_.png"}, {"favorite", true}}).body)["error"],
              "操作失败");
    // Clears the hook, the trash and image b so the next errno starts from the same state.
    set_restore_fault_for_tests({});
    empty_trash(output);
    fs::remove(output / "Quorvel_b_.png");
  }
}

}  // namespace
}  // namespace quorvel::backend::assets
