#include "backend/safe_message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "backend/errors.h"

namespace quorvel::backend {
namespace {

using nlohmann::json;

TEST(SafeMessage, ChineseWithoutTechnicalMarkers) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"  图片名称无效 ", "图片名称无效"},
      {"模型目录不存在: models", "模型目录不存在: models"},
      {"[Errno 2] 没有那个文件", "请求参数无效"},
      {"读取失败 errno 13", "请求参数无效"},
      {"No such file or directory", "请求参数无效"},
      {"无法读取 C:\\data\\a.png", "请求参数无效"},
      {"解析失败 Expecting  value: line 1", "请求参数无效"},
      {"图片 cannot identify image file", "请求参数无效"},
      {"数值 could not convert: float() argument", "请求参数无效"},
      {"内容 is not JSON serializable", "请求参数无效"},
      {"失败 File \"server.py\", line 3", "请求参数无效"},
      {"Traceback: 出错了", "请求参数无效"},
      {"", "请求参数无效"},
      // Long runs are scanned without recursion (a regular expression overflowed the stack here).
      {"解析失败 Expecting" + std::string(1'000'000, ' ') + "value", "请求参数无效"},
      {"内容 is" + std::string(1'000'000, ' ') + "fine 雪", "内容 is" + std::string(1'000'000, ' ') + "fine 雪"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_chinese_error(c.text), c.shown) << c.text.substr(0, 80);
  }
  EXPECT_EQ(safe_chinese_error("bad", "设置内容无效"), "设置内容无效");
  EXPECT_EQ(safe_chinese_error(ValidationError("路径无效")), "路径无效");
}

TEST(SafeMessage, TaskFailuresShowRefusalsAndAFullDiskAndLogTheRest) {
  namespace fs = std::filesystem;
  const fs::path inside = "/tmp/quorvel-comp-1-abcdef/p-unpacked";
  const auto system = [&](std::errc code) { return fs::filesystem_error("cannot create directories", inside, std::make_error_code(code)); };
  const fs::filesystem_error no_space = system(std::errc::no_space_on_device);
  const std::system_error quota(EDQUOT, std::generic_category(), "write");
  const fs::filesystem_error not_a_folder = system(std::errc::not_a_directory);
  const std::runtime_error english("No space left on device");
  const std::runtime_error chinese_text("同步失败");  // not a refusal: its text was never meant for the user
  const ValidationError refusal("所有下载源均不可用：镜像 下载失败（HTTP 404）");
  const ValidationError technical_refusal("无法读取 C:\\data\\a.zip");
  const BusyError busy("当前有模型正在下载，请等待下载完成后再更新");
  const struct {
    const std::exception* error;
    std::string shown;
  } cases[] = {
      {&no_space, "磁盘空间不足，请清理后重试"},
      {&quota, "磁盘空间不足，请清理后重试"},
      {&not_a_folder, "插件同步失败，请稍后重试"},
      {&english, "插件同步失败，请稍后重试"},
      {&chinese_text, "插件同步失败，请稍后重试"},
      {&refusal, "所有下载源均不可用：镜像 下载失败（HTTP 404）"},
      {&technical_refusal, "插件同步失败，请稍后重试"},
      {&busy, "当前有模型正在下载，请等待下载完成后再更新"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(task_failure_message(*c.error, "插件同步失败，请稍后重试", "components"), c.shown) << c.error->what();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The details are kept, but only in the log.
    EXPECT_NE(log.find(std::string("components: ") + c.error->what()), std::string::npos) << log;
  }
  EXPECT_TRUE(is_disk_full(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_FALSE(is_disk_full(std::make_error_code(std::errc::permission_denied)));
}

TEST(ParseNumber, AcceptsFiniteNumbersOnly) {
  EXPECT_DOUBLE_EQ(parse_number(" 2.5 ", "x"), 2.5);
  EXPECT_DOUBLE_EQ(parse_number(3, "x"), 3.0);
  EXPECT_DOUBLE_EQ(parse_number("-1e3", "x"), -1000.0);
  EXPECT_DOUBLE_EQ(parse_number(".5", "x"), 0.5);
  EXPECT_DOUBLE_EQ(parse_number("1.", "x"), 1.0);
  EXPECT_DOUBLE_EQ(parse_number("+.5E-1", "x"), 0.05);
  EXPECT_EQ(parse_number("1e-400", "x"), 0.0);  // below the smallest number: zero, not an error
  EXPECT_GT(parse_number("5e-320", "x"), 0.0);  // a subnormal keeps its value
  // A very long digit text is an ordinary (infinite, so refused) number, not a crash.
  EXPECT_THROW(parse_number(std::string(1'000'000, '7'), "x"), ValidationError);
  EXPECT_DOUBLE_EQ(parse_number("0." + std::string(1'000'000, '0'), "x"), 0.0);
  for (const json& bad : {json(true), json(), json(""), json("  "), json("nan"), json("inf"), json("1e400"),
                          json("1,5"), json("0x10"), json("."), json("5e"), json("1e+"), json("--1"), json("1 2"), json::array({1}), json::object()}) {
    EXPECT_THROW(
        {
          try {
            parse_number(bad, "数值无效");
          } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "数值无效");
            throw;
          }
        },
        ValidationError)
        << bad.dump();
  }
  EXPECT_EQ(parse_integer("4.0", "x"), 4);
  EXPECT_EQ(parse_integer(json(7), "x"), 7);
  EXPECT_EQ(parse_integer(json(-3.0), "x"), -3);
  EXPECT_THROW(parse_integer("4.5", "x"), ValidationError);
  EXPECT_THROW(parse_integer(json(1e300), "x"), ValidationError);
  EXPECT_THROW(parse_integer(json(false), "x"), ValidationError);
}

}  // namespace
}  // namespace quorvel::backend
