/*
 * Reads and writes the engine's process record and the model-paths file in the configuration
 * folder. It reads the record's fields with strict type checks, so that a damaged record yields 0
 * or false instead of a wrong value.
 */
#include "backend/engine/process_record.h"

#include <chrono>

#include "backend/atomic_file.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

nlohmann::ordered_json read_record(const fs::path& config_dir) {
  const auto value = read_json_file(config_dir / kRecordFile);
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json::object();
}

void write_record(const fs::path& config_dir, const nlohmann::ordered_json& value) {
  write_json_atomic(config_dir / kRecordFile, value);
}

long record_pid(const nlohmann::json& record) {
  const auto it = record.find("pid");
  if (it == record.end()) return 0;
  // Integers count only when positive: 1234 gives 1234, while 0 or -5 give 0.
  if (it->is_number_integer() && it->get<long long>() > 0) return static_cast<long>(it->get<long long>());
  // A float counts only when whole and at least 1: 1234.0 gives 1234, and 1234.5 gives 0.
  if (it->is_number_float() && it->get<double>() >= 1 && it->get<double>() == static_cast<long>(it->get<double>())) {
    return static_cast<long>(it->get<double>());
  }
  return 0;
}

bool record_flag(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool record_names(const nlohmann::json& record, long pid, double created) {
  const auto c = record.find("created");
  // The creation time is compared exactly as a double, so it matches only when the stored number
  // equals the one read from the process.
  return record_pid(record) == pid && c != record.end() && c->is_number() && c->get<double>() == created;
}

nlohmann::ordered_json model_paths_document(const std::string& models_dir) {
  nlohmann::ordered_json section;
  section["base_path"] = models_dir;
  section["is_default"] = true;
  // Each listed model kind maps to a subfolder of the same name under base_path.
  for (const char* name : {"checkpoints", "configs", "loras", "vae", "text_encoders", "clip", "diffusion_models",
                           "unet", "upscale_models", "facerestore_models", "clip_vision", "controlnet", "embeddings",
                           "vosr2", "model_patches", "background_removal", "ultralytics", "sams", "sam2",
                           "grounding-dino", "bert-base-uncased", "LLM", "llm"}) {
    section[name] = name;
  }
  // These kinds map to folders whose names differ from their keys, including nested ultralytics
  // subfolders.
  section["seedvr2"] = "SEEDVR2";
  section["ultralytics_bbox"] = "ultralytics/bbox";
  section["ultralytics_segm"] = "ultralytics/segm";
  nlohmann::ordered_json document;
  // The whole section sits under a single top-level key.
  document["quorvel"] = std::move(section);
  return document;
}

fs::path write_model_paths(const fs::path& config_dir, const std::string& models_dir) {
  const fs::path path = config_dir / kModelPathsFile;
  write_json_atomic(path, model_paths_document(models_dir));
  return path;
}

double epoch_now() {
  // Fractional seconds from the system clock.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::backend::engine
