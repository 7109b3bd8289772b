// The one client of the image engine: loopback HTTP (never through a proxy) and
// its WebSocket, each call with its own time limit. Other code reaches the engine
// only through `engine_client()`; tests install a scripted client with
// `set_engine_client` by overriding the two transport functions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

using std::chrono::milliseconds;

// Default time limit of an engine request.
inline constexpr milliseconds kEngineRequestLimit{15000};
// Time limit of an image upload.
inline constexpr milliseconds kEngineUploadLimit{30000};
// Largest reply body read by default.
inline constexpr size_t kEngineBodyLimit = 64 * 1024 * 1024;
// A job's history: the reply is read piece by piece and only the job's own entry is kept, which
// may be this large (a graph of a few hundred nodes, its settings, outputs and messages take
// far less); the reply itself may be as large as any other.
inline constexpr size_t kHistoryEntryLimit = 4 * 1024 * 1024;
inline constexpr size_t kHistoryReplyLimit = kEngineBodyLimit;
// A refusal (status 400 or more) of a read handed on in pieces keeps at most this much of its
// body: enough for any message, however long the engine makes the reply.
inline constexpr size_t kRefusalBodyLimit = 64 * 1024;

// A failed engine call. `what()` is a technical text (e.g. "[Errno 111] Connection refused").
struct EngineError : std::runtime_error {
  enum class Kind { Connect, Timeout, Status, Reply };
  EngineError(Kind kind, const std::string& text, int status = 0, std::string body = {})
      : std::runtime_error(text), kind(kind), status(status), body(std::move(body)) {}
  Kind kind;
  int status;        // the engine's HTTP status (Kind::Status)
  std::string body;  // the engine's reply body (Kind::Status)
};

// One HTTP exchange with the engine.
struct EngineRequest {
  std::string method = "GET";
  std::string target;              // path and query, e.g. "/history/<id>"
  std::string body;
  std::string content_type;        // sent when the body is not empty
  milliseconds limit = kEngineRequestLimit;  // for the whole exchange
  size_t body_limit = kEngineBodyLimit;      // a longer reply fails
  // When set, the body of a reply below status 400 is handed to it piece by piece as it
  // arrives instead of being kept (EngineResponse::body stays empty); false stops the reading
  // there, and the connection is not used again. `body_limit` still caps what is read. A reply
  // of status 400 or more keeps only the first kRefusalBodyLimit bytes of its body.
  std::function<bool(std::string_view piece)> body_sink;
};

struct EngineResponse {
  int status = 0;
  std::string body;
};

// One message read from the engine's WebSocket.
struct SocketMessage {
  enum class Kind { Text, Binary, Timeout, Closed, Error };
  Kind kind = Kind::Timeout;
  std::string data;  // the payload (Text, Binary) or the error text (Error)
};

// An open WebSocket to the engine; used by one thread at a time.
class EngineSocket {
 public:
  virtual ~EngineSocket() = default;
  // Waits up to `limit` for the next message; Timeout leaves the socket usable.
  virtual SocketMessage receive(milliseconds limit) = 0;
  virtual void close() = 0;
};

