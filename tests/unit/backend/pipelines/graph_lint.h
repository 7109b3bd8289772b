// Checks an engine graph (a shipped template or one built in code) against the node catalogue
// the stand-in engine also uses (tests/standins/engine/catalogue.json), the way the engine
// checks a submitted graph: every class known, every required input of an engine class there,
// links ([node id text, slot]) to existing output slots of a type the input takes, literals that
// convert to their type within the input's bounds, list values the list offers, no dependency
// cycle. Model file lists depend on the files present, so they are left to the stand-in. On top
// of the engine's checks, as a lint: no input the class does not declare, and each literal of its
// input's own kind (a whole number for INT, a text for a list). Answers the problems found, each
// naming the node, the input and the engine's error type.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// As the engine matches an output type to an input type: the same, "*" on either side, or
// comma-separated sets that share a type.
inline bool lint_types_fit(const std::string& received, const std::string& expected) {
  if (received == expected || received == "*" || expected == "*") return true;
  const auto split = [](const std::string& text) {
    std::set<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      std::string part = text.substr(start, comma - start);
      while (!part.empty() && part.front() == ' ') part.erase(part.begin());
      while (!part.empty() && part.back() == ' ') part.pop_back();
      parts.insert(part);
      if (comma == std::string::npos) return parts;
      start = comma + 1;
    }
  };
  const std::set<std::string> accepted = split(expected);
  for (const std::string& t : split(received)) {
    if (accepted.count(t)) return true;
  }
  return false;
}

// Python's int() and float() of a text: surrounding white space, a sign, "_" between digits;
// float() also takes a point, an exponent, "inf" and "nan".
inline std::optional<long double> lint_python_number(std::string text, bool whole) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.erase(text.begin());
  while (!text.empty() && space(text.back())) text.pop_back();
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      plain += text[i];
      continue;
    }
    const bool between = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                         std::isdigit(static_cast<unsigned char>(text[i + 1]));
    if (!between) return std::nullopt;
  }
  if (plain.empty()) return std::nullopt;
  const std::size_t digits_from = plain[0] == '+' || plain[0] == '-' ? 1 : 0;
  if (whole) {
    if (digits_from == plain.size()) return std::nullopt;
    for (std::size_t i = digits_from; i < plain.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(plain[i]))) return std::nullopt;
    }
  } else {
    for (char c : plain) {
      if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // strtold's hex forms
    }
  }
  char* end = nullptr;
  const long double value = std::strtold(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) return std::nullopt;
  return value;
}

// A JSON number as it is, whole numbers of either sign without a round trip through double.
inline long double lint_number(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return static_cast<long double>(number.get<unsigned long long>());
  if (number.is_number_integer()) return static_cast<long double>(number.get<long long>());
  return static_cast<long double>(number.get<double>());
}

// The engine's conversion of a literal to an INT or FLOAT input, or nothing when it fails.
inline std::optional<long double> lint_convert(const nlohmann::json& value, const std::string& type) {
  const bool whole = type == "INT";
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return lint_number(value);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (whole && !std::isfinite(d)) return std::nullopt;
    return whole ? std::trunc(static_cast<long double>(d)) : static_cast<long double>(d);
  }
  if (value.is_string()) return lint_python_number(value.get<std::string>(), whole);
  return std::nullopt;
}

inline bool lint_is_link(const nlohmann::json& value) {
  return value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number_integer() &&
         value[1].get<long long>() >= 0;
}

// The engine's error type for literal `value` of an input with `spec`, or "" when it passes.
inline std::string lint_value_error(const nlohmann::json& spec, const nlohmann::json& value) {
  const std::string type = spec.at("type");
  if (type == "INT" || type == "FLOAT") {
    const auto number = lint_convert(value, type);
    if (!number) return "invalid_input_type";
    if (spec.contains("min") && *number < lint_number(spec["min"])) return "value_smaller_than_min";
    if (spec.contains("max") && *number > lint_number(spec["max"])) return "value_bigger_than_max";
    return "";
  }
  // A list of model files depends on the files present: the stand-in checks those.
  if (spec.contains("options") && !spec.contains("models") && !spec.value("upload", false)) {
    for (const auto& offered : spec["options"]) {
      if (offered == value) return "";
    }
    return "value_not_in_list";
  }
  return "";
}

