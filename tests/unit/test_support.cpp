#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::test {
namespace fs = std::filesystem;

::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (condition()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << kWaitLimit.count() << " s for " << what << ", in vain";
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

platform::ProcessId ended_process_id() {
  platform::SpawnOptions options;
  options.argv = {"true"};
  platform::Child child;
  EXPECT_FALSE(platform::spawn(options, child));
  const platform::ProcessId id = child.pid();
  EXPECT_TRUE(child.wait_for(std::chrono::seconds(10)));
  return id;
}

namespace {

// How long one test (or a suite's set-up, or a test's tear-down) may run before the guard ends the
// program, unless QUORVEL_UNIT_HANG_S says otherwise: under CTest's 300 s, so the program names the
// test and cleans up before CTest kills it, which would leave both undone.
constexpr std::chrono::seconds kHangLimit{270};

// Names a test that runs past its limit, then ends every process the program started (with their
// descendants) and removes the program's temporary folder, and exits: a test killed from outside
// would leave processes whose parent became 1 and its folders behind.
class HangGuard : public ::testing::EmptyTestEventListener {
 public:
  HangGuard(std::chrono::seconds limit, fs::path temp_root) : limit_(limit), temp_root_(std::move(temp_root)) {
    std::thread([this] { watch(); }).detach();
  }

  void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override { arm("the set-up of the test environments"); }
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override { arm(std::string(suite.name()) + ", its set-up"); }
  void OnTestStart(const ::testing::TestInfo& test) override {
    arm(std::string(test.test_suite_name()) + "." + test.name() + " (" + test.file() + ":" + std::to_string(test.line()) + ")");
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    arm(std::string(test.test_suite_name()) + ", its tear-down after " + test.name());
  }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override { arm("the tear-down of the test environments"); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { arm("the end of the test program"); }

 private:
  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (what_.empty()) {
        changed_.wait(lock);
      } else if (std::chrono::steady_clock::now() < deadline_) {
        changed_.wait_until(lock, deadline_);
      } else {
        // The lock stays held: the test program starts no further test meanwhile.
        end_program();
      }
    }
  }

  [[noreturn]] void end_program() {
    std::fflush(stdout);
    std::fprintf(stderr, "\n[  HANG  ] %s ran past %lld s: its processes are ended and its temporary folder removed\n",
                 what_.c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    for (const platform::ProcessId child : platform::process_children(platform::current_process_id())) {
      platform::stop_process_tree(child, std::chrono::seconds(2));
    }
    std::error_code ec;
    fs::remove_all(temp_root_, ec);
    std::_Exit(1);
  }

  const std::chrono::seconds limit_;
  const fs::path temp_root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string what_;  // empty: disarmed
  std::chrono::steady_clock::time_point deadline_;
};

// A folder of the program's own under the system's temporary folder, made TMPDIR for the program
// and every process it starts, so whatever a test leaves there goes with it.
fs::path make_program_temp() {
  std::string pattern = (fs::temp_directory_path() / ("quorvel-unit-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make the test program's temporary folder");
  // Tests that run a piece as another user let it pass through to their own folders.
  ::chmod(pattern.c_str(), 0755);
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

std::chrono::seconds hang_limit() {
  if (const char* text = std::getenv("QUORVEL_UNIT_HANG_S"); text && std::atoi(text) > 0) {
    return std::chrono::seconds(std::atoi(text));
  }
  return kHangLimit;
}

}  // namespace
}  // namespace quorvel::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path temp = quorvel::test::make_program_temp();
  auto* guard = new quorvel::test::HangGuard(quorvel::test::hang_limit(), temp);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(guard);
  const int code = RUN_ALL_TESTS();
  // Kept, not deleted with the test framework: its thread watches the program's end as well.
  listeners.Release(guard);
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  return code;
}
