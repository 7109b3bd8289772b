#include "backend/http/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "backend/http/body_pace.h"
#include "backend/http/guards.h"
#include "backend/http/listener.h"
#include "backend/http/reply.h"
#include "backend/http/router.h"
#include "platform/memory.h"
#include "platform/socket.h"

namespace quorvel::backend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kWriteLimit = std::chrono::seconds(120);  // writing one piece of a reply
constexpr std::uint32_t kHeaderBytes = 64 * 1024;
constexpr auto kLingerLimit = std::chrono::seconds(1);       // draining a refused body before closing
constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a client that ended its side has to answer an interim reply with a reset when it is gone.
constexpr auto kGoneProbeWait = std::chrono::milliseconds(200);
// Anonymous resident memory grown by more than this since the last check hands the allocator's
// free heap back to the system (an image preparation leaves tens of megabytes free, a thumbnail
// about two, a status call nothing).
constexpr std::size_t kRssGrowthBeforeTrim = 8 * 1024 * 1024;
// A request that sent more than this (images) leaves at least as much free behind it, while
// other requests may be holding theirs: its connection hands the free heap back outright, since
// the growth the check above measures starts from a figure taken while they held it.
constexpr std::uint64_t kLargeBody = 8 * 1024 * 1024;

std::string escape_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void log_request(const std::string& peer, std::string_view request_line, int status) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%s/%04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string line =
      peer + " - - [" + stamp + "] \"" + escape_control(request_line) + "\" " + std::to_string(status) + " -\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// After a request: the free heap goes back at once when it sent a large body, else once the
// process has grown enough.
void hand_back_memory(bool large_body) {
  if (large_body) {
    platform::release_free_memory();
  } else {
    platform::return_free_memory(kRssGrowthBeforeTrim);
  }
}

// Marks the connection idle for its listener while it waits for a request, and busy again after.
struct IdleWhileWaiting {
  IdleWhileWaiting(int fd, std::function<void()> close, bool stranger) {
    connection_idle(fd, std::move(close), stranger);
  }
  ~IdleWhileWaiting() { connection_busy(); }
  IdleWhileWaiting(const IdleWhileWaiting&) = delete;
  IdleWhileWaiting& operator=(const IdleWhileWaiting&) = delete;
};

// A connection served by blocking steps: each step runs one asynchronous operation on the
// thread's own context, so that every read and write has a time limit.
class Connection {
 public:
  // Sets up the I/O (which needs descriptors of its own); throws when it cannot.
  Connection(std::string peer, const Router& router, int port, bool is_lan, std::chrono::seconds header_limit,
             const BodyPaceLimits& body_pace)
      : stream_(ioc_),
        peer_(std::move(peer)),
        router_(router),
        port_(port),
        is_lan_(is_lan),
        header_limit_(header_limit),
        body_pace_(body_pace),
        stranger_(is_lan) {}

  // Takes the socket over; false (and the socket still the caller's) when it cannot.
  bool adopt(platform::Socket& socket) {
    beast::error_code ec;
    stream_.socket().assign(tcp::v4(), socket.native(), ec);
    if (ec) return false;
    socket.release();
    open_ = true;
    return true;
  }

