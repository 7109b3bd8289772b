#include "backend/net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/launch_contract.h"
#include "common/text.h"

namespace quorvel::backend::net {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running transfer looks at its limits and asks its progress callback; the
// bound on how late a cancel is noticed.
constexpr std::chrono::milliseconds kTick{100};
constexpr long kReadBuffer = 512 * 1024;

void start_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCloser {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyCloser>;
using Multi = std::unique_ptr<CURLM, MultiCloser>;
using Url = std::unique_ptr<CURLU, UrlCloser>;
using List = std::unique_ptr<curl_slist, ListCloser>;

// An easy handle inside its own multi handle; leaves the multi handle before either closes.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// An open file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(FetchFailure kind, const std::string& detail, int error_number = 0) {
  throw FetchError(kind, detail, error_number);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

List make_list(const std::vector<std::string>& lines) {
  List list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  }
  return list;
}

bool header_named(std::string_view line, std::string_view lower_name) {
  return line.size() > lower_name.size() && line[lower_name.size()] == ':' &&
         lower_ascii(line.substr(0, lower_name.size())) == lower_name;
}

int port_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

// The only peer a transfer may open a socket to.
struct SocketGate {
  Peer peer;
  const std::function<std::optional<int>(const Peer&)>* on_connect = nullptr;
};

curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  const auto& gate = *static_cast<const SocketGate*>(clientp);
  const auto ip = ip_of(&address->addr);
  if (!ip || *ip != gate.peer.address || port_of(&address->addr) != gate.peer.port) return CURL_SOCKET_BAD;
  if (gate.on_connect && *gate.on_connect) {
    if (const auto moved = (*gate.on_connect)(gate.peer)) {
      if (address->family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address->addr);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(static_cast<std::uint16_t>(*moved));
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(static_cast<std::uint16_t>(*moved));
      }
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Adds the extra trust anchors to the verifying store, beside the system's.
struct TrustAnchors {
  std::vector<std::string> files;
};

CURLcode add_anchors(CURL*, void* ssl_ctx, void* user) {
  const auto& anchors = *static_cast<const TrustAnchors*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const std::string& file : anchors.files) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is harmless
      X509_free(cert);
      ++added;
    }
    ERR_clear_error();
    if (added == 0) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// One exchange's state, shared with the callbacks.
struct Exchange {
  const Request* request = nullptr;
  Clock::time_point last_activity;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  bool body_wanted = false;  // a 2xx answer whose body goes to the sink
  std::optional<std::uint64_t> length;  // Content-Length
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> cap;     // this exchange's byte cap
  std::uint64_t written = 0;
  std::string body;
  int fd = -1;
  std::uint64_t position = 0;  // where the body's first byte lands in the file
  std::uint64_t range_first = 0;
  bool resuming = false;
  bool truncate_after = false;
  bool stopped_quietly = false;  // the body was not wanted any more
  std::optional<FetchError> failure;
};

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// "bytes first-last/total" → first and total (total unknown as "*").
bool parse_content_range(std::string_view text, std::uint64_t& first, std::optional<std::uint64_t>& total) {
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  const auto a = parse_whole_number(text.substr(0, dash));
  if (!a || *a < 0) return false;
  first = static_cast<std::uint64_t>(*a);
  const auto rest = text.substr(slash + 1);
  if (rest == "*") {
    total.reset();
    return true;
  }
  const auto t = parse_whole_number(rest);
  if (!t || *t < 0) return false;
  total = static_cast<std::uint64_t>(*t);
  return true;
}

// Decides, once the final headers are in, whether and where the body is written.
void settle_headers(Exchange& ex) {
  const Request& req = *ex.request;
  if (ex.status < 200 || ex.status >= 300) return;
  if (const auto type = find_header(ex.headers, "content-type")) {
    const std::string media = lower_ascii(trim_ascii(std::string_view(*type).substr(0, type->find(';'))));
    for (const std::string& refused : req.refused_types) {
      if (media == lower_ascii(refused)) {
        ex.failure.emplace(FetchFailure::unexpected_type, "unexpected content type " + media);
        return;
      }
    }
  }
  if (const auto length = find_header(ex.headers, "content-length")) {
    if (const auto n = parse_whole_number(*length); n && *n >= 0) ex.length = static_cast<std::uint64_t>(*n);
  }
  const bool asked_range = req.range_first.has_value() || ex.resuming;
  if (ex.status == 206 && asked_range) {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
    const auto range = find_header(ex.headers, "content-range");
    if (!range || !parse_content_range(*range, first, total) || first != ex.range_first) {
      ex.failure.emplace(FetchFailure::bad_range, "the answered range is not the one asked for");
      return;
    }
    if (req.expect_total && total && *total != *req.expect_total) {
      ex.failure.emplace(FetchFailure::bad_range, "the file's total size is not the one expected");
      return;
    }
    ex.total = total;
  } else if (ex.status == 200) {
    if (asked_range && ex.range_first > 0) {
      if (!ex.resuming) {
        ex.failure.emplace(FetchFailure::range_ignored, "the server answered the whole file to a range");
        return;
      }
      // The server ignored the resume: the whole file comes again, from the start.
      ex.cap = req.limits.max_bytes;
      ex.position = 0;
      ex.range_first = 0;
      ex.truncate_after = true;
    }
    ex.total = ex.length;
    if (req.expect_total && ex.length && *ex.length != *req.expect_total) {
      ex.failure.emplace(FetchFailure::bad_range, "the file's size is not the one expected");
      return;
    }
  }
  if (ex.cap && ex.length && *ex.length > *ex.cap) {
    ex.failure.emplace(FetchFailure::too_large, "the answer is larger than allowed");
    return;
  }
  if (ex.fd >= 0 && ex.truncate_after && ::ftruncate(ex.fd, static_cast<off_t>(ex.position)) != 0) {
    ex.failure.emplace(FetchFailure::file, "the file could not be truncated", errno);
    return;
  }
  ex.body_wanted = true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.last_activity = Clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    ex.headers.clear();
    ex.headers_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex.status >= 200 && !ex.headers_done) {
      ex.headers_done = true;
      settle_headers(ex);
      if (ex.failure) return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex.headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.last_activity = Clock::now();
  if (!ex.body_wanted) {
    // A redirect's body is never wanted; an error's start is kept for the caller.
    const bool redirect = ex.status >= 300 && ex.status < 400;
    const std::size_t room = redirect ? 0 : ex.request->error_body_limit - std::min(ex.request->error_body_limit, ex.body.size());
    if (n > room || n == 0) {
      ex.body.append(data, std::min(n, room));
      ex.stopped_quietly = true;
      return 0;
    }
    ex.body.append(data, n);
    return n;
  }
  if (ex.cap && ex.written + n > *ex.cap) {
    ex.failure.emplace(FetchFailure::too_large, "the answer is larger than allowed");
    return 0;
  }
  if (ex.request->body_sink) {
    if (!ex.request->body_sink(std::string_view(data, n))) {
      ex.failure.emplace(FetchFailure::cancelled, "the receiver stopped the transfer");
      return 0;
    }
  } else if (ex.fd >= 0) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::pwrite(ex.fd, data + done, n - done, static_cast<off_t>(ex.position + ex.written + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int error = w < 0 ? errno : ENOSPC;
        ex.failure.emplace(FetchFailure::file, std::string("the file could not be written: ") + std::strerror(error),
                           error);
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    ex.body.append(data, n);
  }
  ex.written += n;
  return n;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_host(const std::string& a, const std::string& b) { return lower_ascii(a) == lower_ascii(b); }

Peer proxy_peer(const std::string& setting) {
  std::string text = trim_text(setting);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    fail(FetchFailure::network, "the proxy setting is not an address");
  }
  if (lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or("")) != "http") {
    fail(FetchFailure::network, "only HTTP proxies are used");
  }
  const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  const auto port = parse_whole_number(url_part(url.get(), CURLUPART_PORT).value_or("80"));
  if (!port || *port < 1 || *port > 65535) fail(FetchFailure::network, "the proxy's port is not usable");
  std::optional<IpAddress> address = parse_ip(host);
  if (!address) {
    const auto found = resolve_with_system(host);
    if (found.empty()) fail(FetchFailure::network, "the proxy's name resolves to nothing");
    address = found.front();
  }
  return {*address, static_cast<int>(*port)};
}

struct Timing {
  Clock::time_point start;
  std::optional<Clock::time_point> deadline;
};

// One request to one hop over `route`. Throws FetchError; returns the exchange otherwise.
void exchange_once(const Request& req, const std::string& method, const std::string& body,
                   const std::vector<std::string>& headers, const Hop& hop, const Route& route, const Timing& timing,
                   const TrustAnchors& anchors, Exchange& ex, Fd& file) {
  start_curl();
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();
  CURL* h = easy.get();

  std::vector<std::string> lines = headers;
  if (ex.resuming || req.range_first) {
    std::string range = "Range: bytes=" + std::to_string(ex.range_first) + "-";
    if (req.range_last) range += std::to_string(*req.range_last);
    lines.push_back(range);
  }
  const List header_list = make_list(lines);
  const std::string port = std::to_string(hop.port);
  const std::string url_host = hop.host.find(':') != std::string::npos ? "[" + hop.host + "]" : hop.host;
  const List pins = route.proxy && route.name_to_proxy
                        ? List()
                        : make_list({url_host + ":" + port + ":" + bracketed(route.origin.address) + ":" +
                                     std::to_string(route.origin.port)});
  const SocketGate gate{route.proxy ? *route.proxy : route.origin, &req.on_connect};
  const std::string proxy_url =
      route.proxy ? "http://" + bracketed(route.proxy->address) + ":" + std::to_string(route.proxy->port) : "";

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (pins) curl_easy_setopt(h, CURLOPT_CONNECT_TO, pins.get());
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (route.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    // The direct path: no proxy from the environment either.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!anchors.files.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_anchors);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &anchors);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  ex.fd = file.get();

  const Attached attached(multi.get(), h);
  ex.last_activity = Clock::now();
  const auto exchange_start = ex.last_activity;
  bool connected = false;
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) fail(FetchFailure::network, "transfer failed");
    if (!running || ex.failure) break;
    const auto now = Clock::now();
    if (req.progress && !req.progress(Progress{ex.written, ex.length})) {
      fail(FetchFailure::cancelled, "cancelled");
    }
    if (timing.deadline && now >= *timing.deadline) fail(FetchFailure::timed_out, "the total time limit passed");
    if (!connected) {
      long connect_code = 0;
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      curl_off_t app = 0;
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
      curl_off_t tcp = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
      connected = ex.status != 0 || (hop.scheme == "https" ? app > 0 : tcp > 0);
      if (connected) ex.last_activity = now;
      if (!connected && now - exchange_start > req.limits.connect) fail(FetchFailure::timed_out, "connecting took too long");
    } else if (now - ex.last_activity > req.limits.no_data) {
      fail(FetchFailure::timed_out, "no data within the limit");
    }
    auto wait = kTick;
    if (timing.deadline) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*timing.deadline - now) +
                                std::chrono::milliseconds(1));
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
  }
  // Once more at the end, so a caller that keeps its own count (a resumable download) learns
  // of the last bytes written also when the exchange fails; a cancel here changes nothing.
  if (req.progress) (void)req.progress(Progress{ex.written, ex.length});
  if (ex.failure) throw *ex.failure;
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.stopped_quietly)) {
    if (ex.body_wanted && ex.length && ex.written != *ex.length && method != "HEAD") {
      fail(FetchFailure::network, "the answer ended early");
    }
    return;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) fail(FetchFailure::timed_out, curl_easy_strerror(code));
  fail(FetchFailure::network, curl_easy_strerror(code));
}

