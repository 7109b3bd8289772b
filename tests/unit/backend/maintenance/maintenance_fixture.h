// Shared pieces of the maintenance tests: a scripted engine client and the backend
// environment of the engine tests.
#pragma once

#include <zip.h>

#include <map>
#include <memory>
#include <mutex>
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


}  // namespace quorvel::backend::maintenance::testing
