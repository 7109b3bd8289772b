// The backend's own request and reply types: route code never sees Boost.Beast.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors.h"

namespace quorvel::backend {

// Header names compare without letter case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess, std::allocator<std::pair<const std::string, std::string>>>;

// The answer (403) to a device of the local network that asks for a change only the host may make.
inline constexpr std::string_view kHostOnly = "局域网设备不能修改此设置，请在主机上操作";

// One parsed request as the route code sees it.
struct Request {
  std::string method;        // "GET", "POST", ...
  std::string target;        // as sent: path and query
  std::string path;          // URL path without query, not percent-decoded
  std::string query;         // text after '?', without it
  Headers headers;
  std::string body;          // raw body, when the route had it read
  nlohmann::json json;       // the parsed JSON object body, when the route reads JSON
  std::string client;        // peer address, for the log
  std::string local_address; // the address the connection was accepted on
  int listen_port = 0;       // port of the listener that took the request
  bool is_lan = false;       // taken by the local-network listener
  // Set on the local-network listener until the gate finds a valid session with the request: its
  // connection is then among the first closed to make room for others.
  bool stranger = false;

  // Reads the body into `body` when it holds at most `limit` bytes; false when it is larger or
  // the stream broke. Set by the connection; nothing is read until a route asks, so each route
  // applies its own limit before the body arrives.
  std::function<bool(std::size_t limit)> read_body;
  bool body_read = false;    // read_body succeeded
  // Hands the body to `sink` piece by piece as it arrives, when it holds at most `limit` bytes,
  // so a large upload never sits in memory; false when it is larger, the stream broke or
  // `sink` refused a piece. Set by the connection, like read_body.
  using BodySink = std::function<bool(std::string_view piece)>;
  std::function<bool(std::size_t limit, const BodySink& sink)> read_body_to;
  // The client sent its body too slowly (below the minimum rate, or past the whole body's
  // limit): a read failed for that, and the connection ends with this request.
  bool body_too_slow = false;
  // True when the client has left (ended its side or reset the connection); set by the
  // connection, like read_body.
  std::function<bool()> client_gone;

  std::optional<std::string> header(std::string_view name) const;
  // Value of one query parameter (percent-decoded), if present.
  std::optional<std::string> query_param(std::string_view name) const;
  // The If-None-Match header names `tag` (compared weakly, "W/" ignored on both) or is "*".
  bool names_tag(std::string_view tag) const;
};

// One reply. Routes answer JSON through Response::json; files set their own headers.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool head_only = false;    // HEAD: send headers (with the body's length) but no body
  bool close_connection = false;  // end the connection after this reply

  // Long replies (files, images): instead of `body`, called once to produce the content in
  // pieces; `write` returns false when the client is gone. Content-Length must be set.
  using Sink = std::function<bool(std::string_view piece)>;
  std::function<void(const Sink& write)> stream;

  // A JSON reply (Content-Type, Cache-Control "no-store").
  static Response json(int status, const nlohmann::json& object);
  void set_header(std::string name, std::string value);
  // The value of a header set on this reply, if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A handler answers a request. Returning nothing means "not mine": dispatch goes on
// exactly as for an unknown path.
using RouteHandler = std::function<std::optional<Response>(Request&)>;

}  // namespace quorvel::backend
