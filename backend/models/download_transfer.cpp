#include "backend/models/download_transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/atomic_file.h"
#include "backend/models/model_downloads.h"
#include "backend/net/http_client.h"
#include "common/file_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace quorvel::backend::models {
namespace {

constexpr std::string_view kHtml = "下载源返回了网页，可能需要登录或同意许可";
constexpr std::string_view kOverflow = "下载数据超出预期大小，已中止，请更换镜像重试";
constexpr std::string_view kInterrupted = "连接中断，已保留进度，可重新下载继续";
constexpr std::string_view kNoRanges = "镜像不支持分段续传";
constexpr std::string_view kSegmentEnded = "分段连接提前中断";
constexpr std::string_view kWriteFailed = "文件读取或写入失败，请检查权限和设置";
constexpr std::string_view kRefusedAddress = "下载源跳转到了不允许的地址";
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kWaitStep{100};

// How one attempt ended: `retry` false goes to the next source at once.
struct AttemptFailure : std::runtime_error {
  AttemptFailure(std::string_view text, bool retry) : std::runtime_error(std::string(text)), retry(retry) {}
  bool retry;
};

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += glue;
    out += part;
  }
  return out;
}

bool final_status(long status) { return status == 403 || status == 404 || status == 410; }

[[noreturn]] void disk_full(const TransferSettings& settings) {
  throw TransferFailed("磁盘空间不足：" + settings.name);
}

// A failed request in words, or the cancel.
[[noreturn]] void raise_fetch_error(const net::FetchError& e, const TransferSettings& settings) {
  using F = net::FetchFailure;
  switch (e.kind) {
    case F::cancelled: throw TransferCancelled();
    case F::unexpected_type: throw AttemptFailure(kHtml, false);
    case F::too_large: throw AttemptFailure(kOverflow, false);
    case F::file:
      if (e.error_number == ENOSPC) disk_full(settings);
      throw AttemptFailure(kWriteFailed, false);
    case F::refused_scheme:
    case F::refused_host:
    case F::refused_user_info:
    case F::bad_redirect:
    case F::too_many_redirects: throw AttemptFailure(kRefusedAddress, false);
    case F::range_ignored:
    case F::bad_range: throw AttemptFailure(kNoRanges, true);
    case F::timed_out: throw AttemptFailure("无法连接：连接超时", true);
    case F::not_found: throw AttemptFailure("无法连接：找不到服务器", true);
    case F::refused_address: throw AttemptFailure("无法连接：服务器地址不被允许", false);
    case F::bad_url: throw AttemptFailure("无法连接：下载地址无效", false);
    case F::network: break;
  }
  throw AttemptFailure("无法连接：网络错误", true);
}

void check_status(long status) {
  if (status >= 200 && status < 300) return;
  throw AttemptFailure("HTTP " + std::to_string(status), !final_status(status));
}

class Transfer {
 public:
  Transfer(const fs::path& target, const SourceFacts& facts, const TransferSettings& settings,
           const TransferHooks& hooks)
      : target_(target), part_(partial_download_path(target)), meta_(download_meta_path(target)), facts_(facts), settings_(settings),
        hooks_(hooks) {}

  std::uint64_t run() {
    if (!exists_no_follow(target_)) {
      fetch_main();
      check_and_place();
    }
    fetch_companions();
    return regular_file_size(target_).value_or(0);
  }

 private:
  void check_cancel() const {
    if (hooks_.cancelled()) throw TransferCancelled();
  }

