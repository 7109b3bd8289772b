#include "backend/engine/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quorvel::backend::engine {
namespace {

// Restores QUORVEL_COMFY_PORT when the test ends.
class SavedPortVariable {
 public:
  SavedPortVariable() {
    if (const char* v = ::getenv(kName)) saved_ = v;
  }
  ~SavedPortVariable() {
    if (saved_) ::setenv(kName, saved_->c_str(), 1);
    else ::unsetenv(kName);
  }
  static constexpr const char* kName = "QUORVEL_COMFY_PORT";

 private:
  std::optional<std::string> saved_;
};

TEST(EnginePort, FromTheEnvironmentWithALeadingPlus) {
  SavedPortVariable saved;
  const struct {
    const char* text;
    int port;
  } cases[] = {
      {"8190", 8190}, {"+8190", 8190}, {"+1", 1},       {"65535", 65535}, {"+65535", 65535},
      {"0", 18888},   {"+0", 18888},   {"65536", 18888}, {"", 18888},      {"+", 18888},
      {"++1", 18888}, {"-5", 18888},   {"8190x", 18888}, {"port", 18888},
  };
  for (const auto& c : cases) {
    ::setenv(SavedPortVariable::kName, c.text, 1);
    EXPECT_EQ(engine_port_from_environment(), c.port) << "\"" << c.text << "\"";
  }
  ::unsetenv(SavedPortVariable::kName);
  EXPECT_EQ(engine_port_from_environment(), 18888);
}

}  // namespace
}  // namespace quorvel::backend::engine
