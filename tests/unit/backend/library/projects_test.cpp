// Projects: names compared by full case folding, limits, and no change on any refusal.
#include "backend/library/projects.h"

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output);
    for (const char* name : {"Quorvel_a_.png", "Quorvel_b_.png", "Quorvel_c_.png"}) {
      backend::testing::put_image(output / name, backend::testing::library_png());
    }
  }
  // The refusal message of a change, or "" when it succeeded; the file must be unchanged on refusal.
  std::string refusal(const json& request) {
    const std::string before = fs::exists(file()) ? quorvel::test::read_file(file()) : "";
    try {
      change_projects(output, request);
      return "";
    } catch (const ValidationError& e) {
      EXPECT_EQ(fs::exists(file()) ? quorvel::test::read_file(file()) : "", before) << request.dump();
      return e.what();
    } catch (const fs::filesystem_error&) {
      EXPECT_EQ(fs::exists(file()) ? quorvel::test::read_file(file()) : "", before) << request.dump();
      return "file error";
    }
  }
  fs::path file() const { return output / ".quorvel-projects.json"; }
  std::string create(const std::string& name) {
    return change_projects(output, {{"action", "create"}, {"name", name}}).back()["id"];
  }

  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
};

TEST_F(Projects, NamesAreTrimmedAndComparedByFullCaseFolding) {
  EXPECT_EQ(project_name_key("Straße"), project_name_key("STRASSE"));
  EXPECT_EQ(project_name_key(" Summer\u3000"), project_name_key("summer"));
  EXPECT_NE(project_name_key("Summer"), project_name_key("Sommer"));
  EXPECT_EQ(trim_project_name("\u3000 旅行 \t"), "旅行");

  create("summer");
  create("Straße");
  const struct {
    json request;
    std::string message;
  } cases[] = {
      {{{"action", "create"}, {"name", "Summer"}}, "已有同名项目"},
      {{{"action", "create"}, {"name", "STRASSE"}}, "已有同名项目"},
      {{{"action", "create"}, {"name", "   "}}, "请填写 1–48 字的项目名"},
      {{{"action", "create"}, {"name", std::string(49, 'x')}}, "请填写 1–48 字的项目名"},
      {{{"action", "create"}, {"name", 5}}, "请填写 1–48 字的项目名"},
      {{{"action", "create"}}, "请填写 1–48 字的项目名"},
      {{{"action", "create"}, {"name", "新"}, {"files", json::array({"Quorvel_gone_.png"})}}, "file error"},
      {{{"action", "create"}, {"name", "新"}, {"files", json::array({"../x.png"})}}, "图片名称无效"},
      {{{"action", "create"}, {"name", "新"}, {"files", "Quorvel_a_.png"}}, "一次最多选择 1000 张"},
      {{{"action", "rename"}, {"id", "nope"}, {"name", "x"}}, "项目不存在"},
      {{{"action", "add"}, {"name", "x"}}, "项目不存在"},
      {{{"action", "archive"}}, "未知的项目操作"},
      {{{"name", "x"}}, "未知的项目操作"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.message) << c.request.dump();
  // 48 characters of CJK text are fine (characters, not bytes).
  EXPECT_EQ(refusal({{"action", "create"}, {"name", std::string(48 * 3 / 3, 'a')}}), "");
  std::string cjk;
  for (int i = 0; i < 48; ++i) cjk += "字";
  EXPECT_EQ(refusal({{"action", "create"}, {"name", cjk}}), "");
}

TEST_F(Projects, MembersRenameAndDelete) {
  const std::string id = create("旅行");
  EXPECT_EQ(refusal({{"action", "add"}, {"id", id}, {"files", json::array({"Quorvel_c_.png", "Quorvel_a_.png", "Quorvel_c_.png"})}}), "");
  json projects = list_projects(output);
  EXPECT_EQ(projects[0]["files"], json::array({"Quorvel_a_.png", "Quorvel_c_.png"}));
  // Adding an image deleted meanwhile changes nothing; removing a name no longer there works.
  EXPECT_EQ(refusal({{"action", "add"}, {"id", id}, {"files", json::array({"Quorvel_b_.png", "Quorvel_gone_.png"})}}),
            "file error");
  fs::remove(output / "Quorvel_c_.png");
  EXPECT_EQ(refusal({{"action", "remove"}, {"id", id}, {"files", json::array({"Quorvel_c_.png"})}}), "");
  EXPECT_EQ(list_projects(output)[0]["files"], json::array({"Quorvel_a_.png"}));
  EXPECT_EQ(refusal({{"action", "remove"}, {"id", id}, {"files", json::array({"bad"})}}), "图片名称无效");

  const std::string other = create("Other");
  EXPECT_EQ(refusal({{"action", "rename"}, {"id", other}, {"name", "旅行"}}), "已有同名项目");
  EXPECT_EQ(refusal({{"action", "rename"}, {"id", other}, {"name", " OTHER "}}), "");  // its own name
  EXPECT_EQ(list_projects(output)[1]["name"], "OTHER");
  EXPECT_EQ(refusal({{"action", "delete"}, {"id", id}}), "");
  projects = list_projects(output);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], other);
  EXPECT_TRUE(fs::exists(output / "Quorvel_a_.png"));  // images are untouched
}

TEST_F(Projects, LimitsOfProjectsAndFiles) {
  json many = json::array();
  for (int i = 0; i < 200; ++i) many.push_back({{"id", std::to_string(i)}, {"name", "p" + std::to_string(i)}, {"files", json::array()}});
  quorvel::test::write_file(file(), many.dump());
  EXPECT_EQ(refusal({{"action", "create"}, {"name", "one more"}}), "项目数量已达上限");
  json files = json::array();
  for (int i = 0; i < 1001; ++i) files.push_back("Quorvel_a_.png");
  EXPECT_EQ(refusal({{"action", "add"}, {"id", "0"}, {"files", files}}), "一次最多选择 1000 张");
  files.erase(files.begin());
  EXPECT_EQ(refusal({{"action", "add"}, {"id", "0"}, {"files", files}}), "");
}

TEST_F(Projects, ADamagedListStartsEmpty) {
  quorvel::test::write_file(file(), R"([{"id":1,"name":"x","files":[]}])");
  EXPECT_EQ(list_projects(output), json::array());
  EXPECT_EQ(quorvel::test::read_file(file()), "[]");
}

}  // namespace
}  // namespace quorvel::backend::assets