// A WebSocket opened ahead of need, with the client id it was opened under.
struct ReadySocket {
  std::string client_id;
  std::unique_ptr<EngineSocket> socket;
};

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // Transport: sends one request and answers whatever status the engine gave.
  // Throws EngineError (Connect, Timeout, Reply) when no complete answer came.
  virtual EngineResponse send(const EngineRequest& request) = 0;
  // Opens /ws?clientId=<client_id>, connecting within `limit`. Throws EngineError.
  virtual std::unique_ptr<EngineSocket> open_socket(const std::string& client_id, milliseconds limit) = 0;
  // A WebSocket opened ahead by open_ready_socket (none when nothing is ready), so that a
  // submission need not wait for a handshake. A client without spare sockets answers none.
  virtual std::optional<ReadySocket> take_ready_socket() { return std::nullopt; }
  // Starts opening the socket the next take_ready_socket answers, unless one is held or on its
  // way; returns at once.
  virtual void open_ready_socket() {}

  // JSON GET / POST; a status of 400 or more throws EngineError(Status) with the body.
  nlohmann::json get_json(const std::string& target, milliseconds limit = kEngineRequestLimit,
                          size_t body_limit = kEngineBodyLimit);
  nlohmann::json post_json(const std::string& target, const nlohmann::json& body,
                           milliseconds limit = kEngineRequestLimit);

  // The engine's operations.
  nlohmann::json system_stats(milliseconds limit = kEngineRequestLimit);
  // {"queue_running": [...], "queue_pending": [...]}, each item cut to its number and prompt id
  // except the item of `whole_job` (kept whole, up to kHistoryEntryLimit): the reply is read
  // piece by piece and the items' graphs are passed over, however large the reply.
  nlohmann::json queue(milliseconds limit = kEngineRequestLimit, const std::string& whole_job = {});
  nlohmann::json submit_prompt(const nlohmann::json& prompt, milliseconds limit = kEngineRequestLimit);
  // The same for a body whose key order matters (settings records in its extra data).
  nlohmann::json submit_ordered_prompt(const nlohmann::ordered_json& prompt, milliseconds limit = kEngineRequestLimit);
  // {prompt_id: entry}, or an empty object when the engine has no entry for it. Only the entry
  // is kept while the reply is read; an entry over kHistoryEntryLimit fails like a broken reply.
  nlohmann::json history(const std::string& prompt_id, milliseconds limit = kEngineRequestLimit);
  nlohmann::json cancel_job(const std::string& prompt_id, milliseconds limit = kEngineRequestLimit);
  nlohmann::json raw_logs(milliseconds limit, size_t body_limit);
  // Asks the engine to unload its models and free memory; any 2xx answer is success.
  void free_memory(milliseconds limit = kEngineRequestLimit);
  nlohmann::json models(const std::string& folder, milliseconds limit = kEngineRequestLimit);
  // Uploads an input image under `name` (multipart form, "type" input, overwrite true).
  nlohmann::json upload_image(std::string_view bytes, const std::string& name,
                              milliseconds limit = kEngineUploadLimit);
  // Removes pending prompts from the engine's queue (POST /queue with "delete"); any 2xx
  // answer is success. A running prompt is not touched.
  void delete_queued(const std::vector<std::string>& prompt_ids, milliseconds limit = kEngineRequestLimit);
};

struct EngineConnection;

// The engine at 127.0.0.1:<port> over plain HTTP and WebSocket. Reads (GET) go over a few
// kept-alive connections, so frequent status and job reads open no new connection each;
// a kept connection the engine closed meanwhile is replaced within the same time limit.
// Writes use a connection of their own, so that none is ever sent twice. One WebSocket is
// kept open ahead of the next job's watcher once a job has asked for one.
class LoopbackEngineClient : public EngineClient {
 public:
  explicit LoopbackEngineClient(int port);
  ~LoopbackEngineClient() override;
  EngineResponse send(const EngineRequest& request) override;
  std::unique_ptr<EngineSocket> open_socket(const std::string& client_id, milliseconds limit) override;
  std::optional<ReadySocket> take_ready_socket() override;
  void open_ready_socket() override;
  int port() const { return port_; }

  struct Spare;

 private:
  std::unique_ptr<EngineConnection> take_idle();
  void give_back(std::unique_ptr<EngineConnection> connection);

  int port_;
  std::mutex idle_lock_;
  std::vector<std::unique_ptr<EngineConnection>> idle_;
  std::shared_ptr<Spare> spare_;
};

// The process-wide client (a loopback client on the engine port unless replaced).
std::shared_ptr<EngineClient> engine_client();
// Replaces the process-wide client; nullptr restores the loopback client.
void set_engine_client(std::shared_ptr<EngineClient> client);

// Rewrites the graph of a POST /prompt in place just before it is sent (the model
// substitutes) and answers the names it replaced, old → new. It may throw: the graph then
// goes unchanged.
using GraphRewriter =
    std::function<std::vector<std::pair<std::string, std::string>>(nlohmann::ordered_json& graph)>;
// Installs the rewriter of every submission (nullptr: none).
void set_graph_rewriter(GraphRewriter rewriter);
// The graph of a submission body as it will be sent, with the rewrite's log lines printed.
nlohmann::ordered_json with_rewritten_graph(const nlohmann::ordered_json& body);

// Percent-encodes one path segment or query value.
std::string url_encode(std::string_view text);

}  // namespace quorvel::backend::engine