bool connect_failure(const FetchError& e) {
  return e.kind == FetchFailure::network || e.kind == FetchFailure::timed_out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, lower_ascii(name));
}

std::string bracketed(const IpAddress& address) {
  return address.v6 ? "[" + ip_text(address) + "]" : ip_text(address);
}

std::string encode_unsafe(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Hop parse_hop(std::string_view text, int index) {
  std::string prepared(text);
  if (const auto scheme_end = prepared.find("://"); scheme_end != std::string::npos) {
    // "http:///x" has no host (the parser would take the path's first segment for one).
    if (prepared.compare(scheme_end + 3, 1, "/") == 0) fail(FetchFailure::bad_url, "no host");
    const auto rest = prepared.find_first_of("/?#", scheme_end + 3);
    if (rest != std::string::npos) prepared = prepared.substr(0, rest) + encode_unsafe(prepared.substr(rest));
  }
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    fail(FetchFailure::bad_url, "not a URL");
  }
  Hop hop;
  hop.index = index;
  hop.scheme = lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) fail(FetchFailure::bad_url, "no host");
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  hop.host = lower_ascii(host);
  hop.user_info = url_part(url.get(), CURLUPART_USER).has_value() || url_part(url.get(), CURLUPART_PASSWORD).has_value();
  const int default_port = hop.scheme == "https" ? 443 : hop.scheme == "http" ? 80 : 0;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    hop.explicit_port = true;
    hop.port = static_cast<int>(parse_whole_number(*port).value_or(-1));
  } else {
    hop.port = default_port;
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) fail(FetchFailure::bad_url, "not a URL");
  hop.url = *full;
  return hop;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  if (location.empty()) return std::nullopt;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string target = encode_unsafe(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

std::vector<IpAddress> resolve_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (const auto ip = ip_of(a->ai_addr)) out.push_back(*ip);
  }
  freeaddrinfo(found);
  return out;
}

