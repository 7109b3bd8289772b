// Remote work of the engine version switch (listing a remote's references, fetching one tag)
// in a helper process of our own executable (`--git-remote`): libgit2 has no network time-out,
// so the backend kills that process's group at its deadline instead of hanging.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::backend::maintenance {

// The helper mode: `list URL` or `fetch REPO URL TAG [EXPECTED_COMMIT]`; prints one JSON line
// (`ok`, then `refs` or `commit`, or `error`) and answers 0, or 2 for a failure.
int run_git_remote_mode(int argc, char** argv);

struct RemoteDeadlines {
  std::chrono::milliseconds list{20'000};                    // per candidate
  std::chrono::milliseconds fetch_idle{60'000};              // without progress
  std::chrono::milliseconds fetch_total{15 * 60 * 1000};     // in all
};
RemoteDeadlines remote_deadlines();
void set_remote_deadlines(const RemoteDeadlines& deadlines);  // tests shorten them

// The program started in the helper mode; empty: this process's executable.
void set_git_remote_program(const std::filesystem::path& program);

struct RemoteRef {
  std::string name;    // refs/tags/v0.45.0, refs/tags/v0.46.3^{} for a peeled entry
  std::string oid;     // full hex
};

// What one helper run answered: its references or fetched commit, or the failure's text
// (libgit2's, or "timed out" after a kill).
struct RemoteResult {
  bool ok = false;
  std::vector<RemoteRef> refs;
  std::string commit;
  std::string error;
};

RemoteResult list_remote(const std::string& url);
// Fetches +refs/tags/<tag>:refs/tags/<tag> from `url` into `repo`. With `expected_commit`, a tag
// that does not peel to that commit is refused and the local tag left as it was.
RemoteResult fetch_tag(const std::filesystem::path& repo, const std::string& url, const std::string& tag,
                       const std::string& expected_commit = "");

}  // namespace quorvel::backend::maintenance
