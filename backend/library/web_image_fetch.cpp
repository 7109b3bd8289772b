#include "backend/library/web_image_fetch.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/assets/srgb_decode.h"
#include "backend/errors.h"
#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend::assets {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadLink = "图片链接无效";
constexpr std::string_view kBadPort = "图片链接端口不受支持";
constexpr std::string_view kNoHost = "无法找到图片网站";
constexpr std::string_view kNotPublic = "只能粘贴公开网络上的图片";
constexpr std::string_view kProxyUnknown =
    "无法识别网络代理，若开启了 TUN 模式请同时开启系统代理或直接复制图片本身粘贴";
constexpr std::string_view kProxyUnusable = "无法使用当前网络代理读取图片";
constexpr std::string_view kDohFailed = "无法解析图片网站地址";
constexpr std::string_view kBadRedirect = "图片链接跳转失败";
constexpr std::string_view kTooManyRedirects = "图片链接跳转次数过多";
constexpr std::string_view kTooLarge = "图片超过 18 MB";
constexpr std::string_view kNoImage = "链接没有返回可用的图片";
constexpr std::string_view kTooManyPixels = "图片像素过大，请使用不超过 2000 万像素的图片";
constexpr std::string_view kConvertedTooLarge = "图片转换后超过 18 MB";
constexpr std::size_t kDohMaxBytes = 65'537;

[[noreturn]] void refuse(std::string_view message) { throw ValidationError(std::string(message)); }

void start_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyCloser>;
using Url = std::unique_ptr<CURLU, UrlCloser>;
using List = std::unique_ptr<curl_slist, ListCloser>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Path and query percent-encoded where a URL may not carry the byte as it is (blanks,
// non-ASCII, quotes, brackets); reserved characters and existing escapes stay.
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

// A checked address to request.
struct Target {
  std::string url;  // normalised, without fragment
  std::string host; // as in the URL (IPv6 in brackets)
  int port = 0;
};

Target check_url(std::string_view text) {
  if (text.empty() || utf8_length(text) > kWebImageMaxUrl) refuse(kBadLink);
  std::string prepared(text);
  if (const auto scheme_end = prepared.find("://"); scheme_end != std::string::npos) {
    // "http:///x" has no host (the parser would take the path's first segment for one).
    if (prepared.compare(scheme_end + 3, 1, "/") == 0) refuse(kBadLink);
    const auto rest = prepared.find_first_of("/?#", scheme_end + 3);
    if (rest != std::string::npos) prepared = prepared.substr(0, rest) + encode_unsafe(prepared.substr(rest));
  }
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    refuse(kBadLink);
  }
  const std::string scheme = lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") refuse(kBadLink);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) refuse(kBadLink);
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) refuse(kBadLink);
  const int default_port = scheme == "https" ? 443 : 80;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    if (parse_whole_number(*port).value_or(-1) != default_port) refuse(kBadPort);
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) refuse(kBadLink);
  return {*full, *host, default_port};
}

std::string bracketed(const IpAddress& address) {
  return address.v6 ? "[" + ip_text(address) + "]" : ip_text(address);
}

// The only peer a transfer may open a socket to.
struct SocketGate {
  IpAddress peer;
  int port = 0;
  const WebFetchOptions* options = nullptr;
};

