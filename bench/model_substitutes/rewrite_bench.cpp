// rewrite_graph on a 300-node graph made of the shipped templates' nodes, with a warm
// similar-name map, a stored substitute and similar files; against parsing and serialising the
// same graph with nlohmann/json. Prints "<ours ms> <floor ms> <replaced names>" (medians).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/models/model_aliases.h"
#include "backend/models/model_inventory.h"

namespace fs = std::filesystem;
using namespace quorvel::backend::models;

namespace {

constexpr std::size_t kNodes = 300;

void place(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rewrite_bench SOURCE_DIR WORK_DIR RUNS\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path work = argv[2];
  const int runs = std::atoi(argv[3]);
  const fs::path models = work / "models";
  const fs::path config = work / "config";
  fs::create_directories(models);

  // The graph: the templates' nodes one after another until there are 300.
  const std::vector<WorkflowTemplate> templates = read_templates(source / "backend/workflows");
  nlohmann::ordered_json graph = nlohmann::ordered_json::object();
  for (int round = 0; graph.size() < kNodes; ++round) {
    for (const WorkflowTemplate& t : templates) {
      for (const auto& [id, node] : t.nodes.items()) {
        if (graph.size() == kNodes) break;
        graph[std::to_string(round) + "-" + t.stem + "-" + id] = node;
      }
    }
  }
  // The models: most under their own names, every third rewritable one only under another
  // spelling (same name key), one picked substitute.
  const std::vector<ModelReference> references = collect_references(templates);
  int n = 0;
  std::string aliased;
  for (const ModelReference& reference : references) {
    const std::string name = with_slashes(reference.name);
    const fs::path folder = models / reference.folders.front();
    const bool rewritable_one = std::find(model_aliases::kRewriteFolders.begin(), model_aliases::kRewriteFolders.end(),
                                          reference.folders.front()) != model_aliases::kRewriteFolders.end();
    if (rewritable_one && n++ % 3 == 0) {
      // Another spelling of the file name only: the sub-folder must stay for the search.
      const std::size_t cut = name.rfind('/') + 1;
      std::string file = name.substr(cut);
      std::replace(file.begin(), file.end(), '_', '-');
      if (file == name.substr(cut)) file = "X-" + file;
      const std::string other = name.substr(0, cut) + file;
      place(folder / other);
      if (aliased.empty()) aliased = reference.name;
    } else {
      place(folder / name);
    }
  }
  place(models / "loras/mine/picked.safetensors");
  fs::create_directories(config);
  std::ofstream(config / "model-aliases.json")
      << nlohmann::ordered_json{{"qwen_image\\qwen21-consistency-dv-v1.safetensors", "mine/picked.safetensors"}}.dump(2);

  const ModelRoots roots{fs::canonical(models), {fs::canonical(models)}};
  model_aliases::AliasSources sources;
  sources.config_dir = [&] { return config; };
  sources.roots = [&] { return roots.scan_roots; };
  sources.inventory = [&] {
    ModelTree tree(roots.root, kMaxRootEntries, false);
    tree.refresh(true, 0);
    return assemble_inventory(references, roots, {&tree});
  };
  sources.now = [] { return std::chrono::steady_clock::now(); };
  model_aliases::AliasStore store(std::move(sources));

  const std::string text = graph.dump();
  nlohmann::ordered_json warm = nlohmann::ordered_json::parse(text);
  const std::size_t replaced = store.rewrite_graph(warm).size();

  std::vector<double> floor, ours;
  std::size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    sink += parsed.dump().size();
    floor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    nlohmann::ordered_json copy = nlohmann::ordered_json::parse(text);
    start = std::chrono::steady_clock::now();
    sink += store.rewrite_graph(copy).size();
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (sink == 0) return 1;
  std::printf("%f %f %zu\n", median(ours), median(floor), replaced);
  return 0;
}
