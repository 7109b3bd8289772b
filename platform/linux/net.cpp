/*
 * Answers questions about TCP ports and network adapters on Linux: whether a host accepts a
 * connection within a time limit, whether a loopback port can be bound, which processes listen on
 * a port, and the IPv4 addresses of each adapter. Finding listeners takes two steps.
 * listening_inodes first collects the socket inodes for the port, asking the kernel through
 * sock_diag netlink and falling back to parsing /proc/net/tcp and tcp6. holds_socket then matches
 * those inodes against each process's /proc/<pid>/fd links. last_table records which source
 * answered the latest lookup, and a test switch can force the text fallback.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/linux/proc_fs.h"

namespace quorvel::platform {
namespace {

using linux_impl::UniqueFd;
using Clock = std::chrono::steady_clock;

// The state column of /proc/net/tcp for a listening socket.
constexpr std::string_view kListenState = "0A";

// Port 0 and anything above 65535 are rejected, so each public entry point returns false or an
// empty list for them without probing.
bool valid_port(int port) { return port > 0 && port <= 65535; }

// Socket inodes; a handful at most.
using Inodes = std::vector<unsigned long>;

// Set only through refuse_kernel_socket_table_for_tests; while it is true, every lookup goes to
// the /proc text tables.
std::atomic<bool> kernel_refused_for_tests{false};
// Written by each listening_inodes call and read by last_socket_table; being atomic, a reader on
// another thread sees a whole value.
std::atomic<SocketTable> last_table{SocketTable::Kernel};

// Sends one dump request for TCP sockets of `family` listening on `port` and collects their
// inodes. False when the kernel refused the request.
bool kernel_dump(int fd, int family, int port, Inodes& inodes) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The family doubles as the sequence number, so the two dumps sent on one socket carry different
  // numbers.
  request.header.nlmsg_seq = static_cast<__u32>(family);
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // A bit mask of TCP states in which only the listening state is set.
  request.body.idiag_states = 1u << TCP_LISTEN;
  // The kernel walks only the listening table and skips other ports itself.
  request.body.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  // A dump longer than one read arrives over further recv calls, which the outer loop keeps
  // reading until NLMSG_DONE.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed socket or any other receive error counts as a refusal, so the caller falls back to
    // the text tables.
    if (n <= 0) return false;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // An error reply, such as one for an unsupported family, ends this dump as refused.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // Messages too short to hold an inet_diag_msg are skipped rather than read past their end.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // State and port are checked again even though the kernel filtered on them; inode 0 is
      // dropped because it can never match a descriptor link.
      if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == port && m->idiag_inode != 0) {
        inodes.push_back(m->idiag_inode);
      }
    }
  }
}

// Listening inodes on `port` (IPv4 and IPv6) from the kernel; false when it refuses.
bool kernel_listening_inodes(int port, Inodes& inodes) {
  if (kernel_refused_for_tests) return false;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  // An IPv4 refusal makes the whole kernel lookup fail, so the caller uses the text tables
  // instead.
  if (!kernel_dump(fd.get(), AF_INET, port, inodes)) return false;
  // A kernel without IPv6 refuses that family alone: then nothing listens on it.
  Inodes v6;
  // IPv6 results go to a separate list, so a dump that fails partway adds nothing partial.
  if (kernel_dump(fd.get(), AF_INET6, port, v6)) inodes.insert(inodes.end(), v6.begin(), v6.end());
  return true;
}

// Socket inodes listening on `port`, from one /proc/net/tcp-style table.
void text_listening_inodes(const char* table, int port, Inodes& inodes) {
  const auto text = linux_impl::read_whole_file(table);
  if (!text) return;
  std::string_view rest(*text);
  // When the text has no newline at all, npos + 1 wraps to 0 and nothing is dropped.
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // column titles
  while (!rest.empty()) {
    const size_t end = std::min(rest.size(), rest.find('\n'));
    std::string_view line = rest.substr(0, end);
    // The min keeps a last line that has no trailing newline from removing past the end.
    rest.remove_prefix(std::min(rest.size(), end + 1));
    // Fields: slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode.
    std::string_view fields[10];
    size_t count = 0;
    while (count < 10) {
      const size_t from = line.find_first_not_of(' ');
      if (from == std::string_view::npos) break;
      line.remove_prefix(from);
      // Runs of spaces are skipped first, so padded, aligned columns still give one field each.
      const size_t to = std::min(line.size(), line.find(' '));
      fields[count++] = line.substr(0, to);
      line.remove_prefix(to);
    }
    // Lines with fewer than ten fields are skipped.
    if (count < 10 || fields[3] != kListenState) continue;
    const std::string_view local = fields[1];
    // The local address is hex address, colon, hex port, and rfind takes the last colon; for
    // example 0100007F:1F90 gives port 0x1F90 = 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    int local_port = -1;
    // Parsed in base 16; if parsing fails, local_port stays -1 and can never equal a valid port.
    std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
    unsigned long inode = 0;
    // The inode column is decimal; a parse failure leaves 0, which the check below rejects.
    std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (local_port == port && inode != 0) inodes.push_back(inode);
  }
}

Inodes listening_inodes(int port) {
  Inodes inodes;
  // A successful kernel answer is used as it is, even when it finds no listener; the text tables
  // are read only when the kernel refuses.
  if (kernel_listening_inodes(port, inodes)) {
    last_table = SocketTable::Kernel;
    return inodes;
  }
  // A refused IPv4 dump may already have pushed some inodes before failing, so they are cleared
  // before the text tables are read.
  inodes.clear();
  last_table = SocketTable::Text;
  text_listening_inodes("/proc/net/tcp", port, inodes);
  text_listening_inodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

// True when one of the process's descriptors is one of these sockets.
bool holds_socket(pid_t pid, const Inodes& inodes) {
  char folder[64];
  std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
  DIR* dir = ::opendir(folder);
  if (!dir) return false;  // not ours to read, or gone
  const int dir_fd = ::dirfd(dir);
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the . and .. entries; the descriptor entries themselves are numbers.
    if (entry->d_name[0] == '.') continue;
    // readlinkat does not terminate the text, so n bounds every later use; a socket link such as
    // socket:[12345] fits well inside 64 bytes.
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    constexpr std::string_view kPrefix = "socket:[";
    // There must be at least one character after the prefix; targets that do not start with
    // socket:[ are files, pipes or other objects and are skipped.
    if (n <= static_cast<ssize_t>(kPrefix.size()) || std::string_view(target, kPrefix.size()) != kPrefix) continue;
    unsigned long inode = 0;
    // from_chars stops at the closing bracket, so the inode is read from the digits alone.
    std::from_chars(target + kPrefix.size(), target + n, inode);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Resolves the host with a numeric service and any address family, then tries each address in turn
// with a non-blocking connect, all against one shared deadline. The first address that connects
// ends the search.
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
    // Even on a non-blocking socket, a connect can finish at once, for example to a local address.
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      connected = true;
      break;
    }
    // Any error other than an in-progress connect, such as a refused connection, moves on to the
    // next address.
    if (errno != EINPROGRESS) continue;
    for (;;) {
      // The remaining time is rounded up, so 0.3 ms left gives 1 and poll does not spin on a zero
      // timeout; it is capped at 2^30 to fit an int.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) break;
      pollfd p{sock.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket only means the attempt finished; SO_ERROR tells success from failure.
        connected = ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      // One poll settles this address, whether it became ready or timed out.
      break;
    }
    // Once the shared deadline has passed, the remaining addresses are not tried.
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  return connected;
}

std::vector<pid_t> listening_pids(int port) {
  std::vector<pid_t> pids;
  if (!valid_port(port)) return pids;
  const Inodes inodes = listening_inodes(port);
  // With no listener at all, /proc is never scanned.
  if (inodes.empty()) return pids;
  // Processes whose fd folder cannot be read are left out of the result.
  for (pid_t pid : linux_impl::list_pids()) {
    if (holds_socket(pid, inodes)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool process_listens_on(pid_t pid, int port) {
  if (!valid_port(port) || pid <= 0) return false;
  const Inodes inodes = listening_inodes(port);
  // The same test as listening_pids, but for one process and without walking /proc.
  return !inodes.empty() && holds_socket(pid, inodes);
}

void refuse_kernel_socket_table_for_tests(bool refuse) { kernel_refused_for_tests = refuse; }

SocketTable last_socket_table() { return last_table; }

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

// Lists IPv4 addresses from getifaddrs; an adapter with several addresses appears once per
// address, and entries of other families are skipped.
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
    // When the adapter reports no IPv4 mask, netmask_bits keeps whatever AdapterAddress starts
    // with.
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
