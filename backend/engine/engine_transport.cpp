// The engine client's transport: Boost.Beast HTTP and WebSocket on loopback.
// Kept in this one file because Beast is slow to compile.
#include <poll.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/core/names.h"
#include "backend/engine/engine_client.h"
#include "platform/errors.h"

namespace quorvel::backend::engine {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Largest WebSocket message accepted (preview frames are at most 1 MiB).
constexpr size_t kSocketMessageLimit = 8 * 1024 * 1024;
// Idle time after which the socket is pinged (half of it) and given up (all of it).
constexpr auto kSocketIdleLimit = std::chrono::seconds(60);
// A spare WebSocket is opened within this and used for a job within kSpareAge: nobody reads
// it while it waits, so the engine's broadcasts pile up in it, and an old one is closed instead.
constexpr auto kSpareOpenLimit = std::chrono::milliseconds(5000);
constexpr auto kSpareAge = std::chrono::minutes(5);

std::string error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

[[noreturn]] void throw_for(const beast::error_code& ec, bool connected, const std::string& target) {
  if (ec == beast::error::timeout) throw EngineError(EngineError::Kind::Timeout, "timed out: " + target);
  if (!connected) throw EngineError(EngineError::Kind::Connect, error_text(ec));
  throw EngineError(EngineError::Kind::Reply, error_text(ec) + ": " + target);
}

tcp::endpoint engine_endpoint(int port) {
  return tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
}

// Runs the context until `done` or until it has no more work.
void run_until(net::io_context& ioc, const bool& done) {
  while (!done) {
    if (ioc.run_one() == 0) break;
  }
}

class LoopbackSocket : public EngineSocket {
 public:
  explicit LoopbackSocket(int port) : port_(port), ws_(ioc_) {}
  ~LoopbackSocket() override { close(); }

  void open(const std::string& client_id, milliseconds limit) {
    const std::string target = "/ws?clientId=" + url_encode(client_id);
    beast::get_lowest_layer(ws_).expires_after(limit);
    bool done = false;
    beast::error_code result;
    bool connected = false;
    beast::get_lowest_layer(ws_).async_connect(engine_endpoint(port_), [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      connected = true;
      // The WebSocket layer keeps its own time limits from here on.
      beast::get_lowest_layer(ws_).expires_never();
      websocket::stream_base::timeout options{};
      options.handshake_timeout = limit;
      options.idle_timeout = kSocketIdleLimit;
      options.keep_alive_pings = true;
      ws_.set_option(options);
      ws_.read_message_max(kSocketMessageLimit);
      ws_.async_handshake("127.0.0.1:" + std::to_string(port_), target, [&](beast::error_code ec2) {
        result = ec2;
        done = true;
      });
    });
    run_until(ioc_, done);
    if (!done) result = beast::error::timeout;
    if (result) throw_for(result, connected, target);
    open_ = true;
  }

