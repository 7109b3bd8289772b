#include "backend/http/body_places.h"

#include "backend/http/listener.h"
#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend {

BodyPlaces::BodyPlaces(std::size_t count, std::chrono::milliseconds wait) : free_(count), wait_(wait) {}

BodyPlaces::Held::~Held() {
  if (places_) places_->give_back();
}

BodyPlaces::Held& BodyPlaces::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (places_) places_->give_back();
    places_ = std::exchange(other.places_, nullptr);
  }
  return *this;
}

std::optional<BodyPlaces::Held> BodyPlaces::take() {
  {
    std::lock_guard lock(lock_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return Held(this);
    }
  }
  // A request that waits does not count against its listener's cap but against the budget of
  // waiting ones; when that is spent, it is refused at once.
  WaitOutsideCap outside_cap;
  if (!outside_cap) return std::nullopt;
  std::unique_lock lock(lock_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.insert(ticket);
  const bool got = freed_.wait_for(lock, wait_, [&] { return free_ > 0 && *queue_.begin() == ticket; });
  queue_.erase(ticket);
  // The next in line may go now: a place is left, or this request stopped waiting.
  freed_.notify_all();
  if (!got) return std::nullopt;
  --free_;
  return Held(this);
}

std::size_t BodyPlaces::waiting() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

void BodyPlaces::give_back() {
  {
    std::lock_guard lock(lock_);
    ++free_;
  }
  freed_.notify_all();
}

BodyPlaces& image_places() {
  static auto* places = new BodyPlaces(kImagePlaces, kPlaceWait);  // outlives every connection thread
  return *places;
}

namespace {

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
    request.read_body = [this](std::size_t limit) { return take(limit) && read_body_(limit); };
  }
  if (read_body_to_) {
    request.read_body_to = [this](std::size_t limit, const Request::BodySink& sink) {
      return take(limit) && read_body_to_(limit, sink);
    };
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
  held_ = places_->take();
  refused_ = !held_ || left_while_waiting();
  return !refused_;
}

bool PlaceForRequest::take(std::size_t limit) {
  if (held_ || request_.body_read) return true;
  if (refused_) return false;
  // A body over the route's limit is refused by the read itself, without a place.
  if (const auto length = content_length(request_); length && *length > limit) return true;
  held_ = places_->take();
  if (held_ && !left_while_waiting()) return true;
  refused_ = true;
  if (!client_gone_) drop_with(request_, read_body_to_, limit);
  return false;
}

bool PlaceForRequest::left_while_waiting() {
  // Nobody waits for the answer of a client that left meanwhile: its request is not run.
  if (!held_ || !request_.client_gone || !request_.client_gone()) return false;
  held_.reset();
  client_gone_ = true;
  return true;
}

}  // namespace quorvel::backend
