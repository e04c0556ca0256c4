// Test peers for the send loops: a UDP listener and a Unix-socket listener on
// loopback/temp paths, and decoders for both wire forms.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace twa::aggregator::testing {

class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then writes the chosen port back into sa. Listeners can thus exist side by side without
    // agreeing on ports.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A test often sends a whole burst before it reads anything, and UDP drops what does not fit
    // the receive buffer. The 4 MiB is a request that the kernel may lower.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpListener() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // One datagram, or nullopt after the timeout.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so recv does not cut a datagram short and the sizes
    // that tests compare are the real ones.
    char buf[70000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Every datagram already waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Recv(std::chrono::milliseconds(0))) out.push_back(*d);
    return out;
  }

 private:
  int fd_;
  uint16_t port_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/aggrtest.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Accepts stream connections at a path and collects all bytes received.
class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared struct as
    // terminator.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
  }
  ~UnixListener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  const std::string& Path() const { return path_; }

  // Reads until at least `want` bytes have come in total, or the timeout.
  const std::string& ReadAtLeast(size_t want,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The bytes add up over the listener's whole life, so `want` is a total and not an amount on
    // top of earlier calls. After a timeout the shorter data is returned, and the caller has to
    // check its size.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (data_.size() < want && std::chrono::steady_clock::now() < end) {
      // One connection is served at a time; a further one waits in the backlog until the present
      // one has closed.
      int fd = conn_ >= 0 ? conn_ : fd_;
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (conn_ < 0) {
        conn_ = ::accept(fd_, nullptr, nullptr);
        ++accepted_;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) {
        ::close(conn_);
        // Going back to accepting lets a peer that reconnects add its bytes after those of its
        // earlier connection.
        conn_ = -1;
        continue;
      }
      data_.append(buf, static_cast<size_t>(n));
    }
    return data_;
  }
  // Drops the current connection (the peer's next write fails or reconnects).
  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  int Accepted() const { return accepted_; }

 private:
  std::string path_;
  int fd_;
  int conn_ = -1;
  int accepted_ = 0;
  std::string data_;
};

// The text form carries no timestamp, so DecodeText leaves ts at 0, and host too when the line has
// none.
struct Point {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
  std::string valueText;  // text form only
};

inline uint64_t BE(const std::string& s, size_t off, int n) {
  uint64_t v = 0;
  // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
  // Bytes 01 02 give 258. Nothing is bounds-checked here, so callers test the length first.
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[off + i]);
  return v;
}

// One binary packet; nullopt when malformed. *used gets its length.
inline std::optional<std::vector<Point>> DecodeBinary(const std::string& s, size_t* used = nullptr) {
  // The header is 16 bytes, all big-endian: total length (2), point count (2), host (8) and
  // timestamp (4).
  if (s.size() < 16) return std::nullopt;
  size_t total = BE(s, 0, 2), count = BE(s, 2, 2);
  if (total > s.size() || total < 16) return std::nullopt;
  uint64_t host = BE(s, 4, 8);
  uint32_t ts = static_cast<uint32_t>(BE(s, 12, 4));
  std::vector<Point> out;
  size_t off = 16;
  for (size_t i = 0; i < count; ++i) {
    // A point takes 8 bytes of value, one of type and one of name length before the name itself.
    if (off + 10 > total) return std::nullopt;
    Point p;
    p.host = host;
    p.ts = ts;
    p.value = std::bit_cast<double>(BE(s, off, 8));
    p.type = s[off + 8];
    size_t n = static_cast<uint8_t>(s[off + 9]);
    if (off + 10 + n > total) return std::nullopt;
    p.name = s.substr(off + 10, n);
    off += 10 + n;
    out.push_back(p);
  }
  // The points have to fill the stated length exactly. Bytes after that length are allowed, since
  // in a stream they belong to the next packet.
  if (off != total) return std::nullopt;
  if (used) *used = total;
  return out;
}

// A byte stream of packets back to back.
inline std::optional<std::vector<Point>> DecodeBinaryStream(const std::string& s) {
  std::vector<Point> out;
  size_t off = 0;
  while (off < s.size()) {
    size_t used = 0;
    auto pts = DecodeBinary(s.substr(off), &used);
    if (!pts) return std::nullopt;
    out.insert(out.end(), pts->begin(), pts->end());
    // An accepted packet is at least 16 bytes long, so the offset always advances and the loop
    // ends.
    off += used;
  }
  return out;
}

// Lines "[host ]name value type", separated by line feeds.
inline std::optional<std::vector<Point>> DecodeText(const std::string& d) {
  std::vector<Point> out;
  size_t start = 0;
  // A final line feed yields no extra line, whereas an empty line in the middle has a single field
  // and makes the whole text malformed.
  while (start < d.size()) {
    size_t nl = d.find('\n', start);
    std::string line = d.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? d.size() : nl + 1;
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
      size_t b = line.find(' ', p);
      f.push_back(line.substr(p, b == std::string::npos ? std::string::npos : b - p));
      if (b == std::string::npos) break;
      p = b + 1;
    }
    Point pt;
    // The field count alone tells whether a host is present, so names must not contain spaces.
    if (f.size() == 4) {
      pt.host = std::stoull(f[0]);
      f.erase(f.begin());
    }
    if (f.size() != 3 || f[2].size() != 1) return std::nullopt;
    pt.name = f[0];
    pt.valueText = f[1];
    pt.value = std::strtod(f[1].c_str(), nullptr);
    pt.type = f[2][0];
    out.push_back(pt);
  }
  return out;
}

inline std::map<std::string, Point> ByName(const std::vector<Point>& pts) {
  std::map<std::string, Point> m;
  // A repeated name overwrites the earlier point, so comparing the map's size with the list's
  // reveals duplicates.
  for (const auto& p : pts) m[p.name] = p;
  return m;
}

}  // namespace twa::aggregator::testing
