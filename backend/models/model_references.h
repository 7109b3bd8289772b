// Which model files the workflow templates and the features built in code need: the loader
// inputs that name files, the fixed additions and the required/optional split. Pure: the
// templates come in as parsed JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::models {

// One model file the inventory looks for, keyed by (category, name).
struct ModelReference {
  std::string category;              // diffusion, text, vae, lora or other
  std::string name;                  // as the templates write it (backslashes kept)
  std::vector<std::string> folders;  // engine model folders that may hold it, first = download folder
  std::vector<std::string> workflows;
  std::vector<std::string> required_workflows;
  std::vector<std::string> optional_workflows;

  bool optional() const { return required_workflows.empty(); }
};

// References in the order they were first recorded.
class ReferenceList {
 public:
  // Records that `workflow` uses the file: required moves it out of the optional list; an
  // optional use of a file the workflow already requires changes nothing.
  void record(const std::string& category, const std::string& name, const std::vector<std::string>& folders,
              const std::string& workflow, bool required);
  const std::vector<ModelReference>& items() const { return items_; }

 private:
  std::vector<ModelReference> items_;
  std::map<std::pair<std::string, std::string>, size_t> index_;
};

// A template: its file stem and its nodes in member order.
struct WorkflowTemplate {
  std::string stem;
  nlohmann::ordered_json nodes;
};

// Template stems that name no model of their own in the inventory.
bool template_excluded(std::string_view stem);

// The references of the templates (already sorted by path) followed by the fixed additions.
std::vector<ModelReference> collect_references(const std::vector<WorkflowTemplate>& templates);

// The engine model folders of a category ("other" has none of its own).
std::vector<std::string> category_folders(std::string_view category);

}  // namespace quorvel::backend::models
