#include "platform/loopback_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/errors.h"

namespace quorvel::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kReplyLimit = 16 * 1024 * 1024;

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace

LoopbackResponse loopback_http(std::uint16_t port, const LoopbackRequest& req, std::chrono::milliseconds limit) {
  LoopbackResponse reply;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    http::request<http::string_body> request{http::string_to_verb(req.method), req.path, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : req.headers) request.set(name, value);
    if (req.body) {
      request.body() = *req.body;
      request.prepare_payload();
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyLimit);
    beast::error_code failure;

    stream.expires_after(limit);
    stream.async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) {
        failure = ec;
        return;
      }
      http::async_write(stream, request, [&](beast::error_code ec2, std::size_t) {
        if (ec2) {
          failure = ec2;
          return;
        }
        http::async_read(stream, buffer, parser, [&](beast::error_code ec3, std::size_t) { failure = ec3; });
      });
    });
    ioc.run();
    if (failure) {
      reply.error = describe(failure);
      return reply;
    }
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = std::move(parser.get().body());
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.error = e.what();
  }
  return reply;
}

}  // namespace quorvel::platform
