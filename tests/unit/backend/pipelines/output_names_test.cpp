#include "backend/pipelines/output_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "backend/workflows/template_nodes.h"

namespace quorvel::backend::pipelines {
namespace {

TEST(OutputNames, EveryOutputHasOnePrefixAndAKnownSaveNode) {
  std::set<Output> seen;
  for (const auto& kind : kOutputKinds) {
    EXPECT_TRUE(seen.insert(kind.output).second);
    EXPECT_EQ(&output_kind(kind.output), &kind);
    EXPECT_TRUE(kind.prefix == kProductPrefix || kind.prefix.starts_with("Quorvel_")) << kind.prefix;
    // The job status finds the images of every save node.
    const auto& priority = nodes::kOutputPriority;
    EXPECT_NE(std::find(priority.begin(), priority.end(), kind.save_node), priority.end()) << kind.prefix;
    // A result named by the engine is a library image.
    EXPECT_TRUE(is_library_name(std::string(kind.prefix) + "_00001_.png")) << kind.prefix;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(Output::EmptyRepaint) + 1);
  EXPECT_EQ(output_kind(Output::EmptyRepaint).prefix, "Quorvel_repaint");
  EXPECT_EQ(output_kind(Output::EmptyRepaint).save_node, nodes::remove::kSave);
  EXPECT_EQ(output_kind(Output::Repaint).save_node, nodes::repaint::kSave);
  EXPECT_EQ(output_kind(Output::Restore).save_node, nodes::restore::kSave);
  EXPECT_EQ(output_kind(Output::QwenCreate).save_node, nodes::text_to_image::kSave);
}

TEST(OutputNames, LibraryNameRule) {
  const struct {
    std::string name;
    bool library, hidden;
  } cases[] = {
      {"Quorvel_00012_.png", true, false},
      {"Quorvel_expand_00001_.png", true, false},
      {"Quorvel_head-swap_1.png", true, false},
      {"Quorvel_restore_test_00001_.png", true, true},
      {"Quorvel_restore_z_00003_.png", true, true},
      {"Quorvel_z_benchmark_00001_.png", true, true},
      {"Quorvel_restore_00001_.png", true, false},
      {"Quorvel_body_swap_00001_.png", true, false},
      {"Quorvel_.png", false, false},
      {"Quorvel.png", false, false},
      {"quorvel_00001_.png", false, false},
      {"Quorvel_00001_.PNG", false, false},
      {"Quorvel_00001_.jpg", false, false},
      {"Quorvel_a b.png", false, false},
      {"Quorvel_图.png", false, false},
      {"Quorvel_x/../y.png", false, false},
      {"sets/Quorvel_moss_00001_.png", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_library_name(c.name), c.library) << c.name;
    EXPECT_EQ(is_hidden_library_name(c.name), c.hidden) << c.name;
  }
}

TEST(OutputNames, NamesOfImagesTheBackendSaves) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex64 = hex32 + hex32;
  EXPECT_EQ(colour_image_name(hex32), "Quorvel_color_" + hex32 + ".png");
  EXPECT_EQ(background_removal_image_name(hex32), "Quorvel_background_removal_" + hex32 + ".png");
  EXPECT_EQ(character_board_image_name(hex64), "Quorvel_character_board_" + hex64 + ".png");
  for (const auto& name : {colour_image_name(hex32), background_removal_image_name(hex32),
                           character_board_image_name(hex64)}) {
    EXPECT_TRUE(is_library_name(name)) << name;
  }
  EXPECT_THROW(colour_image_name(hex64), std::invalid_argument);
  EXPECT_THROW(colour_image_name("0123456789ABCDEF0123456789ABCDEF"), std::invalid_argument);
  EXPECT_THROW(background_removal_image_name("../../etc/passwd0123456789abcdef0"), std::invalid_argument);
  EXPECT_THROW(character_board_image_name(hex32), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::backend::pipelines
