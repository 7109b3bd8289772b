// Shared pieces of the maintenance tests: a scripted engine client, the backend environment
// of the engine tests, archives read back and an installer held at work until released.
#pragma once

#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/engine/engine_client.h"
#include "backend/engine/engine_fixture.h"

namespace quorvel::backend::maintenance::testing {

// Canned replies by "METHOD target"; anything else is a refused connection.
class ScriptedEngine : public engine::EngineClient {
 public:
  std::map<std::string, engine::EngineResponse> replies;
  bool refuse = false;
  std::vector<std::string> calls;

  engine::EngineResponse send(const engine::EngineRequest& request) override {
    const std::string key = request.method + " " + request.target;
    {
      std::lock_guard guard(lock_);
      calls.push_back(key + (request.body.empty() ? "" : " " + request.body));
    }
    const auto it = replies.find(key);
    if (refuse || it == replies.end()) {
      throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
    }
    return it->second;
  }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, engine::milliseconds) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }

 private:
  std::mutex lock_;
};

using MaintenanceEnvironment = engine::testing::EngineEnvironment;

// One entry read back from an archive.
struct ZipEntry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  zip_uint32_t crc = 0;  // as the archive records it
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;  // external attributes: Unix mode in the upper 16 bits
};

// Every entry of an archive in memory, in order.
inline std::vector<ZipEntry> read_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_TRUE(archive);
  std::vector<ZipEntry> entries;
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime, st.crc};
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.data.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

// An installer whose runs show whether they overlapped: each run writes "begin <id>" to `runs`,
// keeps at work until released (two minutes at most), then writes "end <id>". Released when it
// goes, so that no installer outlives the test.
class GatedInstaller {
 public:
  explicit GatedInstaller(const std::filesystem::path& folder)
      : runs(folder / "installer-runs.txt"), release_file_(folder / "release-installers") {}
  ~GatedInstaller() { release(); }
  GatedInstaller(const GatedInstaller&) = delete;
  GatedInstaller& operator=(const GatedInstaller&) = delete;

  // The shell lines of one run.
  std::string run_lines() const {
    return "echo \"begin $$\" >> '" + runs.string() + "'\n"
           "i=0; while [ ! -f '" + release_file_.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
           "echo \"end $$\" >> '" + runs.string() + "'\n";
  }
  // Lets every run, at work or to come, go on to its end.
  void release() const { test::write_file(release_file_, ""); }
  // How many runs have begun.
  int begun() const {
    const std::string text = std::filesystem::exists(runs) ? test::read_file(runs) : "";
    int count = 0;
    for (std::size_t at = text.find("begin"); at != std::string::npos; at = text.find("begin", at + 1)) ++count;
    return count;
  }
  // "begin" and "end" in the order the runs wrote them.
  std::vector<std::string> steps() const {
    std::vector<std::string> lines;
    std::istringstream text(test::read_file(runs));
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(0, line.find(' ')));
    return lines;
  }

  const std::filesystem::path runs;

 private:
  std::filesystem::path release_file_;
};

}  // namespace quorvel::backend::maintenance::testing
