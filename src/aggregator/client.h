// Connections to the local metrics aggregator.
//
// A Client is used by one send loop at a time; unixclient additionally holds
// its own lock in every operation. The recording client's record is
// process-wide and unguarded: single-threaded (test) use only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace twa::aggregator {

struct WriteResult {
  int64_t n = 0;  // bytes written
  Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops a broken connection so that the next Write starts afresh.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// The address that makes NewClient return the recording client.
inline constexpr std::string_view kDummyAddr = "STA_test_dummy";
// Returned for a scheme the host cannot offer (kept for callers' checks; on
// Linux the unix scheme is offered).
extern const Error kSocketTypeNotSupported;  // "socket type not supported by OS"

// network: "udp", "udp4", "udp6", "unix", or "auto" (unix when addr starts
// with '/', else udp). addr "STA_test_dummy" gives the recording client for
// any network. Another network is a programming error (Fault
// "unsupported network type: <network>").
std::expected<std::unique_ptr<Client>, Error> NewClient(std::string_view network,
                                                        std::string_view addr);

// A UDP socket of that network bound to an ephemeral port on all addresses,
// sending each Write as one datagram to addr (host:port, resolved now).
std::expected<std::unique_ptr<Client>, Error> UDPClient(std::string_view network,
                                                        std::string_view addr);

// A stream client for a Unix-domain socket path; connects on the first Write
// and again after Reset or a failed write.
std::unique_ptr<Client> UnixClient(std::string path);

// Everything the recording client has been given since the last one was
// created: each Write's bytes, plus a line feed when they are non-empty and
// do not end in one.
std::string& DummyRecord();

}  // namespace twa::aggregator
