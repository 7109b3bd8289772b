// The text-to-image graphs: pure functions from the typed request, the template and the seed
// to the patched graph, its settings record and how the job tracker follows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/pipelines/generate_request.h"
#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend::pipelines {

struct BuiltGraph {
  nlohmann::json graph;
  nlohmann::ordered_json settings;          // CreateSettings
  std::string sampling_node;                // drives the progress bar
  std::vector<std::string> sampling_nodes;  // several samplers chained into one bar
};

BuiltGraph build_qwen_graph(const GenerateRequest& request, nlohmann::json template_graph, std::uint64_t seed,
                            const VramProfile& profile);
BuiltGraph build_z_image_graph(const GenerateRequest& request, nlohmann::json template_graph, std::uint64_t seed,
                               const VramProfile& profile);
BuiltGraph build_photography_graph(const GenerateRequest& request, nlohmann::json template_graph,
                                   std::uint64_t seed, const VramProfile& profile);
BuiltGraph build_flux_graph(const GenerateRequest& request, std::uint64_t seed, const VramProfile& profile);
BuiltGraph build_moss_graph(const GenerateRequest& request, nlohmann::json template_graph, std::uint64_t seed,
                            const VramProfile& profile);

// The template stem a request needs, or empty for the graph built in code.
std::string template_stem_for(const GenerateRequest& request);
// Dispatches to the model family's builder.
BuiltGraph build_generate_graph(const GenerateRequest& request, nlohmann::json template_graph, std::uint64_t seed,
                                const VramProfile& profile);

}  // namespace quorvel::backend::pipelines
