#include "backend/engine/member_picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::backend::engine {
namespace {

struct PickCase {
  std::string name;
  std::string text;
  std::string outcome;  // "found <value>", "absent" or "failed"
};

// The outcome of the text fed in pieces of `size` bytes.
std::string pick_outcome(const std::string& text, std::size_t size, std::size_t limit = 1000, int depth = 4) {
  MemberPicker picker("job", limit, depth);
  for (std::size_t at = 0; at < text.size() && picker.feed(std::string_view(text).substr(at, size)); at += size) {
  }
  if (!picker.found()) picker.finish();
  if (picker.found()) return "found " + picker.value();
  return picker.absent() ? "absent" : "failed";
}

TEST(MemberPicker, KeepsOnlyTheNamedTopLevelMemberWhateverThePieces) {
  const std::vector<PickCase> cases = {
      {"first", R"({"job": {"a": [1, 2]}, "other": 1})", R"(found {"a": [1, 2]})"},
      {"after others", R"({"x": {"job": 1}, "jobs": "job", "jo": [], "job" : "v\"}"})", R"(found "v\"}")"},
      {"strings with brackets", R"({"x": "{[\\", "y": ["]}", {"z": "\"{"}], "job": null})", "found null"},
      {"a number", R"({"x": 1.5e3,"job":-12.5 })", "found -12.5"},
      {"a literal last", R"({"x":true,"job":false})", "found false"},
      {"the first of two", R"({"job": 1, "job": 2})", "found 1"},
      {"an escaped name is another", R"({"\u006aob": 1})", "absent"},
      {"empty object", " { } ", "absent"},
      {"not an object", R"([{"job": 1}])", "absent"},
      {"a scalar alone", "42", "absent"},
      {"no such member", R"({"a": {"job": 1}, "b": [{"job": 2}]})", "absent"},
      {"cut short", R"({"a": [1, 2)", "failed"},
      {"cut inside the member", R"({"job": {"a": )", "failed"},
      {"a comma before the end", R"({"a": 1,})", "failed"},
      {"no colon", R"({"a" 1})", "failed"},
      {"a control character in a name", "{\"j\nb\": 1}", "failed"},
      {"a bare word", R"({"a": 1, b})", "failed"},
      {"as deep as allowed", R"({"a": [[[1]]], "job": [[[2]]]})", "found [[[2]]]"},
      {"too deep elsewhere", R"({"a": [[[[1]]]], "job": 1})", "failed"},
      {"too deep in the member", R"({"job": [[[[1]]]]})", "failed"},
  };
  for (const PickCase& c : cases) {
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      EXPECT_EQ(pick_outcome(c.text, size), c.outcome) << c.name << ", pieces of " << size;
    }
  }
  // The member's value may not outgrow its limit; the others may be any length.
  const std::string long_value = "\"" + std::string(2000, 'x') + "\"";
  EXPECT_EQ(pick_outcome(R"({"job": )" + long_value + "}", 7), "failed");
  EXPECT_EQ(pick_outcome(R"({"other": )" + long_value + R"(, "job": 1})", 7), "found 1");
}

}  // namespace
}  // namespace quorvel::backend::engine