std::optional<std::string> proxy_from_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

TestEndpoints read_test_endpoints(const std::filesystem::path& file) {
  const auto text = read_file_bytes(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  const nlohmann::json doc = read_json(*text);
  const bool has_presets = doc.is_object() && doc.contains("prompt_presets");
  if (!doc.is_object() || (!has_presets && !doc.contains("endpoints")) ||
      (doc.contains("endpoints") && !doc["endpoints"].is_object())) {
    throw std::runtime_error(file.string() + " has no endpoints object");
  }
  TestEndpoints endpoints;
  if (has_presets) {
    if (!doc["prompt_presets"].is_object()) throw std::runtime_error(file.string() + ": prompt_presets is not an object");
    for (const auto& [key, to] : doc["prompt_presets"].items()) {
      if (!to.is_string()) throw std::runtime_error(file.string() + ": prompt preset " + key + " is not a string");
      endpoints.prompt_presets.emplace_back(key, to.get<std::string>());
    }
  }
  const nlohmann::json mapped = doc.value("endpoints", nlohmann::json::object());
  for (const auto& [from, to] : mapped.items()) {
    if (!to.is_string()) throw std::runtime_error(file.string() + ": endpoint " + from + " is not a string");
    std::string key = from;
    while (key.ends_with('/')) key.pop_back();
    std::string value = to.get<std::string>();
    while (value.ends_with('/')) value.pop_back();
    endpoints.map.emplace_back(key, value);
  }
  // Longer prefixes first, so a specific address wins over its origin.
  std::sort(endpoints.map.begin(), endpoints.map.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  if (const auto ca = doc.find("ca_file"); ca != doc.end() && ca->is_string()) endpoints.ca_file = *ca;
  return endpoints;
}

std::string endpoint_for(const TestEndpoints& endpoints, const std::string& url) {
  for (const auto& [from, to] : endpoints.map) {
    if (url.size() >= from.size() && lower_ascii(std::string_view(url).substr(0, from.size())) == lower_ascii(from) &&
        (url.size() == from.size() || url[from.size()] == '/' || url[from.size()] == '?' ||
         from.back() == '/')) {
      return to + url.substr(from.size());
    }
  }
  return url;
}

bool is_test_origin(const TestEndpoints& endpoints, const Hop& hop) {
  const auto same_origin = [&](const std::string& url) {
    try {
      const Hop target = parse_hop(url);
      return target.scheme == hop.scheme && lower_ascii(target.host) == lower_ascii(hop.host) && target.port == hop.port;
    } catch (const FetchError&) {
      return false;
    }
  };
  for (const auto& entry : endpoints.map) {
    if (same_origin(entry.second)) return true;
  }
  for (const auto& entry : endpoints.prompt_presets) {
    if (same_origin(entry.second)) return true;
  }
  return false;
}

const std::optional<TestEndpoints>& test_endpoints() {
  static const std::optional<TestEndpoints> endpoints = [] () -> std::optional<TestEndpoints> {
    const char* file = std::getenv(kEnvTestEndpoints);
    if (!file || !*file) return std::nullopt;
    TestEndpoints found = read_test_endpoints(file);
    std::cerr << "outbound: test endpoints from " << file << " (" << found.map.size()
              << " addresses replaced" << (found.ca_file.empty() ? "" : ", extra trust anchor " + found.ca_file)
              << ")\n";
    return found;
  }();
  return endpoints;
}

std::string endpoint_for(const std::string& url) {
  const auto& endpoints = test_endpoints();
  return endpoints ? endpoint_for(*endpoints, url) : url;
}

Response fetch(const Request& req) {
  Timing timing{Clock::now(), std::nullopt};
  if (req.limits.total) timing.deadline = timing.start + *req.limits.total;
  const auto& endpoints = test_endpoints();

  TrustAnchors anchors;
  if (!req.extra_ca_file.empty()) anchors.files.push_back(req.extra_ca_file);
  if (endpoints && !endpoints->ca_file.empty()) anchors.files.push_back(endpoints->ca_file);

  // The destination file, opened once for every hop.
  Fd file;
  std::uint64_t resume_at = 0;
  if (req.file) {
    file = Fd(::open(req.file->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0) fail(FetchFailure::file, "cannot open " + req.file->path.string(), errno);
    if (req.file->resume) {
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) fail(FetchFailure::file, "cannot stat " + req.file->path.string());
      resume_at = static_cast<std::uint64_t>(st.st_size);
    }
  }

  std::string method = req.method;
  std::string body = req.body;
  std::vector<std::string> headers = req.headers;
  std::string next = req.url;
  std::string previous_host;
  for (int index = 0;; ++index) {
    const std::string mapped = endpoint_for(next);
    Hop hop;
    try {
      hop = parse_hop(mapped, index);
    } catch (const FetchError& e) {
      // A redirect to an address without a host (file:///etc/passwd) is one that cannot be used.
      if (index == 0 || e.kind != FetchFailure::bad_url) throw;
      fail(FetchFailure::bad_redirect, std::string("a redirect to an unusable address: ") + e.what());
    }
    // Credentials follow the host the caller or the redirect named, not its test stand-in.
    const std::string named_host = mapped != next ? parse_hop(next, index).host : hop.host;
    Route route;
    if (mapped != next || (endpoints && is_test_origin(*endpoints, hop))) {
      // A test endpoint stands in for a well-known service: it is trusted as configured.
      const auto literal = parse_ip(hop.host);
      const auto found = literal ? std::vector<IpAddress>{*literal} : resolve_with_system(hop.host);
      if (found.empty()) fail(FetchFailure::not_found, "the test endpoint resolves to nothing");
      route.origin = {found.front(), hop.port};
    } else {
      if (req.rule.check) req.rule.check(hop);
      if (std::find(req.rule.schemes.begin(), req.rule.schemes.end(), hop.scheme) == req.rule.schemes.end()) {
        fail(FetchFailure::refused_scheme, "scheme " + hop.scheme + " is not allowed");
      }
      if (!req.rule.hosts.empty() &&
          std::find(req.rule.hosts.begin(), req.rule.hosts.end(), hop.host) == req.rule.hosts.end()) {
        fail(FetchFailure::refused_host, "host " + hop.host + " is not allowed");
      }
      if (hop.user_info && !req.rule.allow_user_info) fail(FetchFailure::refused_user_info, "user information");
      if (req.rule.route) {
        route = req.rule.route(hop);
      } else {
        std::vector<IpAddress> found;
        if (const auto literal = parse_ip(hop.host)) {
          found.push_back(*literal);
        } else {
          try {
            found = req.rule.resolve ? req.rule.resolve(hop.host) : resolve_with_system(hop.host);
          } catch (const std::exception&) {
            found.clear();
          }
        }
        if (found.empty()) fail(FetchFailure::not_found, hop.host + " resolves to nothing");
        if (req.rule.addresses == AddressRule::global_only &&
            !std::all_of(found.begin(), found.end(), is_global_address)) {
          fail(FetchFailure::refused_address, hop.host + " has a non-global address");
        }
        route.origin = {found.front(), hop.port};
      }
    }
    // Credentials are for the host they were given for.
    if (index > 0 && !same_host(named_host, previous_host)) {
      std::erase_if(headers, [](const std::string& line) { return header_named(line, "authorization"); });
    }
    previous_host = named_host;

    const bool loopback = !route.name_to_proxy && is_loopback_address(route.origin.address);
    std::optional<Peer> system_proxy;
    if (!route.proxy && !loopback && req.proxy.use == ProxyRule::Use::system) {
      const auto setting = req.proxy.system_proxy ? req.proxy.system_proxy() : proxy_from_environment();
      if (setting && !setting->empty()) system_proxy = proxy_peer(*setting);
    }
    const bool direct_first =
        system_proxy && std::find(req.proxy.direct_first.begin(), req.proxy.direct_first.end(), hop.host) !=
                            req.proxy.direct_first.end();

    Exchange ex;
    const auto run = [&](const Route& via) {
      ex = Exchange{};
      ex.request = &req;
      ex.cap = req.limits.max_bytes;
      ex.range_first = req.range_first.value_or(0);
      ex.position = req.file ? req.file->position : 0;
      ex.truncate_after = req.file && req.file->truncate && !req.range_first;
      if (req.file && req.file->resume && resume_at > 0) {
        ex.resuming = true;
        ex.range_first = resume_at;
        ex.position = resume_at;
        ex.truncate_after = false;
      }
      exchange_once(req, method, body, headers, hop, via, timing, anchors, ex, file);
    };
    if (system_proxy && !direct_first) route.proxy = system_proxy;
    try {
      run(route);
    } catch (const FetchError& e) {
      if (!direct_first || !connect_failure(e) || ex.status != 0) throw;
      route.proxy = system_proxy;
      run(route);
    }

    if (is_redirect(ex.status) && req.max_redirects >= 0) {
      const auto location = find_header(ex.headers, "location");
      const auto target = location ? resolve_location(hop.url, *location) : std::nullopt;
      if (!target) fail(FetchFailure::bad_redirect, "a redirect without a usable Location");
      if (index >= req.max_redirects) fail(FetchFailure::too_many_redirects, "too many redirects");
      if (ex.status == 303 || ((ex.status == 301 || ex.status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      next = *target;
      continue;
    }
    Response out;
    out.status = ex.status;
    out.url = hop.url;
    out.headers = std::move(ex.headers);
    out.body = std::move(ex.body);
    out.written = ex.written;
    out.total = ex.total;
    if (ex.body_wanted && file.get() >= 0 && ex.truncate_after) {
      if (::ftruncate(file.get(), static_cast<off_t>(ex.position + ex.written)) != 0) {
        fail(FetchFailure::file, "the file could not be truncated", errno);
      }
    }
    return out;
  }
}

}  // namespace quorvel::backend::net
