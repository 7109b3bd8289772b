/*
 * Tests ProgressFollower, which turns one job's socket messages into stage fields and end events.
 * Each test feeds messages built by message and progress to on_text, together with a SamplerView
 * naming the sampling node, the chained samplers and a preview node. One follower keeps state from
 * message to message: the running sampler total, the switch to refining after a falling value, and
 * a pending frame that take_frame_expected consumes.
 */
#include "backend/jobs/progress_stages.h"

#include <gtest/gtest.h>

namespace quorvel::backend::jobs {
namespace {

// The two ids differ only in their first group; messages stamped with kOther must be ignored by a
// follower for kJob.
const std::string kJob = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "99999999-2222-4333-8444-555555555555";

// The prompt id goes inside data, and data is wrapped together with the message type.
nlohmann::json message(const std::string& type, nlohmann::json data, const std::string& prompt = kJob) {
  data["prompt_id"] = prompt;
  return {{"type", type}, {"data", data}};
}

nlohmann::json progress(const std::string& node, int value, int max, const std::string& prompt = kJob) {
  return message("progress", {{"node", node}, {"value", value}, {"max", max}}, prompt);
}

SamplerView samplers(std::string node, std::vector<std::string> list = {}, std::string preview = {}) {
  SamplerView view{std::move(node), std::move(list), std::move(preview)};
  // With no list given, the sampling node alone forms the sampler list, so samplers("3") means a
  // single sampler.
  if (view.sampler_list.empty() && !view.sampling_node.empty()) view.sampler_list.push_back(view.sampling_node);
  return view;
}

TEST(ProgressStages, ChainedSamplersShowOneBar) {
  ProgressFollower f(kJob);
  const auto view = samplers("3", {"3", "304", "307"});
  f.on_text(message("executing", {{"node", "3"}}), view);
  auto r = f.on_text(progress("3", 8, 8), view);
  // Three chained samplers of 8 steps each make one bar of 3 × 8 = 24; the first at 8 of 8 shows
  // 8.
  EXPECT_EQ(*r.fields, (nlohmann::json{{"stage", "sampling"}, {"value", 8}, {"maximum", 24}}));
  f.on_text(message("executing", {{"node", "304"}}), view);
  r = f.on_text(progress("304", 5, 8), view);
  // The second sampler's progress adds to the finished first one: 8 + 5 = 13 of 24.
  EXPECT_EQ(*r.fields, (nlohmann::json{{"stage", "sampling"}, {"value", 13}, {"maximum", 24}}));
}

TEST(ProgressStages, AFallingValueMeansRefiningForTheRestOfTheJob) {
  ProgressFollower f(kJob);
  const auto view = samplers("3");
  EXPECT_EQ(f.on_text(progress("3", 8, 8), view).fields->at("value"), 8);
  const nlohmann::json refining = {{"stage", "refining"}, {"value", nullptr}, {"maximum", nullptr}};
  // The value fell from 8 to 1 on the same node, so refining is reported with null value and
  // maximum, and later progress stays refining.
  EXPECT_EQ(*f.on_text(progress("3", 1, 8), view).fields, refining);
  EXPECT_EQ(*f.on_text(progress("3", 2, 8), view).fields, refining);
  // Once refining, an executing message returns only the stage, without the null value and
  // maximum.
  EXPECT_EQ(*f.on_text(message("executing", {{"node", "3"}}), view).fields, (nlohmann::json{{"stage", "refining"}}));
}

TEST(ProgressStages, ExecutingNodesMapToStages) {
  struct Case {
    std::string node;
    SamplerView view;
    nlohmann::json fields;  // null: no change
  };
  const nlohmann::json none;
  auto without = [](const char* stage) {
    return nlohmann::json{{"stage", stage}, {"value", nullptr}, {"maximum", nullptr}};
  };
  // The same node maps to different stages, or to none, depending on the sampler list in the view.
  const std::vector<Case> cases = {
      {"482", samplers(""), {{"stage", "sampling"}}},  // default sampler set
      {"482", samplers("3"), none},                    // a sampler list replaces the defaults
      {"3", samplers("3"), {{"stage", "sampling"}}},
      {"9002", samplers("3"), without("upscaling")},
      {"76", samplers(""), without("upscaling")},
      {"80", samplers("13", {"13", "14"}), without("upscaling")},
      {"80", samplers("3"), none},
      {"9003", samplers("9"), without("finishing")},
      {"9003", samplers("9", {"9", "616"}), without("upscaling")},
      {"9003", samplers(""), without("upscaling")},
      {"616", samplers(""), without("refining")},
      {"9105", samplers(""), {{"stage", "preparing"}}},
      {"230", samplers(""), without("recognizing")},
      {"479", samplers(""), without("finishing")},
      {"12345", samplers(""), none},
  };
  for (const auto& c : cases) {
    ProgressFollower f(kJob);
    const auto r = f.on_text(message("executing", {{"node", c.node}}), c.view);
    // When nothing changes the optional is empty, and value_or turns it into null to match none.
    EXPECT_EQ(r.fields.value_or(nlohmann::json()), c.fields) << c.node;
  }
  ProgressFollower f(kJob);
  EXPECT_EQ(*f.on_text(message("execution_start", nlohmann::json::object()), samplers("")).fields,
            (nlohmann::json{{"stage", "preparing"}}));
  // Numeric node ids count like their text.
  EXPECT_EQ(*f.on_text(message("executing", {{"node", 230}}), samplers("")).fields, without("recognizing"));
}

TEST(ProgressStages, EndEventsAndOtherPrompts) {
  ProgressFollower f(kJob);
  const auto view = samplers("3");
  EXPECT_EQ(f.on_text(message("execution_success", nlohmann::json::object()), view).event, JobEvent::Success);
  EXPECT_EQ(f.on_text(message("execution_interrupted", nlohmann::json::object()), view).event, JobEvent::Interrupted);
  EXPECT_EQ(f.on_text(message("execution_error", nlohmann::json::object()), view).event, JobEvent::Error);
  // An end event stamped with another prompt id gives no event.
  const auto other = f.on_text(message("execution_success", nlohmann::json::object(), kOther), view);
  EXPECT_EQ(other.event, JobEvent::None);
  EXPECT_FALSE(f.on_text(progress("3", 1, 4, kOther), view).fields);
}

TEST(ProgressStages, FramesFollowOnlyThisJobsProgress) {
  ProgressFollower f(kJob);
  const auto any = samplers("3");
  f.on_text(progress("3", 1, 4), any);
  EXPECT_TRUE(f.take_frame_expected());
  // take_frame_expected clears the expectation, so a second call with no new progress returns
  // false.
  EXPECT_FALSE(f.take_frame_expected());  // one frame per progress message
  f.on_text(progress("3", 2, 4, kOther), any);
  EXPECT_FALSE(f.take_frame_expected());
  f.on_text(progress("3", 2, 4), any);
  // An executing message after this job's progress leaves no frame expected.
  f.on_text(message("executing", {{"node", "9"}}), any);
  EXPECT_FALSE(f.take_frame_expected());

  // With node 9 as the preview node, only progress from node 9 expects a frame.
  const auto only9 = samplers("9", {}, "9");
  ProgressFollower g(kJob);
  g.on_text(progress("70", 1, 4), only9);
  EXPECT_FALSE(g.take_frame_expected());
  g.on_text(progress("9", 1, 4), only9);
  EXPECT_TRUE(g.take_frame_expected());
}

}  // namespace
}  // namespace quorvel::backend::jobs
