// Places for requests that carry large bodies or pictures. A request of such a route takes a
// place once its body has arrived (kept meanwhile in a little memory or, when large, in an
// unnamed file) and keeps it until its reply is made, so only a few of those bodies are ever
// decoded at once, however many connections send them, and a client that sends slowly holds no
// place while it does. The others wait their turn (in turn per client, first come first within
// one) for a limited time and are then refused with a message that says to try again. Routes
// declare their places in their rows (`RouteDecl::places`); the router takes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
    Held(Held&& other) noexcept : places_(std::exchange(other.places_, nullptr)), client_(std::move(other.client_)) {}
    Held& operator=(Held&& other) noexcept;
    ~Held();

   private:
    friend class BodyPlaces;
    Held(BodyPlaces* places, std::string client) : places_(places), client_(std::move(client)) {}
    BodyPlaces* places_;
    std::string client_;
  };

  // A place for `client` once it is this request's turn and one is free: the turn goes to the
  // client that holds the fewest places now, and within that to the request that came first.
  // Nothing when none came within the wait, or at once when the connection may not wait (its
  // listener's budget of waiting requests is spent).
  std::optional<Held> take(const std::string& client = {});
  // Requests waiting for a place now.
  std::size_t waiting() const;

 private:
  void give_back(const std::string& client);
  // The ticket whose turn it is; called with the lock held and the queue not empty.
  std::uint64_t next_in_turn() const;

  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t free_;
  std::chrono::milliseconds wait_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::string> queue_;  // ticket -> client of each waiting request, oldest first
  std::map<std::string, std::size_t> holding_;  // places held per client
};

// The places every image route shares.
BodyPlaces& image_places();

// Reads a refused request's body and drops it piece by piece (at most `limit` bytes), so that the
// connection can serve on; a client that waits for "100 Continue" is not asked for its body (its
// connection ends with the reply instead).
void drop_body(Request& request, std::size_t limit);

// A request of a row with places, for the time it is dispatched: its first body read (after
// whatever the route checks from the head alone) reads the whole body first, without a place,
// into a spool of its client's share, and then takes a place and hands the body on; a request
// without a body takes one before its handler runs. A request that finds none, or whose client's
// share of spooled bodies is spent, has its body dropped, and its reply is the refusal whatever
// the route answers; one whose client left while it waited is refused the same way, and its
// connection ends. The place goes when this does.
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
  bool take_place();
  bool read(std::size_t limit, const Request::BodySink* sink);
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