int port_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  const auto& gate = *static_cast<const SocketGate*>(clientp);
  const auto ip = ip_of(&address->addr);
  if (!ip || *ip != gate.peer || port_of(&address->addr) != gate.port) return CURL_SOCKET_BAD;
  if (gate.options->on_connect) {
    if (const auto moved = gate.options->on_connect(*ip, gate.port)) {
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

// What one transfer received.
struct Exchange {
  long status = 0;
  std::optional<std::string> location;
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool stopped = false;  // the body was not wanted (a redirect or a refusal)
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    ex.location.reset();
  } else if (lower_ascii(line.substr(0, 9)) == "location:") {
    ex.location = std::string(trim_ascii(line.substr(9)));
  } else if (lower_ascii(line.substr(0, 15)) == "content-length:" && ex.status == 200) {
    const auto length = parse_whole_number(trim_ascii(line.substr(15)));
    if (length && static_cast<unsigned long long>(*length) > ex.max_bytes) {
      ex.too_large = true;
      return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex.status != 200) {
    ex.stopped = true;
    return 0;
  }
  if (ex.body.size() + n > ex.max_bytes) {
    ex.too_large = true;
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// A loopback HTTP proxy that may carry the tunnel.
struct Proxy {
  IpAddress address;
  int port = 0;
  std::string url;
};

Proxy checked_proxy(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) refuse(kProxyUnknown);
  std::string text = trim_text(*setting);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    refuse(kProxyUnknown);
  }
  const auto address = parse_ip(url_part(url.get(), CURLUPART_HOST).value_or(""));
  if (!address) refuse(kProxyUnknown);
  const auto port = url_part(url.get(), CURLUPART_PORT);
  const long long number = port ? parse_whole_number(*port).value_or(0) : 0;
  if (lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or("")) != "http" || !is_loopback_address(*address) ||
      number < 1 || number > 65535 || url_part(url.get(), CURLUPART_USER)) {
    refuse(kProxyUnusable);
  }
  return {*address, static_cast<int>(number), "http://" + bracketed(*address) + ":" + std::to_string(number)};
}

// A host name that is plainly local, never asked of a public resolver.
bool local_name(std::string_view host) {
  const std::string name = lower_ascii(host);
  return parse_ip(name) || name == "localhost" || name.ends_with(".local") || name.ends_with(".internal") ||
         name.ends_with(".localhost");
}

class Transfer {
 public:
  Transfer(const WebFetchOptions& options, Clock::time_point deadline) : options_(options), deadline_(deadline) {}

  // One GET of `url`; the socket may only reach `peer`. Returns the exchange and the curl result.
  CURLcode get(const std::string& url, const SocketGate& gate, Exchange& ex, const std::vector<std::string>& headers,
               const std::string& connect_to, const Proxy* proxy, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return CURLE_OPERATION_TIMEDOUT;
    const long total = static_cast<long>(std::min(left, cap).count());
    start_curl();
    Easy easy(curl_easy_init());
    if (!easy) return CURLE_FAILED_INIT;
    CURL* h = easy.get();
    List list;
    for (const std::string& header : headers) list.reset(curl_slist_append(list.release(), header.c_str()));
    List pins;
    if (!connect_to.empty()) pins.reset(curl_slist_append(nullptr, connect_to.c_str()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (pins) curl_easy_setopt(h, CURLOPT_CONNECT_TO, pins.get());
    if (proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      // The direct path: no proxy from the environment either.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(options_.limits.socket_timeout.count(), total)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((options_.limits.socket_timeout.count() + 999) / 1000)));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    return curl_easy_perform(h);
  }

 private:
  const WebFetchOptions& options_;
  Clock::time_point deadline_;
};

// The redirect's `location` resolved against `base`, or nothing when it is missing or unusable.
std::optional<std::string> resolve_location(const std::string& base, const std::optional<std::string>& location) {
  if (!location || location->empty()) return std::nullopt;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string target = encode_unsafe(*location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

std::vector<IpAddress> doh_lookup(const WebFetchOptions& options, Clock::time_point deadline, const std::string& host,
                                  const Proxy& proxy) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, options.doh_url.c_str(), 0) != CURLUE_OK) refuse(kDohFailed);
  const std::string name = "name=" + host;
  curl_url_set(url.get(), CURLUPART_QUERY, name.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  curl_url_set(url.get(), CURLUPART_QUERY, "type=A", CURLU_APPENDQUERY | CURLU_URLENCODE);
  const auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) refuse(kDohFailed);
  SocketGate gate{proxy.address, proxy.port, &options};
  Exchange ex;
  ex.max_bytes = kDohMaxBytes;
  Transfer transfer(options, deadline);
  const CURLcode code = transfer.get(*full, gate, ex, {"Accept: application/dns-json"}, "", &proxy,
                                     options.limits.doh_timeout);
  if (code != CURLE_OK || ex.status != 200) refuse(kDohFailed);
  const nlohmann::json answer = nlohmann::json::parse(ex.body, nullptr, false);
  if (!answer.is_object()) refuse(kDohFailed);
  std::vector<IpAddress> found;
  const auto records = answer.find("Answer");
  if (records == answer.end() || !records->is_array()) return found;
  for (const auto& record : *records) {
    if (!record.is_object() || record.value("type", 0) != 1) continue;
    const auto data = record.find("data");
    if (data == record.end() || !data->is_string()) continue;
    const auto ip = parse_ip(data->get<std::string>());
    if (!ip || ip->v6) refuse(kNotPublic);
    found.push_back(*ip);
  }
  return found;
}

std::string to_png(const std::string& body, std::size_t max_bytes) {
  bool palette = false;
  vips::VImage image =
      decode_srgb(body, kWebImageMaxPixels, {std::string(kNoImage), std::string(kTooManyPixels)}, &palette);
  if (palette && image.bands() == 3) image = image.bandjoin_const({255});
  std::string png = encode_srgb_png(image);
  if (png.size() > max_bytes) refuse(kConvertedTooLarge);
  return png;
}

}  // namespace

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

WebImageFetcher::WebImageFetcher(WebFetchOptions options) : options_(std::move(options)) {
  if (!options_.resolve) options_.resolve = resolve_with_system;
  if (!options_.system_proxy) options_.system_proxy = proxy_from_environment;
}

std::string WebImageFetcher::fetch(std::string_view first) const {
  const Clock::time_point deadline = Clock::now() + options_.limits.deadline;
  std::string next(first);
  for (int request = 0; request < kWebImageMaxRequests; ++request) {
    const Target target = check_url(next);
    std::vector<IpAddress> addresses;
    if (const auto literal = parse_ip(target.host)) {
      addresses.push_back(*literal);
    } else {
      try {
        addresses = options_.resolve(target.host);
      } catch (const std::exception&) {
        addresses.clear();
      }
    }
    if (addresses.empty()) refuse(kNoHost);

    std::optional<Proxy> proxy;
    IpAddress pinned;
    const bool all_fake = std::all_of(addresses.begin(), addresses.end(), is_fake_proxy_address);
    if (all_fake) {
      // A local proxy's TUN mode answered with a fake address: ask a public resolver through
      // the system proxy instead, and tunnel to the address it names.
      proxy = checked_proxy(options_.system_proxy());
      if (local_name(target.host)) refuse(kNotPublic);
      const auto answers = doh_lookup(options_, deadline, target.host, *proxy);
      if (answers.empty() || !std::all_of(answers.begin(), answers.end(), is_global_address)) refuse(kNotPublic);
      pinned = answers.front();
    } else {
      if (!std::all_of(addresses.begin(), addresses.end(), is_global_address)) refuse(kNotPublic);
      pinned = addresses.front();
    }

    const std::string port = std::to_string(target.port);
    const std::string connect_to = target.host + ":" + port + ":" + bracketed(pinned) + ":" + port;
    const SocketGate gate = proxy ? SocketGate{proxy->address, proxy->port, &options_}
                                  : SocketGate{pinned, target.port, &options_};
    Exchange ex;
    ex.max_bytes = options_.limits.max_bytes;
    Transfer transfer(options_, deadline);
    const CURLcode code =
        transfer.get(target.url, gate, ex, {"Accept: image/*", "User-Agent: Mozilla/5.0", "Connection: close"},
                     connect_to, proxy ? &*proxy : nullptr, options_.limits.deadline);
    if (ex.too_large) refuse(kTooLarge);
    if (code != CURLE_OK && !ex.stopped) throw WebFetchNetworkError(curl_easy_strerror(code));
    if (ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 || ex.status == 308) {
      const auto location = resolve_location(target.url, ex.location);
      if (!location) refuse(kBadRedirect);
      next = *location;
      continue;
    }
    if (ex.status != 200) refuse("图片网站拒绝访问（HTTP " + std::to_string(ex.status) + "）");
    return to_png(ex.body, options_.limits.max_bytes);
  }
  refuse(kTooManyRedirects);
}

}  // namespace quorvel::backend::assets
