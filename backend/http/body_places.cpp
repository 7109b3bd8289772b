#include "backend/http/body_places.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "backend/http/listener.h"
#include "platform/file.h"
#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend {

BodyPlaces::BodyPlaces(std::size_t count, std::chrono::milliseconds wait) : free_(count), wait_(wait) {}

BodyPlaces::Held::~Held() {
  if (places_) places_->give_back(client_);
}

BodyPlaces::Held& BodyPlaces::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (places_) places_->give_back(client_);
    places_ = std::exchange(other.places_, nullptr);
    client_ = std::move(other.client_);
  }
  return *this;
}

std::uint64_t BodyPlaces::next_in_turn() const {
  std::uint64_t best = queue_.begin()->first;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (const auto& [ticket, client] : queue_) {
    const auto it = holding_.find(client);
    const std::size_t held = it == holding_.end() ? 0 : it->second;
    if (held < fewest) {
      fewest = held;
      best = ticket;
      if (held == 0) break;
    }
  }
  return best;
}

std::optional<BodyPlaces::Held> BodyPlaces::take(const std::string& client) {
  {
    std::lock_guard lock(lock_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      ++holding_[client];
      return Held(this, client);
    }
  }
  // A request that waits does not count against its listener's cap but against the budget of
  // waiting ones; when that is spent, it is refused at once.
  WaitOutsideCap outside_cap;
  if (!outside_cap) return std::nullopt;
  std::unique_lock lock(lock_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.emplace(ticket, client);
  const bool got = freed_.wait_for(lock, wait_, [&] { return free_ > 0 && next_in_turn() == ticket; });
  queue_.erase(ticket);
  // The next in line may go now: a place is left, or this request stopped waiting.
  freed_.notify_all();
  if (!got) return std::nullopt;
  --free_;
  ++holding_[client];
  return Held(this, client);
}

std::size_t BodyPlaces::waiting() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

void BodyPlaces::give_back(const std::string& client) {
  {
    std::lock_guard lock(lock_);
    ++free_;
    if (const auto it = holding_.find(client); it != holding_.end() && --it->second == 0) holding_.erase(it);
  }
  freed_.notify_all();
}

BodyPlaces& image_places() {
  static auto* places = new BodyPlaces(kImagePlaces, kPlaceWait);  // outlives every connection thread
  return *places;
}

namespace {

// Bodies that arrive before their requests take a place: a few small ones in memory, the rest in
// unnamed files, and each client's together within a share, so that neither many slow senders nor
// one client's many requests can fill the memory or keep another client's bodies out.
constexpr std::uint64_t kSpoolMemory = 32ull << 20;      // all bodies held in memory at once
constexpr std::uint64_t kSpoolMemoryBody = 4ull << 20;   // a larger body always goes to a file
constexpr std::uint64_t kClientSpool = 400ull << 20;     // one client's bodies at once: four of the largest
constexpr std::size_t kReplayPiece = 256 * 1024;

class SpoolShares {
 public:
  // Reserves `bytes` of `client`'s share; false when it is spent. `memory`: they may be held in memory.
  bool reserve(const std::string& client, std::uint64_t bytes, bool& memory) {
    std::lock_guard guard(lock_);
    const auto it = by_client_.find(client);
    const std::uint64_t used = it == by_client_.end() ? 0 : it->second;
    if (bytes > kClientSpool - used) return false;
    by_client_[client] = used + bytes;
    memory = bytes <= kSpoolMemoryBody && bytes <= kSpoolMemory - in_memory_;
    if (memory) in_memory_ += bytes;
    return true;
  }
  void release(const std::string& client, std::uint64_t bytes, bool memory) {
    std::lock_guard guard(lock_);
    if (memory) in_memory_ -= bytes;
    if (const auto it = by_client_.find(client); it != by_client_.end() && (it->second -= bytes) == 0) {
      by_client_.erase(it);
    }
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::uint64_t> by_client_;
  std::uint64_t in_memory_ = 0;
};

SpoolShares& spool_shares() {
  static auto* shares = new SpoolShares;  // outlives every connection thread
  return *shares;
}

// One body as it arrives, before its request has a place.
class BodySpool {
 public:
  BodySpool() = default;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool() {
    if (reserved_) spool_shares().release(client_, reserved_, memory_);
  }

  // Reserves `bytes` (the most the body may bring) of `client`'s share; false when it is spent.
  bool open(const std::string& client, std::uint64_t bytes) {
    if (!spool_shares().reserve(client, bytes, memory_)) return false;
    client_ = client;
    reserved_ = bytes;
    if (memory_) return true;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (!ec) file_ = platform::unnamed_file(folder, ec);
    failed_ = !file_;
    if (failed_) std::fprintf(stderr, "cannot keep a request body: %s\n", ec.message().c_str());
    return !failed_;
  }
  bool append(std::string_view piece) {
    if (failed_) return false;
    size_ += piece.size();
    if (memory_) {
      text_.append(piece);
    } else if (const auto ec = file_.write_all(piece)) {
      std::fprintf(stderr, "cannot keep a request body: %s\n", ec.message().c_str());
      failed_ = true;
    }
    return !failed_;
  }
  // Hands the body to `sink` piece by piece; false when it refused one or the file failed.
  bool replay(const Request::BodySink& sink) {
    if (memory_) return sink(text_);
    std::string piece(kReplayPiece, '\0');
    for (std::uint64_t at = 0; at < size_;) {
      std::error_code ec;
      const std::size_t n = file_.read_at(piece.data(), std::min<std::uint64_t>(piece.size(), size_ - at), at, ec);
      if (ec || n == 0) {
        failed_ = true;
        return false;
      }
      if (!sink(std::string_view(piece.data(), n))) return false;
      at += n;
    }
    return true;
  }
  // The whole body.
  bool take_text(std::string& out) {
    if (memory_) {
      out = std::move(text_);
      return true;
    }
    out.clear();
    out.reserve(size_);
    return replay([&out](std::string_view piece) {
      out.append(piece);
      return true;
    });
  }
  bool failed() const { return failed_; }

 private:
  std::string client_;
  std::uint64_t reserved_ = 0;
  bool memory_ = false;
  bool failed_ = false;
  std::uint64_t size_ = 0;
  std::string text_;
  platform::File file_;
};

std::optional<std::uint64_t> content_length(const Request& request) {
  return parse_digits(trim_ascii(request.header("Content-Length").value_or("")));
}

// drop_body through the connection's own reader.
void drop_with(const Request& request, const std::function<bool(std::size_t, const Request::BodySink&)>& read_to,
               std::size_t limit) {
  const auto expect = request.header("Expect");
  if (expect && lower_ascii(trim_ascii(*expect)) == "100-continue") return;
  if (read_to) read_to(limit, [](std::string_view) { return true; });
}

}  // namespace

void drop_body(Request& request, std::size_t limit) { drop_with(request, request.read_body_to, limit); }

PlaceForRequest::PlaceForRequest(BodyPlaces* places, Request& request) : places_(places), request_(request) {
  if (!places_) return;
  read_body_ = std::move(request.read_body);
  read_body_to_ = std::move(request.read_body_to);
  if (read_body_) {
    request.read_body = [this](std::size_t limit) { return read(limit, nullptr); };
  }
  if (read_body_to_) {
    request.read_body_to = [this](std::size_t limit, const Request::BodySink& sink) { return read(limit, &sink); };
  }
}

PlaceForRequest::~PlaceForRequest() {
  if (!places_) return;
  request_.read_body = std::move(read_body_);
  request_.read_body_to = std::move(read_body_to_);
}

bool PlaceForRequest::before_handler() {
  if (!places_ || held_ || refused_) return !refused_;
  const auto length = content_length(request_);
  if (request_.header("Transfer-Encoding") || (length && *length > 0)) return true;
  return take_place();
}

bool PlaceForRequest::take_place() {
  held_ = places_->take(request_.client);
  if (held_ && !left_while_waiting()) return true;
  refused_ = true;
  return false;
}

bool PlaceForRequest::read(std::size_t limit, const Request::BodySink* sink) {
  const auto pass = [&] {
    if (sink) return read_body_to_ && read_body_to_(limit, *sink);
    return read_body_ && read_body_(limit);
  };
  if (held_ || request_.body_read) return pass();
  if (refused_) return false;
  const auto length = content_length(request_);
  // A body over the route's limit is refused by the read itself, without a place.
  if (length && *length > limit) return pass();
  if (!read_body_to_) return take_place() && pass();
  // The body arrives first, however slowly its client sends it: no place is held meanwhile.
  BodySpool spool;
  if (!spool.open(request_.client, length ? *length : limit)) {
    refused_ = true;
    if (!spool.failed()) drop_with(request_, read_body_to_, limit);
    return false;
  }
  if (!read_body_to_(limit, [&spool](std::string_view piece) { return spool.append(piece); })) {
    refused_ = spool.failed();  // the service could not keep it: refused like a request without a place
    return false;
  }
  if (!take_place()) return false;
  const bool handed = sink ? spool.replay(*sink) : spool.take_text(request_.body);
  if (!handed && spool.failed()) refused_ = true;
  return handed;
}

bool PlaceForRequest::left_while_waiting() {
  // Nobody waits for the answer of a client that left meanwhile: its request is not run.
  if (!held_ || !request_.client_gone || !request_.client_gone()) return false;
  held_.reset();
  client_gone_ = true;
  return true;
}

}  // namespace quorvel::backend
