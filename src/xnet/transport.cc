#include "xnet/transport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "xnet/hostport.h"
#include "xnet/proxy.h"

namespace twa::xnet {

namespace {

enum class ProxyMode { kNone, kFixedHttp, kEnvHttp, kDialer };

// Written by NetSetup before any request, read-only afterwards. Before
// NetSetup requests follow the environment's HTTP proxy rule, as the
// platform's default transport does.
struct TransportConfig {
  ProxyMode mode = ProxyMode::kEnvHttp;
  std::string httpProxy;            // kFixedHttp
  std::shared_ptr<Dialer> dialer;   // kDialer
  bool skipVerify = false;
  bool embeddedRoots = false;
};

TransportConfig& Config() {
  static TransportConfig c;
  return c;
}

std::mutex timeoutsMu;
internal::Timeouts& TimeoutSlot() {
  static internal::Timeouts t;
  return t;
}

std::once_flag curlInit;

std::string GetEnv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string EnvAny(const char* upper, const char* lower) {
  std::string v = GetEnv(upper);
  return v.empty() ? GetEnv(lower) : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Post", "Get": the operation word of request errors.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s(1, method[0]);
  s += Lower(method.substr(1));
  return s;
}

// Never a never-closed cancel: the transport's dial is made "with a context".
Signal* TransportContext() {
  static Signal s;
  return &s;
}

struct Exchange {
  CURL* easy = nullptr;
  Conn conn;  // dialled before curl starts; curl takes it once
  HttpResponse resp;
  bool finalHeaders = false;
  bool inHeaders = false;
  bool sent = false;
  std::chrono::steady_clock::time_point sentAt;
  Duration headerLimit{0};
  bool headerTimeout = false;
  size_t maxHeaderBytes = 0;
  size_t maxBodyBytes = 0;
  size_t headerBytes = 0;  // of every status and header line, interim replies too
  bool headersTooLarge = false;
  bool bodyTooLarge = false;
  Signal* cancel = nullptr;
  bool cancelled = false;
};

// The connection was made by our dialer before the exchange began, so
// curl's own connect limit covers only what follows (proxy tunnel, TLS).
curl_socket_t OpenSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || !ex->conn.Valid()) return CURL_SOCKET_BAD;
  return ex->conn.Release();
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  ex->headerBytes += len;
  if (ex->headerBytes > ex->maxHeaderBytes) {
    ex->headersTooLarge = true;
    return 0;  // curl aborts the transfer
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: a proxy's CONNECT reply or an interim reply came first.
    ex->resp = HttpResponse{};
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    ex->resp.status = std::string(rest);
    ex->resp.statusCode = atoi(std::string(rest.substr(0, 3)).c_str());
    ex->inHeaders = true;
    return len;
  }
  if (line.empty()) {
    if (ex->inHeaders && ex->resp.statusCode >= 200) ex->finalHeaders = true;
    ex->inHeaders = false;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (Lower(name) == "content-length") ex->resp.contentLength = atoll(std::string(v).c_str());
    ex->resp.headers.emplace_back(std::move(name), std::string(v));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (len > ex->maxBodyBytes - ex->resp.body.size()) {
    ex->bodyTooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->resp.body.append(data, len);
  return len;
}

// The response-header limit runs from the request fully sent: after the
// connection is set up (pre-transfer) and the last body byte went out.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->cancel && ex->cancel->Closed()) {
    ex->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (!ex->sent) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0 && ulnow >= ultotal) {
      ex->sent = true;
      ex->sentAt = now;
    }
  }
  if (ex->sent && !ex->finalHeaders && now - ex->sentAt > ex->headerLimit) {
    ex->headerTimeout = true;
    return 1;
  }
  return 0;
}

bool IsIPLiteral(std::string_view host) { return ParseIP(host).has_value(); }

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Go's NO_PROXY matching: "*", exact hosts, ".zone" or "zone" suffixes,
// IPs and CIDR networks, each optionally with a port.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = Lower(host);
  if (h == "localhost") return true;
  if (auto ip = ParseIP(h)) {
    if ((ip->Is4() && ip->b[0] == 127) || (ip->len == 16 && *ip == *ParseIP("::1"))) return true;
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string e = Lower(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    while (!e.empty() && e.front() == ' ') e.erase(e.begin());
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      PerHost probe(nullptr, nullptr);
      probe.AddFromString(e);
      if (auto ip = ParseIP(h); ip && !probe.bypassNetworks.empty() && probe.bypassNetworks[0].Contains(*ip))
        return true;
      continue;
    }
    std::string ePort;
    if (auto ip = ParseIP(e)) {
      if (auto hip = ParseIP(h); hip && *hip == *ip) return true;
      continue;
    }
    std::string eh, ep, err;
    if (SplitHostPort(e, &eh, &ep, &err)) {
      e = eh;
      ePort = ep;
      if (auto ip = ParseIP(e)) {
        if (auto hip = ParseIP(h); hip && *hip == *ip && ePort == port) return true;
        continue;
      }
    }
    if (!ePort.empty() && ePort != port) continue;
    // "*.y" and ".y" match names below y; "y" matches y itself too.
    if (e.starts_with("*.")) e.erase(e.begin());
    if (e.empty()) continue;
    if (e.front() == '.') {
      if (h.ends_with(e)) return true;
      continue;
    }
    if (h == e) return true;
    if (h.ends_with("." + e)) return true;
  }
  return false;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (Lower(k) == n) return v;
  return {};
}

