// Failing a file-system write on purpose. The unit test program defines the C library's
// file-writing calls and forwards them to the real ones; libgit2 and the standard library call
// them through the dynamic linker, so their writes are counted too. While armed, every write
// (an open for writing, write, rename, unlink, mkdir, fsync …) is counted; the `nth` one fails:
//   no_space     it fails with ENOSPC without being done, as on a disk that filled (a removal,
//                which a full disk never refuses, is counted and goes through); the writes
//                after it go through (as once something freed space);
//   end_process  the process ends there (_exit with kEndedStatus) before the write, as a kill
//                would: arm it only in a forked child.
// Writes to the standard streams are not counted.
#pragma once

#include <cstddef>

namespace quorvel::test::write_faults {

enum class Fault { no_space, end_process };

// Starts counting from zero; `nth` 0 counts only.
void arm(std::size_t nth, Fault fault);
// Stops counting and failing; the writes counted since arm().
std::size_t disarm();
// The writes counted since arm().
std::size_t count();
// The exit code of a process ended by Fault::end_process.
inline constexpr int kEndedStatus = 86;

}  // namespace quorvel::test::write_faults
