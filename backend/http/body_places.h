// Places for requests that carry large bodies or pictures. A request of such a route takes a
// place before its body is read and keeps it until its reply is made, so only a few of those
// bodies are ever held and decoded at once, however many connections send them; the others wait
// their turn (first come, first served) for a limited time and are then refused with a message
// that says to try again. Routes declare their places in their rows (`RouteDecl::places`); the
// router takes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "backend/http/message.h"

namespace quorvel::backend {

// The refusal of a request that found no place in time (503).
inline constexpr std::string_view kNoPlace = "当前有其他图片正在处理，请稍后再试。";

// The image routes' places: as many as the decode gate lets decode at once.
inline constexpr std::size_t kImagePlaces = 2;
// How long an image request waits for a place: a user's page sends one request per tool at a time,
// so a short queue serves it better than a refusal, and the wait plus the work stays well inside
// the page's own time limit for a submission (60-120 s).
inline constexpr std::chrono::seconds kPlaceWait{30};

// A fixed number of places with a queue in front of them.
class BodyPlaces {
 public:
  BodyPlaces(std::size_t count, std::chrono::milliseconds wait);
  BodyPlaces(const BodyPlaces&) = delete;
  BodyPlaces& operator=(const BodyPlaces&) = delete;

  // One place, given back when it goes.
  class Held {
   public:
    Held(Held&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
    Held& operator=(Held&& other) noexcept;
    ~Held();

   private:
    friend class BodyPlaces;
    explicit Held(BodyPlaces* places) : places_(places) {}
    BodyPlaces* places_;
  };

  // A place once every earlier request has had one and one is free; nothing when none came
  // within the wait, or at once when the connection may not wait (its listener's budget of
  // waiting requests is spent).
  std::optional<Held> take();
  // Requests waiting for a place now.
  std::size_t waiting() const;

 private:
  void give_back();

  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t free_;
  std::chrono::milliseconds wait_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> queue_;  // the tickets of waiting requests, oldest first
};

// The places every image route shares.
BodyPlaces& image_places();

// Reads a refused request's body and drops it piece by piece (at most `limit` bytes), so that the
// connection can serve on; a client that waits for "100 Continue" is not asked for its body (its
// connection ends with the reply instead).
void drop_body(Request& request, std::size_t limit);

// A request of a row with places, for the time it is dispatched: its first body read takes a place
// first (after whatever the route checks from the head alone), and a request without a body takes
// one before its handler runs. A request that finds none has its body dropped, and its reply is
// the refusal whatever the route answers; one whose client left while it waited is refused the
// same way, without reading its body, and its connection ends. The place goes when this does.
class PlaceForRequest {
 public:
  PlaceForRequest(BodyPlaces* places, Request& request);
  ~PlaceForRequest();
  PlaceForRequest(const PlaceForRequest&) = delete;
  PlaceForRequest& operator=(const PlaceForRequest&) = delete;

  // Takes the place now unless the request carries a body; false when it was refused.
  bool before_handler();
  bool refused() const { return refused_; }
  // Refused because the client had left when the place came.
  bool client_gone() const { return client_gone_; }

 private:
  bool take(std::size_t limit);
  bool left_while_waiting();

  BodyPlaces* places_;
  Request& request_;
  std::function<bool(std::size_t)> read_body_;
  std::function<bool(std::size_t, const Request::BodySink&)> read_body_to_;
  std::optional<BodyPlaces::Held> held_;
  bool refused_ = false;
  bool client_gone_ = false;
};

}  // namespace quorvel::backend
