#include "platform/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>

#include "platform/linux/proc_fs.h"

namespace quorvel::platform {
namespace {

using linux_impl::UniqueFd;
using Clock = std::chrono::steady_clock;

// The state column of /proc/net/tcp for a listening socket.
constexpr const char* kListenState = "0A";

bool valid_port(int port) { return port > 0 && port <= 65535; }

// Socket inodes listening on `port`, from one /proc/net/tcp-style table.
void listening_inodes(const char* table, int port, std::set<unsigned long>& inodes) {
  const auto text = linux_impl::read_whole_file(table);
  if (!text) return;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState || inode == 0) continue;
    int local_port = -1;
    std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
    if (local_port == port) inodes.insert(inode);
  }
}

bool holds_socket(pid_t pid, const std::set<unsigned long>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;  // not ours to read, or gone
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto target = linux_impl::read_link(folder + "/" + entry->d_name);
    if (!target || !target->starts_with("socket:[")) continue;
    unsigned long inode = 0;
    std::from_chars(target->data() + 8, target->data() + target->size(), inode);
    if (inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool tcp_probe(const std::string& host, int port, std::chrono::milliseconds limit) {
  if (!valid_port(port)) return false;
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* ai = found; ai && !connected; ai = ai->ai_next) {
    UniqueFd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) continue;
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      connected = true;
      break;
    }
    if (errno != EINPROGRESS) continue;
    for (;;) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) break;
      pollfd p{sock.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  return connected;
}

std::vector<pid_t> listening_pids(int port) {
  std::vector<pid_t> pids;
  if (!valid_port(port)) return pids;
  std::set<unsigned long> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return pids;
  for (pid_t pid : linux_impl::list_pids()) {
    if (holds_socket(pid, inodes)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool process_listens_on(pid_t pid, int port) {
  if (!valid_port(port) || pid <= 0) return false;
  std::set<unsigned long> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  return !inodes.empty() && holds_socket(pid, inodes);
}

bool port_free(int port) {
  if (!valid_port(port)) return false;
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  // Our listeners bind with SO_REUSEADDR, so old TIME_WAIT connections do not make the port busy; a listener does.
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    AdapterAddress a;
    a.adapter = it->ifa_name;
    const in_addr addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr, text, sizeof text)) continue;
    a.address = text;
    a.address_bits = ntohl(addr.s_addr);
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
      a.netmask_bits = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    }
    a.up = (it->ifa_flags & IFF_UP) != 0;
    found.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quorvel::platform