// Whether a literal has the kind its input type asks for (the lint's own rule).
inline bool lint_literal_kind_fits(const nlohmann::json& value, const std::string& type) {
  if (type == "*") return true;
  if (type == "INT") return value.is_number_integer();
  if (type == "FLOAT") return value.is_number();
  if (type == "STRING" || type == "COMBO") return value.is_string();
  if (type == "BOOLEAN") return value.is_boolean();
  return false;  // a connection type (IMAGE, MODEL, ...) only ever comes through a link
}

inline std::vector<std::string> graph_problems(const nlohmann::json& graph) {
  std::vector<std::string> problems;
  const auto& catalogue = node_catalogue();
  const auto known = [&](const nlohmann::json& node) {
    return node.is_object() && node.contains("class_type") && node["class_type"].is_string() &&
           catalogue.contains(node["class_type"].get<std::string>());
  };
  for (const auto& [id, node] : graph.items()) {
    if (!known(node)) {
      problems.push_back(id + ": missing_node_type " + (node.is_object() ? node.value("class_type", nlohmann::json()).dump() : "?"));
      continue;
    }
    const auto& cls = catalogue[node["class_type"].get<std::string>()];
    const auto& declared = cls["inputs"];
    const nlohmann::json& inputs = node.contains("inputs") ? node["inputs"] : nlohmann::json::object();
    if (cls.value("core", false)) {
      for (const auto& [name, spec] : declared.items()) {
        if (!spec.value("optional", false) && !inputs.contains(name)) {
          problems.push_back(id + "." + name + ": required_input_missing");
        }
      }
    }
    for (const auto& [name, value] : inputs.items()) {
      if (!declared.contains(name)) {
        problems.push_back(id + "." + name + ": undeclared input");
        continue;
      }
      const auto& spec = declared[name];
      const std::string type = spec["type"];
      if (value.is_array()) {
        // Not [node id, slot]: the engine's bad_linked_input. A node id the graph does not hold
        // (a number among others: the graph's ids are texts) fails the engine's lookup.
        if (value.size() != 2 || !(value[0].is_string() || value[0].is_number_integer()) || !value[1].is_number_integer()) {
          problems.push_back(id + "." + name + ": bad_linked_input " + value.dump());
          continue;
        }
        if (!value[0].is_string() || !graph.contains(value[0].get<std::string>())) {
          problems.push_back(id + "." + name + ": exception_during_inner_validation " + value.dump());
          continue;
        }
        const auto& source = graph[value[0].get<std::string>()];
        if (!known(source)) continue;  // reported on its own
        const auto& outputs = catalogue[source["class_type"].get<std::string>()]["outputs"];
        if (!lint_is_link(value) || value[1].get<std::size_t>() >= outputs.size()) {
          problems.push_back(id + "." + name + ": no output slot " + value.dump());
          continue;
        }
        const std::size_t slot = value[1].get<std::size_t>();
        if (!lint_types_fit(outputs[slot], type)) {
          problems.push_back(id + "." + name + ": return_type_mismatch " + outputs[slot].get<std::string>() + " into " + type);
        }
        continue;
      }
      if (const std::string error = lint_value_error(spec, value); !error.empty()) {
        problems.push_back(id + "." + name + ": " + error + " " + value.dump());
      } else if (!lint_literal_kind_fits(value, type)) {
        problems.push_back(id + "." + name + ": literal " + value.dump() + " for " + type);
      }
    }
  }
  // Dependency cycles, each reported once by the node where the walk closes it.
  std::map<std::string, int> state;  // 1 on the walk, 2 done
  std::function<void(const std::string&)> walk = [&](const std::string& id) {
    state[id] = 1;
    const auto& node = graph[id];
    if (node.is_object() && node.contains("inputs") && node["inputs"].is_object()) {
      for (const auto& [name, value] : node["inputs"].items()) {
        if (!lint_is_link(value) || !graph.contains(value[0].get<std::string>())) continue;
        const std::string source = value[0];
        if (state[source] == 1) problems.push_back(id + "." + name + ": dependency_cycle through " + source);
        if (state[source] == 0) walk(source);
      }
    }
    state[id] = 2;
  };
  for (const auto& [id, node] : graph.items()) {
    if (state[id] == 0) walk(id);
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
