// The self-update modes, run through the real program in temporary folders.
#include "shell/update_modes.h"

#include <gtest/gtest.h>

#include "program_runner.h"
#include "shell/digest.h"
#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;
using testing::ProgramWorld;

// A world where the program at app/quorvel is an old version (a copy of /bin/true) and the
// new version (the built program) is staged and already copied beside it as the helper.
struct StagedProgramWorld : ProgramWorld {
  // Sets up the world in the order the apply mode expects. The old program is put in place and
  // made executable, and the built program is copied beside it as the helper. The same bytes are
  // staged in the updates folder, and a pending record describes them.
  StagedProgramWorld() {
    old_program = read_file("/bin/true");
    write_file(program(), old_program);
    fs::permissions(program(), fs::perms(0755));
    fs::copy_file(QUORVEL_EXE, helper());
    new_program = read_file(helper());
    write_file(updates() / "quorvel-update-9.0.0.exe", new_program);
    write_record(new_program);
  }
  fs::path helper() const { return program().string() + ".update.exe"; }
  fs::path backup() const { return program().string() + ".bak"; }
  void write_record(const std::string& content) const {
    // The record's sha256 and size are computed from the given content, so passing different bytes
    // gives a record that disagrees with the helper.
    const std::string digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    write_file(updates() / "pending-update.json",
               json{{"format", 1}, {"version", "9.0.0"}, {"exe_path", (updates() / "quorvel-update-9.0.0.exe").string()},
                    {"sha256", digest}, {"size", content.size()}}
                   .dump(2));
  }
  std::string old_program;
  std::string new_program;
};

TEST(ApplyMode, SwapsInTheVerifiedProgram) {
  StagedProgramWorld w;
  // Arguments are the apply flag, "0", the target program and the updates folder; --no-relaunch
  // keeps the swapped-in program from starting.
  const auto r = w.run(w.helper(), {"--apply-self-update", "0", w.program().string(), w.updates().string(), "--no-relaunch"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(w.program()) == w.new_program) << "the program is the new one";
  EXPECT_EQ(testing::mode_of(w.program()) & 0111, 0111u) << "the new program keeps its run bit";
  EXPECT_FALSE(fs::exists(w.backup()));
  EXPECT_FALSE(fs::exists(w.program().string() + ".stage.tmp"));
  EXPECT_FALSE(fs::exists(w.updates() / "pending-update.json"));
  EXPECT_EQ(w.log().find("Desktop starting"), std::string::npos) << "the apply mode starts no shell";
}

TEST(ApplyMode, RefusesAHelperThatIsNotTheRecordedProgram) {
  StagedProgramWorld w;
  w.write_record(w.new_program + "x");  // the record describes another file than the helper
  const auto r = w.run(w.helper(), {"--apply-self-update", "0", w.program().string(), w.updates().string(), "--no-relaunch"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(w.program()) == w.old_program) << "the program is still the old one";
  EXPECT_FALSE(fs::exists(w.backup()));
  EXPECT_FALSE(fs::exists(w.program().string() + ".stage.tmp"));
  EXPECT_TRUE(fs::exists(w.updates() / "pending-update.json"));
  // One extra byte makes the sizes differ by exactly one, and the log names both:
  // new_program.size() + 1 as recorded and new_program.size() as found.
  const std::string size_line = "Self-update not applied: the helper does not match the pending update record (size " +
                                std::to_string(w.new_program.size() + 1) + " recorded, " +
                                std::to_string(w.new_program.size()) + " found)";
  EXPECT_NE(w.log().find(size_line), std::string::npos) << "the desktop log says why:\n" << w.log();

  // Each way of not matching names itself.
  fs::remove(w.data() / "desktop.log");
  // With both the log and the record gone, a run without --no-relaunch hits the no-record case. It
  // still exits 0 and logs that the installed program starts again.
  fs::remove(w.updates() / "pending-update.json");
  EXPECT_EQ(w.run(w.helper(), {"--apply-self-update", "0", w.program().string(), w.updates().string()}).exit_code, 0);
  EXPECT_NE(w.log().find("Self-update not applied: the helper does not match the pending update record (no readable "
                         "record); starting the installed program again"),
            std::string::npos)
      << w.log();
}

TEST(ApplyMode, RefusesPathsTheShellWouldNotPass) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const StagedProgramWorld&)> args;
  };
  // Each case returns the last two arguments; the first case creates a real program file
  // elsewhere, so only its location differs from the installed one.
  const std::vector<Case> cases = {
      {"another program as target",
       [](const StagedProgramWorld& w) {
         write_file(w.root() / "other" / "quorvel", w.old_program);
         return std::vector<std::string>{(w.root() / "other" / "quorvel").string(), w.updates().string()};
       }},
      {"relative target", [](const StagedProgramWorld&) { return std::vector<std::string>{"app/quorvel", "updates"}; }},
      {"a foreign update folder",
       [](const StagedProgramWorld& w) {
         fs::create_directories(w.root() / "elsewhere" / "updates");
         return std::vector<std::string>{w.program().string(), (w.root() / "elsewhere" / "updates").string()};
       }},
  };
  for (const Case& c : cases) {
    StagedProgramWorld w;
    std::vector<std::string> args{"--apply-self-update", "0"};
    for (auto& a : c.args(w)) args.push_back(a);
    const auto r = w.run(w.helper(), args);
    // A refused path ends with exit code 2 and "refused" on stderr, and both the program and the
    // helper are left as they were.
    EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << c.name;
    EXPECT_TRUE(read_file(w.program()) == w.old_program) << c.name;
    EXPECT_TRUE(fs::exists(w.helper())) << c.name;
  }
}

TEST(ApplyMode, ABackupThatCannotBeMadeLeavesTheOldProgram) {
  StagedProgramWorld w;
  write_file(w.backup() / "held", "x");  // a non-empty folder in the backup's place: every move fails
  const auto started = std::chrono::steady_clock::now();
  const auto r = w.run(w.helper(), {"--apply-self-update", "0", w.program().string(), w.updates().string(), "--no-relaunch"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The 5 s lower bound leaves slack under the retry period named in the message.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the move is retried for 6 s";
  EXPECT_TRUE(read_file(w.program()) == w.old_program) << "the program is still the old one";
  // After the backup fails, the stage file is cleaned up but the record stays, so the update can
  // be tried again.
  EXPECT_FALSE(fs::exists(w.program().string() + ".stage.tmp"));
  EXPECT_TRUE(fs::exists(w.backup() / "held"));
  EXPECT_TRUE(fs::exists(w.updates() / "pending-update.json"));
}

TEST(ApplyMode, FullRoundTripStartsTheNewProgramWhichCleansUp) {
  StagedProgramWorld w;
  // Without --no-relaunch, the apply mode starts the new program, which removes the helper, the
  // backup and the staged file.
  const auto r = w.run(w.helper(), {"--apply-self-update", "0", w.program().string(), w.updates().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(w.program()) == w.new_program) << "the program is the new one";
  // The new program runs its clean-up beside a normal start (which ends after setup here).
  EXPECT_TRUE(testing::eventually([&] {
    return !fs::exists(w.helper()) && !fs::exists(w.backup()) && !fs::exists(w.updates() / "quorvel-update-9.0.0.exe") &&
           w.log().find("Desktop starting") != std::string::npos;
  })) << w.log();
  EXPECT_FALSE(fs::exists(w.updates() / "pending-update.json"));
}

}  // namespace
}  // namespace quorvel::shell
