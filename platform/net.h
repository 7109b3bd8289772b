// Network facts and probes on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::platform {

// True when a TCP connection to host:port succeeds within `limit`.
bool tcp_probe(const std::string& host, int port, std::chrono::milliseconds limit);

// Processes with a socket listening on the TCP port (IPv4 or IPv6, any address).
std::vector<ProcessId> listening_pids(int port);

// True when that one process holds a socket listening on the TCP port (cheaper
// than listening_pids when the candidate is known).
bool process_listens_on(ProcessId pid, int port);

// Where the listening sockets are read from: the kernel's socket-diagnostics interface
// asked for the one port, or the /proc/net text tables, which are used anyway when
// the kernel refuses that interface (some sandboxes do).
enum class SocketTable { Kernel, Text };
// Forces the text tables (true) or goes back to the kernel first (false); for tests.
void refuse_kernel_socket_table_for_tests(bool refuse);
// The source the last read used.
SocketTable last_socket_table();

// True when nothing listens on 127.0.0.1:port and it can be bound now.
bool port_free(int port);

// One IPv4 address of a network adapter.
struct AdapterAddress {
  std::string adapter;   // the adapter's name ("eth0", "wlp2s0")
  std::string address;   // dotted IPv4 text
  std::uint32_t address_bits = 0;  // host byte order
  std::uint32_t netmask_bits = 0;  // host byte order; 0 when unknown
  std::optional<bool> up;          // the adapter is up, when the system says
};

// Every IPv4 address of the machine's adapters; what was found before a failure.
std::vector<AdapterAddress> adapter_addresses();

}  // namespace quorvel::platform
