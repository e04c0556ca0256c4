// The HTTP endpoint scrapers read: GET /metrics (text format 0.0.4, or
// OpenMetrics when Accept asks for it; gzip when Accept-Encoding allows it),
// 404 for any other path.
//
// Threads: libmicrohttpd's own (a small pool) answer requests; each renders
// from the registry, which takes its lock only for a snapshot. Start binds
// on the caller's thread, so an address that cannot be used fails there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "expose/exposition.h"

namespace twa::expose {

// ADDR:PORT, [IPv6]:PORT, or :PORT for every address. Numeric addresses only.
struct ListenAddress {
  std::string host;  // empty: every address
  uint16_t port = 0;
};
std::expected<ListenAddress, std::string> ParseListenAddress(std::string_view text);

// gzip of data (RFC 1952).
std::string Gzip(std::string_view data);

class Server {
 public:
  // Listens on text (ParseListenAddress) and serves registry. The error
  // names the address and says why ("address already in use", ...).
  static std::expected<std::unique_ptr<Server>, std::string> Start(
      std::string_view text, std::shared_ptr<Registry> registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (useful with port 0).
  uint16_t Port() const { return port_; }

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace twa::expose
