// The process-wide HTTP transport. NetSetup builds it once at start-up (dialer,
// proxy, trust store, time-outs); afterwards every HTTP request of the process
// goes through RoundTrip, from any thread. HTTP and TLS are libcurl's; the
// connection is always made by our own dialer (directly, through SOCKS5 with
// its bypass rules, or to the HTTP proxy) and handed to curl already connected.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "xnet/dial.h"
#include "xnet/url.h"

namespace twa::xnet {

// Builds the transport: proxy URI ("auto", "", http(s)://, socks5://,
// socks://), the embedded trust store instead of the system's, and no
// certificate verification at all. Call once, before any request; until then
// requests follow HTTP_PROXY / HTTPS_PROXY / NO_PROXY.
Error NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Default bounds of a reply: every status line and header line together, and
// the body as it arrives (chunked or not).
inline constexpr size_t kMaxReplyHeaderBytes = 256 << 10;  // below curl's own 300 KiB
inline constexpr size_t kMaxReplyBodyBytes = 16 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;     // sent in this order
  std::string body;    // sent as is when non-empty (or for POST/PUT)
  bool hasBody = false;
  // Overall time-out of the exchange, body included; zero means none.
  Duration timeout = kDefaultClientTimeout;
  // AWS Signature V4 signing ("aws:amz:<region>:<service>") with "key:secret".
  std::string awsSigV4;
  std::string awsKeySecret;
  // Bounds on what is read of the reply: the exchange fails with a clear
  // error when its headers or its body would grow past them.
  size_t maxHeaderBytes = kMaxReplyHeaderBytes;
  size_t maxBodyBytes = kMaxReplyBodyBytes;
  // When given and fired (closed), the exchange is abandoned within about a
  // second with "context canceled". Must outlive the call.
  Signal* cancel = nullptr;
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason, e.g. "404 Not Found"
  Headers headers;
  int64_t contentLength = -1;  // -1 when the reply gave none
  std::string body;
  // Case-insensitive header lookup; "" when absent.
  std::string Header(std::string_view name) const;
};

// One exchange through the process-wide transport. Redirect replies are
// returned like any other reply; errors read like `Post "<url>": <cause>`.
std::expected<HttpResponse, Error> RoundTrip(const HttpRequest& req);

// The standard HTTP proxy rule from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and
// lower-case forms): the proxy URL for a request URL, or "" for none.
std::string HttpProxyFromEnvironment(const URL& target);

// The HTTP proxy the transport uses for a request URL ("" for none; also ""
// when connections go through a SOCKS dialer instead).
std::string ProxyForURL(const URL& target);

namespace internal {
// The transport's time limits. NetSetup and every request read them; tests
// shorten them.
struct Timeouts {
  Duration dial = kDialTimeout;                      // TCP connect (and a SOCKS handshake)
  Duration tlsHandshake = kTLSHandshakeTimeout;      // after the dial: proxy tunnel and TLS
  Duration responseHeader = kResponseHeaderTimeout;  // from the request sent
};
void SetTimeouts(const Timeouts& t);
Timeouts CurrentTimeouts();
}  // namespace internal

// Logs a cancelled request (path and query) and how long cancelling took.
void CancelRequest(std::string_view uri, Duration took);

// The PEM bundle built into the binary.
std::string_view EmbeddedCABundle();
// Parses the embedded bundle once per process; returns how many certificates
// it holds (fatal "invalid PEM" when none parses).
int loadCaRootCerts();

}  // namespace twa::xnet