std::string HttpProxyFromEnvironment(const URL& target) {
  std::string proxy = target.scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy")
                                               : EnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string port = target.Port();
  if (port.empty()) port = DefaultPort(target.scheme);
  if (NoProxyMatches(EnvAny("NO_PROXY", "no_proxy"), target.Hostname(), port)) return {};
  // A proxy given without a scheme is an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string ProxyForURL(const URL& target) {
  const TransportConfig& cfg = Config();
  // Link-local addresses (the instance metadata service) are never proxied.
  if (cfg.mode == ProxyMode::kFixedHttp && !target.Hostname().starts_with("169.254.")) return cfg.httpProxy;
  if (cfg.mode == ProxyMode::kEnvHttp) return HttpProxyFromEnvironment(target);
  return {};
}

namespace internal {

void SetTimeouts(const Timeouts& t) {
  std::lock_guard<std::mutex> l(timeoutsMu);
  TimeoutSlot() = t;
}

Timeouts CurrentTimeouts() {
  std::lock_guard<std::mutex> l(timeoutsMu);
  return TimeoutSlot();
}

}  // namespace internal

void CancelRequest(std::string_view uri, Duration took) {
  log::Warnf("Cancelling request with uri %q", uri);
  log::Warnf("Request with uri %q successfully cancelled after %v", uri, took);
}

int loadCaRootCerts() {
  static std::mutex mu;
  static int count = -1;
  std::lock_guard<std::mutex> l(mu);
  if (count >= 0) return count;
  std::string_view pem = EmbeddedCABundle();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  if (n == 0) log::Fatalln("invalid PEM");
  count = n;
  return n;
}

Error NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TransportConfig c;
  c.skipVerify = skipCerts;
  auto direct = std::make_shared<timeoutCapableDialer>(internal::CurrentTimeouts().dial);
  SetDirectDialer(direct);
  if (proxyUri == "auto") {
    auto d = FromEnvironment();
    if (d == direct) {
      c.mode = ProxyMode::kEnvHttp;
    } else {
      c.mode = ProxyMode::kDialer;
      c.dialer = d;
    }
  } else if (!proxyUri.empty()) {
    auto u = ParseProxyURL(proxyUri);
    if (!u) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      c.mode = ProxyMode::kFixedHttp;
      c.httpProxy = std::string(proxyUri);
    } else if (u->scheme == "socks5" || u->scheme == "socks") {
      auto d = FromURL(&*u, direct);
      if (!d) return d.error();
      c.mode = ProxyMode::kDialer;
      c.dialer = *d;
    } else {
      return Error("unknown scheme " + u->scheme);
    }
  }
  if (overrideOsCerts) {
    loadCaRootCerts();
    c.embeddedRoots = true;
  }
  Config() = std::move(c);
  return {};
}