  // Waits `delay`, looking at the cancel flag every 0.1 s.
  void wait(std::chrono::milliseconds delay) const {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
      check_cancel();
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, until - Clock::now()));
    }
    check_cancel();
  }

  net::Request request(const std::string& url, std::chrono::milliseconds limit) const {
    net::Request r;
    r.url = url;
    r.headers = {"User-Agent: Quorvel/1.0"};
    r.rule = manifest_hop_rule(settings_.hosts);
    r.max_redirects = 5;
    r.proxy.use = net::ProxyRule::Use::system;
    r.proxy.direct_first = settings_.hosts.domestic;
    r.limits.connect = std::min(limit, settings_.connect);
    r.limits.no_data = limit;
    r.refused_types = {"text/html"};
    r.extra_ca_file = settings_.extra_ca_file;
    return r;
  }

  // ---- the main file ---------------------------------------------------------------------

  void fetch_main() {
    std::vector<std::string> errors;
    for (const SourceLink& source : facts_.sources) {
      check_cancel();
      hooks_.on_source(source.label.empty() ? "下载源" : source.label);
      std::string last;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
          fetch_from(source.url);
          return;
        } catch (const AttemptFailure& failure) {
          last = failure.what();
          if (!failure.retry) break;
          if (attempt + 1 < kAttempts) {
            const auto& delays = settings_.retry_delays;
            wait(delays.empty() ? std::chrono::milliseconds(0) : delays[std::min<std::size_t>(attempt, delays.size() - 1)]);
          }
        }
      }
      errors.push_back(source.label + "：" + last);
    }
    throw TransferFailed(errors.empty() ? "没有可用的下载源" : join(errors, "；"));
  }

  void fetch_from(const std::string& url) {
    const auto host = https_host(url);
    const std::uint64_t size = facts_.size.value_or(0);
    const bool single_part = exists_no_follow(part_) && !exists_no_follow(meta_);
    if (host && settings_.hosts.is_multi_range(*host) && size >= kRangeMinSize && !single_part) {
      if (ranged(url)) return;
    }
    single(url);
  }

  // Through "<meta>.tmp" and a rename, so a stop at any moment leaves the old or the new file.
  void save_meta(std::uint64_t size, const std::vector<Segment>& segments) {
    const std::string temp = meta_.string() + ".tmp";
    const std::string text = meta_text(size, segments);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), meta_.c_str()) != 0) {
      remove_quietly(temp);
      throw AttemptFailure(kWriteFailed, false);
    }
  }

  // False when the mirror offers no usable ranges.
  bool ranged(const std::string& url) {
    const std::uint64_t size = *facts_.size;
    {
      net::Request probe = request(url, settings_.probe);
      probe.range_first = 0;
      probe.range_last = 0;
      probe.expect_total = size;
      probe.limits.max_bytes = 1;
      probe.progress = [this](const net::Progress&) { return !hooks_.cancelled(); };
      net::Response answer;
      try {
        answer = net::fetch(probe);
      } catch (const net::FetchError& e) {
        using F = net::FetchFailure;
        if (e.kind == F::bad_range || e.kind == F::too_large || e.kind == F::range_ignored) return false;
        raise_fetch_error(e, settings_);
      }
      if (answer.status >= 300 || answer.status < 200) check_status(answer.status);
      if (answer.status != 206) return false;
    }

    std::vector<Segment> segments;
    const auto meta = read_small_file(meta_);
    const auto saved = meta ? parse_meta(*meta, size) : std::nullopt;
    if (saved && regular_file_size(part_) == size) {
      segments = *saved;
    } else {
      // A meta file that does not fit goes with its part: their bytes cannot be trusted.
      remove_quietly(meta_);
      remove_quietly(part_);
      const int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw AttemptFailure(kWriteFailed, false);
      const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
      ::close(fd);
      if (error != 0) {
        remove_quietly(part_);
        if (error == ENOSPC) disk_full(settings_);
        throw AttemptFailure(kWriteFailed, false);
      }
      segments = split_segments(size);
      try {
        save_meta(size, segments);
      } catch (...) {
        remove_quietly(part_);
        throw;
      }
    }
    run_segments(url, size, segments);
    return true;
  }

  struct Shared {
    std::mutex lock;
    std::vector<Segment> segments;
    Clock::time_point saved_at = Clock::now();
    std::optional<AttemptFailure> failure;
    std::optional<TransferFailed> fatal;
    bool cancelled = false;
  };

  std::uint64_t progress_of(const Shared& shared) const {
    std::uint64_t n = 0;
    for (const Segment& s : shared.segments) n += s.current - s.start;
    return n;
  }

  void run_segments(const std::string& url, std::uint64_t size, std::vector<Segment> segments) {
    Shared shared;
    shared.segments = std::move(segments);
    hooks_.on_progress(progress_of(shared), size);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < shared.segments.size(); ++i) {
      if (shared.segments[i].done()) continue;
      pool.emplace_back([this, &shared, &url, size, i] { run_segment(url, size, shared, i); });
    }
    for (std::thread& t : pool) t.join();
    std::lock_guard guard(shared.lock);
    try {
      save_meta(size, shared.segments);
    } catch (const AttemptFailure&) {
      // The next save or the part's own size decides; the failure below says what happened.
    }
    if (shared.cancelled || hooks_.cancelled()) throw TransferCancelled();
    if (shared.fatal) throw *shared.fatal;
    if (shared.failure) throw *shared.failure;
    for (const Segment& s : shared.segments) {
      if (!s.done()) throw AttemptFailure(kInterrupted, true);
    }
  }

  void run_segment(const std::string& url, std::uint64_t size, Shared& shared, std::size_t index) {
    const auto save_locked = [&] {
      try {
        save_meta(size, shared.segments);
        shared.saved_at = Clock::now();
      } catch (const AttemptFailure&) {
      }
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      Segment now;
      {
        std::lock_guard guard(shared.lock);
        if (shared.failure || shared.fatal || shared.cancelled) return;
        now = shared.segments[index];
      }
      if (now.done()) return;
      const std::uint64_t base = now.current;
      net::Request r = request(url, settings_.no_data);
      r.range_first = base;
      r.range_last = now.end;
      r.expect_total = size;
      r.file = net::FileSink{part_, base, false, false};
      r.limits.max_bytes = now.end - base + 1;
      r.progress = [&](const net::Progress& p) {
        std::uint64_t total_now = 0;
        {
          std::lock_guard guard(shared.lock);
          shared.segments[index].current = base + p.received;
          if (Clock::now() - shared.saved_at >= kMetaSaveEvery) save_locked();
          total_now = progress_of(shared);
        }
        hooks_.on_progress(total_now, std::nullopt);
        return !hooks_.cancelled();
      };
      std::optional<AttemptFailure> failure;
      try {
        const net::Response answer = net::fetch(r);
        std::lock_guard guard(shared.lock);
        if (answer.status == 206) shared.segments[index].current = base + answer.written;
        if (answer.status < 200 || answer.status >= 300) {
          failure.emplace("HTTP " + std::to_string(answer.status), !final_status(answer.status));
        } else if (answer.status != 206) {
          failure.emplace(kNoRanges, true);
        } else if (!shared.segments[index].done()) {
          failure.emplace(kSegmentEnded, true);
        }
      } catch (const net::FetchError& e) {
        using F = net::FetchFailure;
        if (e.kind == F::too_large) {
          failure.emplace(kNoRanges, true);
        } else if (e.kind == F::network && shared_progress(shared, index) > base) {
          failure.emplace(kSegmentEnded, true);
        } else {
          try {
            raise_fetch_error(e, settings_);
          } catch (const AttemptFailure& f) {
            failure = f;
          } catch (const TransferCancelled&) {
            std::lock_guard guard(shared.lock);
            shared.cancelled = true;
            save_locked();
            return;
          } catch (const TransferFailed& f) {
            std::lock_guard guard(shared.lock);
            shared.fatal = f;
            save_locked();
            return;
          }
        }
      }
      hooks_.on_progress(total_of(shared), std::nullopt);
      if (!failure) {
        std::lock_guard guard(shared.lock);
        save_locked();
        return;
      }
      {
        std::lock_guard guard(shared.lock);
        save_locked();
        if (!failure->retry || attempt + 1 == kAttempts) {
          if (!shared.failure) shared.failure = failure;
          return;
        }
      }
      try {
        const auto& delays = settings_.retry_delays;
        wait(delays.empty() ? std::chrono::milliseconds(0) : delays[std::min<std::size_t>(attempt, delays.size() - 1)]);
      } catch (const TransferCancelled&) {
        std::lock_guard guard(shared.lock);
        shared.cancelled = true;
        return;
      }
    }
  }

  std::uint64_t shared_progress(Shared& shared, std::size_t index) {
    std::lock_guard guard(shared.lock);
    return shared.segments[index].current;
  }
  std::uint64_t total_of(Shared& shared) {
    std::lock_guard guard(shared.lock);
    return progress_of(shared);
  }

  void single(const std::string& url) {
    const std::uint64_t size = facts_.size.value_or(0);
    if (exists_no_follow(meta_)) {
      // A ranged download's part may have holes: it cannot be continued as one stream.
      remove_quietly(meta_);
      remove_quietly(part_);
    }
    std::uint64_t have = regular_file_size(part_).value_or(0);
    if (have > size) {
      remove_quietly(part_);
      have = 0;
    }
    if (size > 0 && have == size) return;
    bool retried_416 = false;
    for (;;) {
      check_cancel();
      const bool ranged = have > 0;
      net::Request r = request(url, settings_.no_data);
      if (ranged) r.range_first = have;
      r.file = net::FileSink{part_, have, false, !ranged};
      if (size > 0) r.limits.max_bytes = size - have;
      const std::uint64_t base = have;
      std::uint64_t received = 0;
      r.progress = [&](const net::Progress& p) {
        received = p.received;
        hooks_.on_progress(base + p.received, std::nullopt);
        return !hooks_.cancelled();
      };
      hooks_.on_progress(base, std::nullopt);
      net::Response answer;
      try {
        answer = net::fetch(r);
      } catch (const net::FetchError& e) {
        using F = net::FetchFailure;
        if (e.kind == F::range_ignored) {
          // The mirror answered the whole file: it starts again from the first byte.
          have = 0;
          continue;
        }
        if (e.kind == F::too_large) {
          remove_quietly(part_);
          throw AttemptFailure(kOverflow, false);
        }
        if (e.kind == F::network && received > 0) throw AttemptFailure(kInterrupted, true);
        raise_fetch_error(e, settings_);
      }
      if (answer.status == 416 && ranged && !retried_416) {
        remove_quietly(part_);
        have = 0;
        retried_416 = true;
        continue;
      }
      check_status(answer.status);
      const std::uint64_t now = regular_file_size(part_).value_or(0);
      hooks_.on_progress(now, std::nullopt);
      if (size > 0 && now > size) {
        remove_quietly(part_);
        throw AttemptFailure(kOverflow, false);
      }
      if (size > 0 && now < size) throw AttemptFailure(kInterrupted, true);
      return;
    }
  }

  // ---- check and place -------------------------------------------------------------------

  void check_and_place() {
    remove_quietly(meta_);
    hooks_.on_verify(0);
    const std::uint64_t have = regular_file_size(part_).value_or(0);
    if (facts_.size && have != *facts_.size) {
      remove_quietly(part_);
      throw TransferFailed("文件大小不一致（" + std::to_string(have) + " / " + std::to_string(*facts_.size) +
                           "），已删除，请重试");
    }
    if (facts_.sha256) {
      const std::string digest = hash_part(have);
      if (lower_ascii(digest) != lower_ascii(*facts_.sha256)) {
        remove_quietly(part_);
        throw TransferFailed("SHA256 校验失败，文件已删除，请重试或更换网络");
      }
    }
    if (!rename_no_replace(part_, target_)) {
      remove_quietly(part_);
      throw TransferFailed("同名文件已存在，未覆盖");
    }
  }

  std::string hash_part(std::uint64_t size) {
    const int fd = ::open(part_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TransferFailed(std::string(kWriteFailed));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> block(kHashBlock);
    std::uint64_t done = 0;
    bool failed = false;
    for (;;) {
      if (hooks_.cancelled()) {
        ::close(fd);
        throw TransferCancelled();
      }
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
      hooks_.on_verify(size == 0 ? 99 : static_cast<int>(std::min<std::uint64_t>(99, done * 100 / size)));
    }
    ::close(fd);
    if (failed) throw TransferFailed(std::string(kWriteFailed));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return to_hex(std::span<const std::uint8_t>(digest, length));
  }

  // ---- companions ------------------------------------------------------------------------

  void fetch_companions() {
    const fs::path folder = target_.parent_path();
    for (const CompanionFacts& companion : facts_.companions) {
      const fs::path dest = folder / companion.name;
      if (exists_no_follow(dest)) continue;
      const fs::path part = dest.string() + ".quorvel-part";
      std::vector<std::string> errors;
      bool placed = false;
      for (const SourceLink& source : companion.sources) {
        check_cancel();
        try {
          net::Request r = request(source.url, settings_.no_data);
          r.limits.max_bytes = kCompanionMaxBytes;
          r.progress = [this](const net::Progress&) { return !hooks_.cancelled(); };
          net::Response answer;
          try {
            answer = net::fetch(r);
          } catch (const net::FetchError& e) {
            if (e.kind == net::FetchFailure::unexpected_type) throw AttemptFailure("下载源返回了网页", false);
            if (e.kind == net::FetchFailure::too_large) throw AttemptFailure("配套文件超过 32 MiB", false);
            raise_fetch_error(e, settings_);
          }
          check_status(answer.status);
          if (answer.body.empty()) throw AttemptFailure("配套文件为空", false);
          if (companion.size && answer.body.size() != *companion.size) {
            throw AttemptFailure("文件大小不一致（" + std::to_string(answer.body.size()) + " / " +
                                     std::to_string(*companion.size) + "）",
                                 false);
          }
          if (companion.sha256 && lower_ascii(sha256_hex(answer.body)) != lower_ascii(*companion.sha256)) {
            throw AttemptFailure("SHA256 校验失败", false);
          }
          if (write_file_atomic(part, answer.body)) throw AttemptFailure(kWriteFailed, false);
          if (!rename_no_replace(part, dest)) remove_quietly(part);  // it appeared meanwhile: keep that one
          placed = true;
          break;
        } catch (const AttemptFailure& failure) {
          remove_quietly(part);
          errors.push_back(source.label + "：" + failure.what());
        }
      }
      if (!placed) {
        throw TransferFailed("配套配置 " + companion.name + " 下载失败：" +
                             (errors.empty() ? std::string("无可用下载源") : join(errors, "；")));
      }
    }
  }

  fs::path target_;
  fs::path part_;
  fs::path meta_;
  const SourceFacts& facts_;
  const TransferSettings& settings_;
  const TransferHooks& hooks_;
};

}  // namespace

std::string partial_download_path(const fs::path& target) { return target.string() + ".quorvel-part"; }
std::string download_meta_path(const fs::path& target) { return partial_download_path(target) + ".meta.json"; }

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  throw TransferFailed(std::string(kWriteFailed));
}

std::uint64_t transfer_model(const fs::path& target, const SourceFacts& facts, const TransferSettings& settings,
                             const TransferHooks& hooks) {
  return Transfer(target, facts, settings, hooks).run();
}

}  // namespace quorvel::backend::models
