/*
 * Opens a TCP tunnel through a SOCKS5 proxy. Dial reaches the proxy through the forward dialer,
 * then runs the handshake in strict order: greeting, optional user/password exchange, connect
 * request, connect reply. Each reply must be read to its last byte, because the caller gets the
 * same connection and reads the destination's data from it. Any failure after the proxy is reached
 * closes the connection.
 */
#include <cstring>

#include "xnet/proxy.h"

namespace twa::xnet {

std::string_view Socks5ReplyText(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  // Code 0 means success and has no text; codes past the table, 9 and up, share one fallback.
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

DialResult socks5::Dial(std::string_view net, std::string_view address) {
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return std::unexpected(Error("proxy: no support for SOCKS5 proxy connections of type " + std::string(net)));
  // One limit from here on: reaching the proxy and the whole handshake.
  const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout;
  // network and addr are the fields describing the proxy, not the destination arguments.
  DialResult dialed = forward->Dial(network, addr);
  if (!dialed) return dialed;
  Conn conn = std::move(*dialed);
  // The deadline is a fixed point in time, so a slow dial leaves less for the handshake: with a 10
  // s limit, 4 s spent dialing leave 6 s.
  conn.SetDeadline(deadline);
  auto fail = [&](std::string msg) -> DialResult {
    conn.Close();
    return std::unexpected(Error(std::move(msg)));
  };
  auto failErr = [&](const char* what, const Error& e) {
    return fail("proxy: " + std::string(what) + " SOCKS5 proxy at " + addr + ": " + e.Message());
  };

  std::string host, portText, err;
  if (!SplitHostPort(address, &host, &portText, &err)) return fail(err);
  int port = 0;
  // More than ten characters are settled without converting them: all digits means out of range,
  // anything else is a parse failure.
  if (portText.empty() || portText.size() > 10) {
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos)
      return fail("proxy: failed to parse port number: " + portText);
    return fail("proxy: port number out of range: " + portText);
  }
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("proxy: failed to parse port number: " + portText);
    port = port * 10 + (c - '0');
    // Stopping at the first value above 65535 keeps port from overflowing on ten digits; the range
    // check below then rejects it.
    if (port > 65535) break;
  }
  if (port < 1 || port > 65535) return fail("proxy: port number out of range: " + portText);

  // Offer user/password only when the lengths fit the one-byte fields.
  std::string buf;
  buf.reserve(16 + host.size());
  bool offerAuth = !user.empty() && user.size() < 256 && password.size() < 256;
  if (offerAuth) {
    // The explicit length is needed because the greeting contains a zero byte, which would end a
    // plain C string. It reads version 5, two methods: 0 (none) and 2 (user/password).
    buf.assign("\x05\x02\x00\x02", 4);
  } else {
    buf.assign("\x05\x01\x00", 3);
  }
  if (Error e = conn.WriteAll(buf.data(), buf.size())) return failErr("failed to write greeting to", e);
  uint8_t reply[4];
  if (Error e = conn.ReadFull(reply, 2)) return failErr("failed to read greeting from", e);
  if (reply[0] != 5)
    return fail("proxy: SOCKS5 proxy at " + addr + " has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == 0xff) return fail("proxy: SOCKS5 proxy at " + addr + " requires authentication");
  // Method 0 skips this block and goes straight to the connect request.
  if (reply[1] == 2) {
    buf.clear();
    buf += '\x01';
    // Each text follows its one-byte length: user "bob" with password "pw" is sent as 01 03 "bob"
    // 02 "pw".
    buf += static_cast<char>(user.size());
    buf += user;
    buf += static_cast<char>(password.size());
    buf += password;
    if (Error e = conn.WriteAll(buf.data(), buf.size()))
      return failErr("failed to write authentication request to", e);
    if (Error e = conn.ReadFull(reply, 2)) return failErr("failed to read authentication reply from", e);
    if (reply[1] != 0) return fail("proxy: SOCKS5 proxy at " + addr + " rejected username/password");
  }

  buf.assign("\x05\x01\x00", 3);
  // An IP literal travels as 4 or 16 raw bytes. A name is sent unresolved, so the proxy does the
  // lookup; its length must fit one byte.
  if (auto ip = ParseIP(host)) {
    buf += ip->Is4() ? '\x01' : '\x04';
    buf.append(reinterpret_cast<const char*>(ip->b.data()), ip->len);
  } else {
    if (host.size() > 255) return fail("proxy: destination hostname too long: " + host);
    buf += '\x03';
    buf += static_cast<char>(host.size());
    buf += host;
  }
  // The port goes high byte first: 443 is sent as 01 bb.
  buf += static_cast<char>(port >> 8);
  buf += static_cast<char>(port & 0xff);
  if (Error e = conn.WriteAll(buf.data(), buf.size())) return failErr("failed to write connect request to", e);
  if (Error e = conn.ReadFull(reply, 4)) return failErr("failed to read connect reply from", e);
  if (reply[1] != 0)
    return fail("proxy: SOCKS5 proxy at " + addr + " failed to connect: " +
                std::string(Socks5ReplyText(reply[1])));
  // The reply carries an address and port that are not used but must be drained, or they would
  // appear as the first bytes of the tunnel. The type byte tells how many to skip.
  size_t skip = 0;
  switch (reply[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      uint8_t n;
      if (Error e = conn.ReadFull(&n, 1)) return failErr("failed to read domain length from", e);
      skip = n;
      break;
    }
    default:
      return fail("proxy: got unknown address type " + std::to_string(reply[3]) + " from SOCKS5 proxy at " +
                  addr);
  }
  // A domain length is one byte, so skip is at most 255 and fits.
  uint8_t scratch[256];
  if (skip > 0)
    if (Error e = conn.ReadFull(scratch, skip)) return failErr("failed to read address from", e);
  if (Error e = conn.ReadFull(scratch, 2)) return failErr("failed to read port from", e);
  conn.SetDeadline(std::nullopt);  // the tunnel itself has no deadline
  return conn;
}

}  // namespace twa::xnet