std::expected<HttpResponse, Error> RoundTrip(const HttpRequest& req) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const TransportConfig& cfg = Config();
  std::string op = ErrorOp(req.method) + " " + Quote(req.url) + ": ";
  auto target = ParseURL(req.url);
  if (!target) return std::unexpected(Error(op.substr(0, op.size() - 2) + ": " + target.error().Message()));
  if (target->scheme != "http" && target->scheme != "https")
    return std::unexpected(Error(op + "unsupported protocol scheme \"" + target->scheme + "\""));

  const internal::Timeouts limits = internal::CurrentTimeouts();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = start + req.timeout;
  std::string uri = target->rest.empty() ? "/" : target->rest;
  if (size_t hash = uri.find('#'); hash != std::string::npos) uri.resize(hash);
  // The client's overall limit expired: the request is abandoned.
  auto overallTimeout = [&](bool headersSeen) {
    CancelRequest(uri, std::max(Duration::zero(), Duration(std::chrono::steady_clock::now() - *deadline)));
    return std::unexpected(Error(op + (headersSeen
                                           ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                           : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)")));
  };

  Exchange ex;
  ex.headerLimit = limits.responseHeader;
  ex.maxHeaderBytes = req.maxHeaderBytes;
  ex.maxBodyBytes = req.maxBodyBytes;
  ex.cancel = req.cancel;
  std::string connectHost = target->Hostname();
  std::string connectPort = target->Port().empty() ? DefaultPort(target->scheme) : target->Port();
  std::string proxy = ProxyForURL(*target);
  std::optional<URL> proxyURL;
  if (!proxy.empty()) {
    auto pu = ParseProxyURL(proxy);
    if (!pu) return std::unexpected(Error(op + "proxyconnect: " + pu.error().Message()));
    proxyURL = std::move(*pu);
    connectHost = proxyURL->Hostname();
    connectPort = proxyURL->Port().empty() ? DefaultPort(proxyURL->scheme) : proxyURL->Port();
  }

  // Dial first, under the dial limit (a SOCKS handshake included) and the
  // overall one; curl's clock starts with a connected socket.
  std::string addr = JoinHostPort(connectHost, connectPort);
  DialResult dialed = cfg.mode == ProxyMode::kDialer
                          ? cfg.dialer->Dial("tcp", addr)
                          : Dial(TransportContext(), "tcp", addr, limits.dial, Duration(rwTimeoutNs.load()), deadline);
  if (!dialed) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return overallTimeout(false);
    return std::unexpected(Error(op + dialed.error().Message()));
  }
  ex.conn = std::move(*dialed);
  Duration left = deadline ? Duration(*deadline - std::chrono::steady_clock::now()) : Duration::zero();
  if (deadline && left <= Duration::zero()) return overallTimeout(false);

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(Error(op + "cannot create a request"));
  CURL* e = h.get();
  ex.easy = e;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // HTTP/1.1 like the platform transport with a dial hook of its own; it
  // also keeps the reason phrase of status lines.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Our dialer has connected; what is left of connecting is the proxy
  // tunnel and the TLS handshake.
  auto ms = [](Duration d) {
    return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(limits.tlsHandshake));
  if (deadline) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(left));
  // Names are resolved by our dialer; curl only needs some address to hand
  // to the socket callback, which ignores it.
  curl_slist* resolve = nullptr;
  if (!IsIPLiteral(connectHost))
    resolve = curl_slist_append(resolve, (connectHost + ":" + connectPort + ":127.0.0.1").c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolveGuard(resolve, curl_slist_free_all);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  // An explicit proxy setting keeps curl from reading the environment itself.
  // The credentials go apart from the URL: curl never parses a password.
  std::string curlProxy;
  if (proxyURL) curlProxy = proxyURL->scheme + "://" + JoinHostPort(connectHost, connectPort);
  curl_easy_setopt(e, CURLOPT_PROXY, curlProxy.c_str());
  if (proxyURL && proxyURL->hasUser) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyURL->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyURL->password.c_str());
  }
  // The proxy's reply to CONNECT is not the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (cfg.skipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  std::string_view bundle;
  if (cfg.embeddedRoots) {
    bundle = EmbeddedCABundle();
    curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  } else {
    // The system's store, honouring its standard overrides.
    std::string file = GetEnv("SSL_CERT_FILE"), dir = GetEnv("SSL_CERT_DIR");
    if (!file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, file.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file.c_str());
    }
    if (!dir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, dir.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir.c_str());
    }
  }
  if (!req.awsSigV4.empty()) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, req.awsSigV4.c_str());
    curl_easy_setopt(e, CURLOPT_USERPWD, req.awsKeySecret.c_str());
  }

  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip. Not with SigV4: curl would sign the
  // removed header as an empty one, which the service never sees.
  if (req.awsSigV4.empty()) hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrGuard(hdrs, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.hasBody || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    if (ex.cancelled) return std::unexpected(Error(op + "context canceled"));
    if (ex.headersTooLarge) return std::unexpected(Errorf("%sreply headers larger than %d bytes", op, req.maxHeaderBytes));
    // curl refuses one header line beyond its own limit before we see it.
    if (rc == CURLE_OUT_OF_MEMORY && !ex.finalHeaders)
      return std::unexpected(Error(op + "reply header line too long"));
    if (ex.bodyTooLarge) return std::unexpected(Errorf("%sreply body larger than %d bytes", op, req.maxBodyBytes));
    if (ex.headerTimeout) return std::unexpected(Error(op + "net/http: timeout awaiting response headers"));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // curl reports both of its limits alike: the overall one expired only
      // when its whole time has passed.
      if (deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(10) >= *deadline)
        return overallTimeout(ex.finalHeaders);
      return std::unexpected(Error(op + "net/http: TLS handshake timeout"));
    }
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(Error(op + why));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  ex.resp.statusCode = static_cast<int>(code);
  return std::move(ex.resp);
}

}  // namespace twa::xnet