  // Serves requests until the connection ends; true when the last one sent a large body (the
  // caller hands the memory back once this connection's own buffers are gone too).
  bool serve() {
    while (open_ && serve_one()) hand_back_memory(std::exchange(large_body_, false));
    beast::error_code ec;
    if (unread_input_) {
      // Closing with unread input makes the kernel reset the connection, which can destroy
      // the reply before the client reads it: end our side, then drain for a moment.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      std::uint64_t drained = 0;
      const auto until = std::chrono::steady_clock::now() + kLingerLimit;
      while (drained < kLingerBytes && std::chrono::steady_clock::now() < until) {
        std::size_t n = 0;
        if (step(kLingerLimit, [&](auto h) { stream_.async_read_some(asio::buffer(drain_), h); }, &n)) break;
        drained += n;
      }
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    return large_body_;
  }

 private:
  template <class Start>
  beast::error_code step(std::chrono::milliseconds limit, Start start, std::size_t* bytes = nullptr) {
    beast::error_code result = asio::error::operation_aborted;
    stream_.expires_after(limit);
    start([&](beast::error_code ec, std::size_t n) {
      result = ec;
      if (bytes) *bytes = n;
    });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Like step, but a read that runs out of time is only cancelled: the stream's own time limit
  // would close the socket, and the client is still to be told why its request ended.
  template <class Start>
  beast::error_code step_keeping_socket(std::chrono::milliseconds limit, Start start, std::size_t* bytes = nullptr) {
    beast::error_code result = asio::error::operation_aborted;
    bool timed_out = false;
    asio::steady_timer timer(ioc_, limit);
    stream_.expires_never();
    timer.async_wait([&](beast::error_code ec) {
      if (ec) return;
      timed_out = true;
      stream_.socket().cancel();
    });
    start([&](beast::error_code ec, std::size_t n) {
      result = ec;
      if (bytes) *bytes = n;
      timer.cancel();
    });
    ioc_.restart();
    ioc_.run();
    return timed_out ? beast::error_code(beast::error::timeout) : result;
  }

  // One request and its reply; false when the connection should end.
  bool serve_one() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderBytes);
    // Each route sets its own limit before the body is read. (An empty limit would compare
    // below every Content-Length in this Beast version, hence the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    const auto waiting_since = std::chrono::steady_clock::now();
    // The head has what is left of the same limit as the wait for it.
    auto read_head = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          header_limit_ - (std::chrono::steady_clock::now() - waiting_since));
      return left.count() > 0
                 ? step(left, [&](auto handler) { http::async_read_header(stream_, buffer_, parser, handler); })
                 : beast::error_code(beast::error::timeout);
    };
    if (buffer_.size() == 0 || stranger_) {
      // Waiting for a request, the connection may be closed to make room for a new one: its
      // listener posts that here, and the wait ends unless a request came meanwhile. Its first
      // byte makes it busy, so a head that arrives in pieces is never taken for an idle wait;
      // a stranger's stays closable until its head has come.
      awaiting_request_ = true;
      const IdleWhileWaiting idle(
          stream_.socket().native_handle(),
          [this] {
            asio::post(ioc_, [this] {
              if (awaiting_request_) stream_.cancel();
            });
          },
          stranger_);
      if (buffer_.size() == 0) {
        ec = step_keeping_socket(header_limit_, [&](auto handler) {
          stream_.socket().async_wait(tcp::socket::wait_read, [handler](beast::error_code e) mutable { handler(e, 0); });
        });
      }
      if (!ec && stranger_) ec = read_head();
      awaiting_request_ = false;
    }
    if (!ec && !parser.is_header_done()) ec = read_head();
    if (ec) {
      // A malformed request gets a reply; a client that left or went quiet does not.
      const bool syntax = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::bad_content_length) {
        // A length that is not a number is a malformed request like any other: a JSON reply.
        reply_and_close(json_error(400, kBadContent), "-");
      } else if (syntax) {
        reply_bad_request(ec == http::error::header_limit ? 431 : 400);
      }
      return false;
    }
    // Two Host headers would leave the host rule to whichever one is read.
    if (parser.get().count(http::field::host) > 1) {
      const auto& m = parser.get();
      reply_and_close(json_error(400, kBadContent),
                      std::string(m.method_string()) + " " + std::string(m.target()) + " HTTP/" +
                          std::to_string(m.version() / 10) + "." + std::to_string(m.version() % 10));
      unread_input_ = !parser.is_done();
      return false;
    }
    return answer(parser);
  }

  void reply_bad_request(int status) {
    reply_and_close(error_page(status, status == 431 ? "Request header too large" : "Bad request syntax"), "-");
  }

  // Answers a request that is not served and ends the connection.
  void reply_and_close(Response r, std::string_view request_line) {
    r.set_header("Connection", "close");
    const int status = r.status;
    write(r, 11, false, false);
    log_request(peer_, request_line, status);
  }

  bool answer(http::request_parser<http::string_body>& parser) {
    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::string_view target = request.target;
    const size_t question = target.find('?');
    request.path = std::string(target.substr(0, std::min(question, target.find('#'))));
    if (question != std::string_view::npos) {
      request.query = std::string(target.substr(question + 1, target.find('#', question) - question - 1));
    }
    for (const auto& field : message) {
      request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    request.client = peer_;
    beast::error_code local_ec;
    const auto local = stream_.socket().local_endpoint(local_ec);
    if (!local_ec) request.local_address = local.address().to_string();
    request.listen_port = port_;
    request.is_lan = is_lan_;
    request.stranger = is_lan_;
    bool broken = false;
    if (const auto length = parser.content_length(); length && *length > kLargeBody) large_body_ = true;
    const bool expects_continue = beast::iequals(message[http::field::expect], "100-continue");
    // Asks a client that waits for it to send its body; false when the stream broke.
    auto send_continue = [&] {
      if (!expects_continue || parser.is_done()) return true;
      if (!step(kWriteLimit, [&](auto h) { asio::async_write(stream_, asio::buffer(kContinue), h); })) return true;
      broken = true;
      return false;
    };
    // Reads the rest of the body at the pace the client must keep, each piece handed to `sink`
    // and dropped (without one the body is kept whole); false when the stream broke or the
    // client fell behind (then the connection ends, and with it any place the request held).
    auto read_paced = [&](std::size_t limit, const Request::BodySink* sink) {
      std::string& body = message.body();
      const auto length = parser.content_length();
      BodyPace pace(body_pace_, length ? *length : limit);
      while (true) {
        // Each piece is handed on and dropped: the string keeps its reserve, not the data.
        if (sink && !body.empty()) {
          const bool taken = (*sink)(body);
          body.clear();
          if (!taken) return false;
        }
        if (parser.is_done()) return true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pace.next_wait());
        const auto start = std::chrono::steady_clock::now();
        std::size_t n = 0;
        const beast::error_code ec =
            wait.count() > 0 ? step_keeping_socket(wait, [&](auto h) { http::async_read_some(stream_, buffer_, parser, h); }, &n)
                             : beast::error_code(beast::error::timeout);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (ec == beast::error::timeout || (!ec && !pace.record(waited, n))) {
          request.body_too_slow = true;
          broken = true;
          return false;
        }
        if (ec) {
          broken = true;
          return false;
        }
      }
    };
    request.read_body = [&](std::size_t limit) {
      if (request.body_read) return true;
      if (!parser.is_done()) {
        if (const auto length = parser.content_length(); length && *length > limit) return false;
        parser.body_limit(limit);
        if (!send_continue() || !read_paced(limit, nullptr)) return false;
      }
      request.body = std::move(message.body());
      request.body_read = true;
      return true;
    };

    request.read_body_to = [&](std::size_t limit, const Request::BodySink& sink) {
      if (request.body_read) return request.body.size() <= limit && sink(request.body);
      if (const auto length = parser.content_length(); length && *length > limit) return false;
      parser.body_limit(limit);
      if (!send_continue() || !read_paced(limit, &sink)) return false;
      request.body_read = true;
      return true;
    };
    // A client that has ended its side or reset the connection waits for no reply.
    // A client that ended its side once its whole request was sent may still be reading: one that
    // closed its socket answers anything sent with a reset, and an interim "100 Continue" is read
    // past by every HTTP/1.1 client.
    request.client_gone = [this, &parser, &message] {
      const int fd = stream_.socket().native_handle();
      switch (platform::peer_state(fd)) {
        case platform::PeerState::Present:
          return false;
        case platform::PeerState::Gone:
          return true;
        case platform::PeerState::Ended:
          break;
      }
      if (!parser.is_done()) return true;
      return message.version() >= 11 && platform::reset_after_sending(fd, kContinue, kGoneProbeWait);
    };

    Response response = router_.handle(request);
    stranger_ = request.stranger;
    // An unread body would be taken for the next request, so such a connection ends here.
    const bool keep = message.keep_alive() && !broken && parser.is_done() && !response.close_connection;
    unread_input_ = !parser.is_done();
    const bool written = write(response, message.version(), keep, request.method == "HEAD");
    log_request(peer_, request.method + " " + request.target + " HTTP/" + std::to_string(message.version() / 10) + "." +
                           std::to_string(message.version() % 10),
                response.status);
    return written && keep;
  }

  template <class Message>
  void fill(Message& m, const Response& r, bool keep) {
    for (const auto& [name, value] : r.headers) m.insert(name, value);
    m.keep_alive(keep);
  }

  bool write(Response& r, unsigned version, bool keep, bool head) {
    const auto status = static_cast<http::status>(r.status);
    const bool no_body = r.status == 304 || r.status == 204 || r.status < 200;
    if (r.stream && !head && !no_body) {
      // Without a length only the end of the connection can end the body.
      if (!r.header("Content-Length")) keep = false;
      http::response<http::empty_body> m{status, version};
      fill(m, r, keep);
      http::response_serializer<http::empty_body> serializer(m);
      if (step(kWriteLimit, [&](auto h) { http::async_write_header(stream_, serializer, h); })) return false;
      bool ok = true;
      r.stream([&](std::string_view piece) {
        ok = ok && !step(kWriteLimit, [&](auto h) { asio::async_write(stream_, asio::buffer(piece), h); });
        return ok;
      });
      return ok && keep;
    }
    if (r.head_only || head || no_body) {
      http::response<http::empty_body> m{status, version};
      fill(m, r, keep);
      if (!no_body && m.find(http::field::content_length) == m.end()) m.content_length(r.body.size());
      return !step(kWriteLimit, [&](auto h) { http::async_write(stream_, m, h); });
    }
    http::response<http::string_body> m{status, version};
    fill(m, r, keep);
    m.body() = std::move(r.body);
    if (m.find(http::field::content_length) == m.end()) m.prepare_payload();
    return !step(kWriteLimit, [&](auto h) { http::async_write(stream_, m, h); });
  }

  asio::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
  const Router& router_;
  int port_;
  bool is_lan_;
  std::chrono::seconds header_limit_;
  BodyPaceLimits body_pace_;
  bool open_ = false;
  bool awaiting_request_ = false;  // in the wait for a request's head
  bool stranger_;                  // no valid session came with its last request (or none yet)
  bool unread_input_ = false;
  bool large_body_ = false;  // the last request sent more than kLargeBody
  std::array<char, 16 * 1024> drain_{};
};

}  // namespace

void serve_connection(platform::Socket socket, const std::string& peer, const Router& router, int listen_port,
                      bool is_lan, std::chrono::seconds header_limit, const BodyPaceLimits& body_pace) {
  std::unique_ptr<Connection> connection;
  try {
    connection = std::make_unique<Connection>(peer, router, listen_port, is_lan, header_limit, body_pace);
    if (!connection->adopt(socket)) connection.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection from %s refused: %s\n", peer.c_str(), e.what());
    connection.reset();
  }
  if (!connection) {
    // Every way out closes the socket; this one answers first, so the client does not wait.
    refuse_connection(std::move(socket), true);
    return;
  }
  bool large_body = false;
  try {
    large_body = connection->serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection from %s ended: %s\n", peer.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "connection from %s ended\n", peer.c_str());
  }
  connection.reset();
  hand_back_memory(large_body);
}

}  // namespace quorvel::backend
