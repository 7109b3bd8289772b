// Checks a graph built in code against the node catalogue the stand-in engine and the template
// lint share: every class known, every input declared, literals of their type, links to
// existing nodes and output slots of a fitting type. Answers the problems found.
#pragma once

#include <filesystem>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace quorvel::backend::pipelines::testing {

inline const nlohmann::json& node_catalogue() {
  static const nlohmann::json classes =
      nlohmann::json::parse(test::read_file(std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests" / "standins" /
                                            "engine" / "catalogue.json"))
          .at("classes");
  return classes;
}

// A fresh copy of a shipped template.
inline nlohmann::json shipped_template(std::string_view stem) {
  return nlohmann::json::parse(test::read_file(std::filesystem::path(QUORVEL_SOURCE_DIR) / "backend" / "workflows" /
                                               (std::string(stem) + ".json")));
}

inline std::vector<std::string> graph_problems(const nlohmann::json& graph) {
  std::vector<std::string> problems;
  const auto& catalogue = node_catalogue();
  for (const auto& [id, node] : graph.items()) {
    const std::string cls = node.value("class_type", "");
    if (!catalogue.contains(cls)) {
      problems.push_back(id + ": unknown class " + cls);
      continue;
    }
    const auto& declared = catalogue[cls]["inputs"];
    for (const auto& [name, value] : node["inputs"].items()) {
      if (!declared.contains(name)) {
        problems.push_back(id + ": undeclared input " + name);
        continue;
      }
      const std::string type = declared[name];
      if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_number_integer() || value[1].get<long long>() < 0 ||
            !graph.contains(value[0].get<std::string>())) {
          problems.push_back(id + "." + name + ": bad link " + value.dump());
          continue;
        }
        const auto& outputs = catalogue[graph[value[0].get<std::string>()]["class_type"].get<std::string>()]["outputs"];
        const std::size_t slot = value[1];
        if (slot >= outputs.size()) {
          problems.push_back(id + "." + name + ": no output slot " + value.dump());
          continue;
        }
        const std::string got = outputs[slot];
        if (!(got == "*" || type == "*" || type == "COMBO" || got == type)) {
          problems.push_back(id + "." + name + ": " + got + " into " + type);
        }
        continue;
      }
      bool fits = type == "*";
      if (type == "INT") fits = value.is_number_integer();
      if (type == "FLOAT") fits = value.is_number();
      if (type == "STRING" || type == "COMBO") fits = value.is_string();
      if (type == "BOOLEAN") fits = value.is_boolean();
      if (!fits) problems.push_back(id + "." + name + ": literal " + value.dump() + " for " + type);
    }
  }
  return problems;
}

// Node ids whose content differs between two graphs (added, removed or changed).
inline std::set<std::string> changed_nodes(const nlohmann::json& before, const nlohmann::json& after) {
  std::set<std::string> out;
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (!after.contains(it.key()) || after[it.key()] != it.value()) out.insert(it.key());
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    if (!before.contains(it.key())) out.insert(it.key());
  }
  return out;
}

}  // namespace quorvel::backend::pipelines::testing
