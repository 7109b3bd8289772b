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
