// Route declarations: each route group declares its rows (method and pattern, guard, body
// limit, error rule, handler) beside its handlers and adds them to the service's table. The
// router holds only the dispatch order and looks the rows up here by key.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/body_places.h"
#include "backend/http/data_url_body.h"
#include "backend/http/message.h"

namespace quorvel::backend {

struct ServiceContext;

// The check a row's request passes before its handler runs.
enum class Guard {
  None,
  Origin,          // origin_allowed, else 403
  OriginThenJson,  // origin_allowed, then verify_json_post
  Json,            // verify_json_post
  JsonNoType,      // verify_json_post without the content-type rule
  LocalOrigin,     // refused on the local-network listener, then origin_allowed
};

// How a row's handler failures become replies; the statuses and messages of each rule are
// data in error_rules.cpp.
enum class Errors {
  Own,           // the handler maps its own; a stray exception is a 500
  Shared,        // the shared settings group: malformed 400, file-system 400, others 502 with details
  ModelRead,     // the model center's reply: file and value errors 500 "无法读取模型信息" with details
  ModelWrite,    // aliases, model downloads, local-network access: file-system errors 400
  Update,        // program update: others 502 with the safe message
  EngineSwitch,  // engine version switch: busy 409, others 502 with the safe message
  Components,    // runtime components: busy 409, others 502 with the safe message
};

// The places a row's requests take before their bodies are read (body_places.h).
enum class Places {
  None,
  Images,  // large bodies or pictures: the image places every such route shares
};

// A handler of a group: the request and the service it runs in. Returning nothing means
// "not mine": dispatch goes on exactly as for an unknown path.
using GroupHandler = std::optional<Response> (*)(Request& request, const ServiceContext& service);

// One declared row. `key` is "METHOD /path" where the path is exact, holds "<id>" for a job id
// (36 of [a-f0-9-]) or ends in "*" for any rest. `json_limit` > 0: the router reads the JSON
// object body into Request::json (at most that many bytes) before the handler runs.
struct RouteDecl {
  std::string_view key;
  Guard guard = Guard::None;
  std::size_t json_limit = 0;
  Errors errors = Errors::Own;
  GroupHandler handler = nullptr;
  bool json_when_sent = false;  // with json_limit: read the body only when Content-Length is above 0
  bool lan_client = false;      // a JSON object reply gets `lan_client` (taken by the local-network listener)
  // with json_limit: top-level fields holding data URLs, decoded while the body is read
  std::span<const DataUrlField> data_urls = {};
  Places places = Places::None;
};

// A declared row bound to its service.
struct BoundRoute {
  std::string key;
  Guard guard = Guard::None;
  std::size_t json_limit = 0;
  Errors errors = Errors::Own;
  RouteHandler handler;
  bool json_when_sent = false;
  bool lan_client = false;
  std::span<const DataUrlField> data_urls = {};
  BodyPlaces* places = nullptr;  // the places its requests take, when it has any
};

// Every row the groups declared; filled at start, read-only while the service runs.
class RouteTable {
 public:
  // Adds a group's rows, each handler bound to `service` (which must outlive the table).
  void add(std::span<const RouteDecl> rows, const ServiceContext& service);
  // Adds one row with its own handler (tests use stand-in handlers).
  void add(BoundRoute row);
  // The first row declared under `key`, or nullptr.
  const BoundRoute* find(std::string_view key) const;
  const std::vector<BoundRoute>& rows() const { return rows_; }

 private:
  std::vector<BoundRoute> rows_;
};

}  // namespace quorvel::backend
