#include "backend/lan/server.h"

#include <pthread.h>

#include <cstdio>

#include "backend/http/router.h"
#include "backend/http/session.h"

namespace quorvel::backend::lan {

LanServer::LanServer(int port)
    : listener_(std::make_unique<Listener>(
          "0.0.0.0", port,
          ListenerLimits{.max_connections = kLanMaxConnections, .per_peer = kLanConnectionsPerPeer, .close_extra = true})) {}

LanServer::~LanServer() { stop(); }

void LanServer::serve(const Router& router) {
  Listener* listener = listener_.get();
  thread_ = std::thread([listener, &router] {
    ::pthread_setname_np(::pthread_self(), "lan-access");
    const int port = listener->port();
    try {
      listener->run([&router, port](platform::Socket socket, const std::string& peer) {
        serve_connection(std::move(socket), peer, router, port, true, kLanHeaderTime);
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lan-access listener ended: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "lan-access listener ended\n");
    }
  });
}

void LanServer::stop() {
  if (!listener_) return;
  listener_->stop();
  if (thread_.joinable()) thread_.join();
  listener_.reset();  // closes the listening socket
}

}  // namespace quorvel::backend::lan