  SocketMessage receive(milliseconds limit) override {
    if (!open_) return {SocketMessage::Kind::Closed, {}};
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      buffer_.consume(buffer_.size());
      ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
        read_error_ = ec;
        read_done_ = true;
      });
    }
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!read_done_) {
      if (ioc_.run_one_until(deadline) == 0) break;
    }
    if (!read_done_) return {SocketMessage::Kind::Timeout, {}};
    reading_ = false;
    if (read_error_) {
      open_ = false;
      if (read_error_ == websocket::error::closed) return {SocketMessage::Kind::Closed, {}};
      return {SocketMessage::Kind::Error, error_text(read_error_)};
    }
    SocketMessage message;
    message.kind = ws_.got_text() ? SocketMessage::Kind::Text : SocketMessage::Kind::Binary;
    message.data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return message;
  }

  // False once the engine has closed or reset the connection; unread messages do not count.
  bool still_open() {
    if (!open_) return false;
#ifdef POLLRDHUP
    pollfd p{beast::get_lowest_layer(ws_).socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
#else
    char byte;
    pollfd p{beast::get_lowest_layer(ws_).socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 || ::recv(p.fd, &byte, 1, MSG_PEEK) > 0;
#endif
  }

  void close() override {
    if (!open_) return;
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  int port_;
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
};

}  // namespace

// A connection to the engine with its own I/O context; used by one thread at a time.
struct EngineConnection {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
};

namespace {

// Kept-alive connections held while idle.
constexpr size_t kIdleConnections = 4;
// A reply handed on in pieces goes through a buffer of this size.
constexpr size_t kReplyPiece = 64 * 1024;

struct Exchange {
  beast::error_code error;
  bool connected = false;
  bool got_some = false;  // any byte of a reply arrived
  bool keep = false;      // the connection may carry the next request
  EngineResponse response;
};

Exchange exchange(EngineConnection& c, int port, const EngineRequest& request, bool connect, bool keep_alive,
                  std::chrono::steady_clock::time_point deadline) {
  Exchange out;
  out.connected = !connect;
  c.buffer.clear();

  http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(http::field::user_agent, "Quorvel");
  message.keep_alive(keep_alive);
  if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
  message.body() = request.body;
  if (request.method != "GET" || !request.body.empty()) message.prepare_payload();

  // The head first: then the body is either kept whole or handed on in pieces.
  http::response_parser<http::empty_body> head;
  head.body_limit(request.body_limit);
  // One operation at a time, each within what is left of the exchange's time.
  const auto run = [&](auto start) {
    beast::error_code result = beast::error::timeout;
    bool done = false;
    c.ioc.restart();
    c.stream.expires_at(deadline);
    start([&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    run_until(c.ioc, done);
    return done ? result : beast::error_code(beast::error::timeout);
  };
  const auto failed = [&](beast::error_code ec, bool got_some) {
    out.error = ec;
    out.got_some = got_some;
    return out;
  };
  if (connect) {
    const auto ec = run([&](auto done) {
      c.stream.async_connect(engine_endpoint(port), [done](beast::error_code e) { done(e, 0); });
    });
    if (ec) return failed(ec, false);
    out.connected = true;
  }
  if (const auto ec = run([&](auto done) { http::async_write(c.stream, message, done); })) return failed(ec, false);
  if (const auto ec = run([&](auto done) { http::async_read_header(c.stream, c.buffer, head, done); })) {
    return failed(ec, head.got_some());
  }
  out.got_some = true;
  const int status = static_cast<int>(head.get().result_int());
  if (request.body_sink) {
    // Each piece goes on as it is parsed, through one buffer: a long reply is never held. Of a
    // refusal only its start is kept, whatever length it declares.
    std::string refusal;
    const auto sink = [&](std::string_view piece) {
      if (status < 400) return request.body_sink(piece);
      refusal.append(piece.substr(0, kRefusalBodyLimit - refusal.size()));
      return refusal.size() < kRefusalBodyLimit;
    };
    http::response_parser<http::buffer_body> streamed{std::move(head)};
    streamed.body_limit(request.body_limit);
    std::string piece(kReplyPiece, '\0');
    while (!streamed.is_done()) {
      streamed.get().body().data = piece.data();
      streamed.get().body().size = piece.size();
      auto ec = run([&](auto done) { http::async_read_some(c.stream, c.buffer, streamed, done); });
      if (ec == http::error::need_buffer) ec = {};  // the piece is full
      if (ec) return failed(ec, true);
      const size_t n = piece.size() - streamed.get().body().size;
      if (n > 0 && !sink(std::string_view(piece.data(), n))) {
        out.response = {status, std::move(refusal)};
        return out;  // the rest is unread: the connection cannot carry another request
      }
    }
    out.keep = keep_alive && streamed.get().keep_alive();
    out.response = {status, std::move(refusal)};
    return out;
  }
  http::response_parser<http::string_body> whole{std::move(head)};
  whole.body_limit(request.body_limit);
  if (!whole.is_done()) {
    if (const auto ec = run([&](auto done) { http::async_read(c.stream, c.buffer, whole, done); })) {
      return failed(ec, true);
    }
  }
  out.keep = keep_alive && whole.is_done() && whole.get().keep_alive();
  out.response = {status, std::move(whole.get().body())};
  return out;
}

// True when an idle kept connection has something to read: the engine closed it (or sent
// what nobody asked for), so it cannot carry a request.
bool closed_while_idle(EngineConnection& c) {
  pollfd p{c.stream.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

// The WebSocket opened ahead of the next job, and whether one is being opened.
struct LoopbackEngineClient::Spare {
  std::mutex lock;
  std::unique_ptr<LoopbackSocket> socket;
  std::string client_id;
  std::chrono::steady_clock::time_point opened;
  bool opening = false;
};

LoopbackEngineClient::LoopbackEngineClient(int port) : port_(port), spare_(std::make_shared<Spare>()) {}

LoopbackEngineClient::~LoopbackEngineClient() = default;

std::unique_ptr<EngineConnection> LoopbackEngineClient::take_idle() {
  std::lock_guard guard(idle_lock_);
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (!closed_while_idle(*c)) return c;
  }
  return nullptr;
}

void LoopbackEngineClient::give_back(std::unique_ptr<EngineConnection> connection) {
  std::lock_guard guard(idle_lock_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(connection));
}

EngineResponse LoopbackEngineClient::send(const EngineRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  const bool reads = request.method == "GET";
  std::unique_ptr<EngineConnection> c = reads ? take_idle() : nullptr;
  const bool reused = c != nullptr;
  if (!c) c = std::make_unique<EngineConnection>();
  Exchange out = exchange(*c, port_, request, !reused, reads, deadline);
  if (out.error && reused && !out.got_some && out.error != beast::error::timeout) {
    // The engine closed the kept connection as the request went out: once more on a new one.
    c = std::make_unique<EngineConnection>();
    out = exchange(*c, port_, request, true, reads, deadline);
  }
  if (out.error) throw_for(out.error, out.connected, request.target);
  if (out.keep) {
    give_back(std::move(c));
  } else {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  return std::move(out.response);
}

std::optional<ReadySocket> LoopbackEngineClient::take_ready_socket() {
  std::unique_ptr<LoopbackSocket> stale;
  std::lock_guard guard(spare_->lock);
  if (!spare_->socket) return std::nullopt;
  if (std::chrono::steady_clock::now() - spare_->opened < kSpareAge && spare_->socket->still_open()) {
    return ReadySocket{std::move(spare_->client_id), std::move(spare_->socket)};
  }
  stale = std::move(spare_->socket);
  return std::nullopt;
}

void LoopbackEngineClient::open_ready_socket() {
  {
    std::lock_guard guard(spare_->lock);
    if (spare_->socket || spare_->opening) return;
    spare_->opening = true;
  }
  // On its own thread, so that nobody waits for it; a failure leaves no spare, and the next
  // job opens its socket itself.
  std::thread([spare = spare_, port = port_] {
    std::string client_id = core::new_uuid();
    auto socket = std::make_unique<LoopbackSocket>(port);
    try {
      socket->open(client_id, kSpareOpenLimit);
    } catch (const std::exception&) {
      socket.reset();
    }
    std::lock_guard guard(spare->lock);
    spare->opening = false;
    if (!socket) return;
    spare->socket = std::move(socket);
    spare->client_id = std::move(client_id);
    spare->opened = std::chrono::steady_clock::now();
  }).detach();
}

std::unique_ptr<EngineSocket> LoopbackEngineClient::open_socket(const std::string& client_id, milliseconds limit) {
  auto socket = std::make_unique<LoopbackSocket>(port_);
  socket->open(client_id, limit);
  return socket;
}

}  // namespace quorvel::backend::engine
