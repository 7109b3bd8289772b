#include "backend/safe_message.h"

#include <gtest/gtest.h>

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
