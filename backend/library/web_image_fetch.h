// Fetching an image from a public web address the user pasted, as an sRGB PNG, without
// letting the request reach local or private services: every address is checked after name
// resolution, on every redirect, and the connection is pinned to the checked address.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/address_policy.h"
#include "backend/net/http_client.h"

namespace quorvel::backend::library {

using net::IpAddress;

inline constexpr std::size_t kWebImageMaxUrl = 4096;  // characters
inline constexpr int kWebImageMaxRequests = 5;  // the first and its redirects
inline constexpr std::int64_t kWebImageMaxPixels = 20'000'000;

// A network or protocol failure (answered 502).
struct WebFetchNetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline constexpr std::string_view kWebImageUnreadable = "无法读取网络图片，请尝试复制图片本身";

struct WebFetchLimits {
  std::chrono::milliseconds deadline{30'000};       // one paste, every request included
  std::chrono::milliseconds socket_timeout{12'000}; // connecting, and silence while reading
  std::chrono::milliseconds doh_timeout{10'000};
  std::size_t max_bytes = 18 * 1024 * 1024;         // received, and again after conversion
};

// Everything from outside the fetcher comes in here, at construction; nothing in the
// environment loosens the address policy.
struct WebFetchOptions {
  // The host's addresses (stream sockets); empty or throwing: not found.
  std::function<std::vector<IpAddress>(const std::string& host)> resolve;
  // The system proxy setting (an address such as "http://127.0.0.1:7890"), if any.
  std::function<std::optional<std::string>()> system_proxy;
  // A DNS-over-HTTPS resolver answering JSON (`?name=<host>&type=A`), reached through the proxy.
  std::string doh_url = "https://dns.alidns.com/resolve";
  std::string ca_file;  // empty: the system's certificate store
  WebFetchLimits limits;
  // Sees every connection after its peer passed the check and may point it at another port
  // of the same address family's loopback (tests reach their stand-in servers so); returns
  // the port to use, or nothing to keep the peer.
  std::function<std::optional<int>(const IpAddress& peer, int port)> on_connect;
};

class WebImageFetcher {
 public:
  explicit WebImageFetcher(WebFetchOptions options = {});
  // PNG bytes (sRGB profile embedded) of the image at `url`. Throws ValidationError with the
  // user's message, or WebFetchNetworkError.
  std::string fetch(std::string_view url) const;

 private:
  WebFetchOptions options_;
};

}  // namespace quorvel::backend::library
