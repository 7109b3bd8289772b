// The sageattention probe with stand-in interpreters: one that imports it, one that cannot,
// one that hangs (stopped at the limit with its children); each interpreter runs once.
#include "backend/pipelines/attention_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace quorvel::backend::pipelines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts and ends with reset_attention_probes_for_tests(), so a mode cached by an
// earlier test, or the run count, cannot carry over; the scripts live in the temporary `dir` owned
// by the fixture.
class AttentionProbe : public ::testing::Test {
 protected:
  void SetUp() override { reset_attention_probes_for_tests(); }
  void TearDown() override { reset_attention_probes_for_tests(); }

  // An executable script standing in for the engine's interpreter.
  std::string interpreter(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    // The body's last command sets the script's exit status, which the probe reads as whether the
    // import worked; mode 0755 lets it be started directly.
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  test::TempDir dir;
};

TEST_F(AttentionProbe, ImportableMeansSageAttentionAndRunsAsTheEngine) {
  const std::string log = (dir / "args").string();
  // The script logs its arguments, working directory and PYTHONUTF8, then exits 0 only when its
  // first three arguments are exactly "-s -c import sageattention".
  const std::string python = interpreter(
      "present", "echo \"$@|$(pwd)|$PYTHONUTF8\" > " + log + "\n[ \"$1 $2 $3\" = \"-s -c import sageattention\" ]");
  EXPECT_EQ(attention_mode(python, dir.path().string()), kSageAttention);
  EXPECT_EQ(test::read_file(log), "-s -c import sageattention|" + dir.path().string() + "|1\n");
}

TEST_F(AttentionProbe, AFailureOrAMissingInterpreterMeansSdpa) {
  // A script that exits 1, a path that does not exist and an absent engine folder all give SDPA
  // rather than an error.
  EXPECT_EQ(attention_mode(interpreter("missing", "exit 1"), dir.path().string()), kSdpaAttention);
  EXPECT_EQ(attention_mode((dir / "no-such-python").string(), dir.path().string()), kSdpaAttention);
  EXPECT_EQ(engine_attention_mode((dir / "not-an-engine").string()), kSdpaAttention);
}

TEST_F(AttentionProbe, AHangingInterpreterIsStoppedWithItsChildren) {
  const std::string pid_file = (dir / "child").string();
  // The shell backgrounds a sleep, writes its pid and waits, so stopping only the shell would
  // leave the sleep alive.
  const std::string python = interpreter("hanging", "sleep 60 &\necho $! > " + pid_file + "\nwait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(attention_mode(python, dir.path().string(), 500ms), kSdpaAttention);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const pid_t child = std::stoi(test::read_file(pid_file));
  bool gone = false;
  // Polls for up to 50 × 100 ms = 5 s; kill with signal 0 sends nothing and fails once no process
  // has that pid.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(AttentionProbe, EachInterpreterRunsOnceEvenWhenAskedTogether) {
  const std::string slow = interpreter("slow", "sleep 0.3\nexit 0");
  const std::string other = interpreter("other", "exit 1");
  // The slow probe is already running when six threads ask: even indices want `slow` (exits 0
  // after 0.3 s), odd ones `other` (exits 1).
  start_attention_probe(slow, dir.path().string());
  std::vector<std::thread> callers;
  std::vector<std::string> modes(6);
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] { modes[i] = attention_mode(i % 2 ? other : slow, dir.path().string()); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(modes[i], i % 2 ? kSdpaAttention : kSageAttention) << i;
  EXPECT_EQ(attention_mode(slow, dir.path().string()), kSageAttention);
  // Seven calls on two interpreters make two runs: concurrent callers share one run, and the later
  // call reuses its result.
  EXPECT_EQ(attention_probe_runs(), 2u);
}

TEST_F(AttentionProbe, AnEngineFolderIsProbedThroughItsOwnInterpreter) {
  const struct {
    const char* name;
    const char* exit;
    std::string_view mode;
  } cases[] = {{"with", "exit 0", kSageAttention}, {"without", "exit 1", kSdpaAttention}};
  for (const auto& c : cases) {
    const fs::path engine = dir / c.name;
    fs::create_directories(engine / "venv" / "bin");
    test::write_file(engine / "main.py", "");
    test::write_file(engine / "venv" / "bin" / "python", std::string("#!/bin/sh\n") + c.exit + "\n");
    ::chmod((engine / "venv" / "bin" / "python").c_str(), 0755);
    start_engine_attention_probe(engine.string());
    EXPECT_EQ(engine_attention_mode(engine.string()), c.mode) << c.name;
  }
  // Each folder's venv/bin/python exit code decides its mode; two runs for two folders means one
  // run per engine.
  EXPECT_EQ(attention_probe_runs(), 2u);
}

}  // namespace
}  // namespace quorvel::backend::pipelines
