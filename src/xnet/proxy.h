// Proxy dialers: a SOCKS5 client (RFC 1928, user/password of RFC 1929), a
// per-host bypass dialer, and the choice of proxy from a URL or from the
// environment. Built once at start-up, immutable afterwards, safe to dial from
// any number of threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/dial.h"
#include "xnet/hostport.h"
#include "xnet/url.h"

namespace twa::xnet {

class socks5 : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user(std::move(user)), password(std::move(password)), addr(std::move(addr)),
        forward(std::move(forward)) {}
  DialResult Dial(std::string_view network, std::string_view address) override;

  std::string user;
  std::string password;
  std::string network = "tcp";
  std::string addr;
  std::shared_ptr<Dialer> forward;
  // The dial limit, from the start of Dial: reaching the proxy and the whole
  // handshake, so a proxy that stops answering cannot hold a request.
  Duration handshakeTimeout = kDialTimeout;
};

// Text of a SOCKS5 reply code.
std::string_view Socks5ReplyText(uint8_t code);

struct IPNet {
  IP ip;  // network address, masked
  int bits = 0;
  bool Contains(const IP& a) const;
};

class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def(std::move(def)), bypass(std::move(bypass)) {}
  DialResult Dial(std::string_view network, std::string_view address) override;
  // Adds bypass entries from a comma-separated list.
  void AddFromString(std::string_view list);
  // The dialer for a destination host (no port).
  Dialer* dialerForRequest(std::string_view host) const;

  std::shared_ptr<Dialer> def;
  std::shared_ptr<Dialer> bypass;
  std::vector<IPNet> bypassNetworks;
  std::vector<IP> bypassIPs;
  std::vector<std::string> bypassZones;
  std::vector<std::string> bypassHosts;
};

// A SOCKS5 dialer for a parsed URL (it may get ":1080" appended to its host).
std::expected<std::shared_ptr<Dialer>, Error> FromURL(URL* u, std::shared_ptr<Dialer> forward);
// The dialer chosen by SOCKS_SERVER, ALL_PROXY, all_proxy (and NO_PROXY,
// no_proxy); the direct dialer when none is usable.
std::shared_ptr<Dialer> FromEnvironment();

}  // namespace twa::xnet
