#include "backend/engine/member_picker.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// What the queue picker keeps of the text fed in pieces of `size` bytes, or "failed".
std::string queue_kept(const std::string& text, std::size_t size, const std::string& whole_job = "job",
                       std::size_t limit = 1000, int depth = 6) {
  QueuePicker picker(whole_job, limit, depth);
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (!picker.feed(std::string_view(text).substr(at, size))) return "failed";
  }
  return picker.finish() ? picker.kept() : "failed";
}

// Of each queue item only its number and prompt id are kept, the asked job's item whole; other
// members and the rest of the items (their graphs) are passed over by their structure alone.
TEST(QueuePicker, KeepsTheIdsOfBothListsAndTheAskedItemWhole) {
  const std::vector<PickCase> cases = {
      {"both lists", R"({"queue_running": [[0, "a", {"1": {"x": "]["}}, {}, ["9"]]], "queue_pending": [[1, "b", {}], [2, "c"]]})",
       R"({"queue_running":[[0,"a"]],"queue_pending":[[1,"b"],[2,"c"]]})"},
      {"the asked job whole", R"({"queue_pending": [[3, "job", {"1": [1, "x"]}, {"extra": "y, \"z\""}, []]]})",
       R"({"queue_pending":[[3,"job",{"1":[1,"x"]},{"extra":"y, \"z\""},[]]]})"},
      {"other members dropped", R"({"x": [[1, "a"]], "queue_running": [], "y": {"queue_pending": [[1, "b"]]}})",
       R"({"queue_running":[]})"},
      {"entries that are no items", R"({"queue_running": [5, "a", {"b": 1}, [], [7], [8, "d"]]})",
       R"({"queue_running":[[],[7],[8,"d"]]})"},
      {"an escaped id is kept as written", R"({"queue_running": [[0, "a\"b", 1]]})", R"({"queue_running":[[0,"a\"b"]]})"},
      {"a list that is no array", R"({"queue_running": 5, "queue_pending": [[1, "b"]]})", R"({"queue_pending":[[1,"b"]]})"},
      {"empty object", " { } ", "{}"},
      {"not an object", R"([[0, "a"]])", "null"},
      {"a scalar alone", "42", "null"},
      {"cut short", R"({"queue_running": [[0, "a")", "failed"},
      {"brackets that do not match", R"({"queue_running": [[0, "a"}]})", "failed"},
      {"something after the end", R"({"queue_running": []} {)", "failed"},
      {"no colon", R"({"queue_running" [[0, "a"]]})", "failed"},
      {"a control character in a string", "{\"queue_running\": [[0, \"a\n\"]]}", "failed"},
      {"too deep", R"({"queue_running": [[0, "a", [[[[1]]]]]]})", "failed"},
      {"as deep as allowed", R"({"queue_running": [[0, "a", [[[1]]]]]})", R"({"queue_running":[[0,"a"]]})"},
      {"empty text", "", "failed"},
  };
  for (const PickCase& c : cases) {
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::max<std::size_t>(c.text.size(), 1)}) {
      EXPECT_EQ(queue_kept(c.text, size), c.outcome) << c.name << ", pieces of " << size;
    }
  }
  // The asked item may not outgrow its limit; the others may be any length.
  const std::string graph = "\"" + std::string(2000, 'x') + "\"";
  EXPECT_EQ(queue_kept(R"({"queue_running": [[0, "job", )" + graph + "]]}", 7), "failed");
  EXPECT_EQ(queue_kept(R"({"queue_running": [[0, "other", )" + graph + "]]}", 7), R"({"queue_running":[[0,"other"]]})");
}

}  // namespace
}  // namespace quorvel::backend::engine
