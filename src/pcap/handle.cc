#include "pcap/handle.h"

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/batch.h"
#include "log/log.h"
#include "pcap/filtermemo.h"
#include "pcap/savefile.h"

namespace twa::pcap {
namespace {

// libpcap's error buffers: zero-filled, released when the call returns.
struct ErrBuf {
  char buf[PCAP_ERRBUF_SIZE] = {};
};

// libpcap's words for a status, then its handle's own message where the call
// left one (activation does), then the number.
Error statusError(int rc, pcap_t* h = nullptr) {
  std::string text = pcap_statustostr(rc);
  if (h != nullptr) {
    if (const char* detail = pcap_geterr(h);
        detail != nullptr && *detail != '\0' && text != detail) {
      text += ": ";
      text += detail;
    }
  }
  return Errorf("%s (errnum=%d)", text, rc);
}

// Frames read from a capture file between two idle points.
constexpr int kFileChunk = 4096;
// The read buffer of a capture file.
constexpr size_t kFileBuffer = 256 * 1024;

// Whether the stream's buffered input is used up, so that the next read may
// wait for the writer.
bool inputDrained(FILE* f) {
#ifdef __GLIBC__
  return f->_IO_read_ptr >= f->_IO_read_end;
#else
  (void)f;
  return true;
#endif
}

// The file's format when its records can be read directly: a regular file
// in the classic format.
std::optional<SavefileFormat> directFormat(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  uint8_t header[kSavefileHeaderSize];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  return DirectSavefileFormat(header, sizeof header);
}

}  // namespace

// A capture file read directly, and the filter libpcap would run over it.
struct Pcap::DirectFile {
  DirectFile(int fd, off_t offset, SavefileFormat format, uint32_t snapshot)
      : reader(fd, offset, format, snapshot) {}
  ~DirectFile() { pcap_freecode(&filter); }
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;

  SavefileReader reader;
  bpf_program filter{};
  FilterMemo memo{nullptr};  // over filter, rebuilt whenever it changes
};

Pcap::~Pcap() { Close(); }

std::expected<std::shared_ptr<Pcap>, Error> Pcap::Create(const std::string& device) {
  std::shared_ptr<Pcap> p(new Pcap());
  p->Device = device;
  ErrBuf eb;
  pcap_t* h = pcap_create(device.c_str(), eb.buf);
  if (!h) return std::unexpected(Error(eb.buf));
  p->handle_ = h;
  return p;
}

std::expected<std::shared_ptr<Pcap>, Error> Pcap::OpenOffline(const std::string& file,
                                                              FILE* stream) {
  if (file.empty() && !stream) {
    return std::unexpected(Error("OpenOffline() requires a filename or a stream"));
  }
  std::shared_ptr<Pcap> p(new Pcap());
  p->FileName = file;
  if (Error err = p->openFile(file.empty() ? stream : nullptr)) return std::unexpected(err);
  return p;
}

Error Pcap::openFile(FILE* stream) {
  ErrBuf eb;
  pcap_t* h = nullptr;
  if (stream != nullptr || FileName == "-") {
    h = stream ? pcap_fopen_offline(stream, eb.buf) : pcap_open_offline(FileName.c_str(), eb.buf);
  } else {
    // Opened here to read it in large blocks (stdio's default is one file
    // system block per read call); libpcap's own text on failure.
    FILE* f = fopen(FileName.c_str(), "rb");
    if (f == nullptr) return Errorf("%s: %s", FileName, strerror(errno));
    // libpcap still opens the file (its checks, its texts); the records of
    // a classic one are then read here, past the file header, and never by
    // libpcap.
    std::optional<SavefileFormat> format = directFormat(fileno(f));
    if (!format) {
      fileBuf_ = std::make_unique<char[]>(kFileBuffer);
      setvbuf(f, fileBuf_.get(), _IOFBF, kFileBuffer);
    }
    // Only the capture loop reads the file: libpcap's two freads per
    // packet need not take the stream's lock.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    h = pcap_fopen_offline(f, eb.buf);
    if (!h) {
      fclose(f);
    } else if (format && pcap_datalink(h) == format->linkType &&
               (pcap_is_swapped(h) != 0) == format->swapped && pcap_major_version(h) == 2 &&
               pcap_minor_version(h) == 4 && ftello(f) == kSavefileHeaderSize) {
      direct_ = std::make_unique<DirectFile>(fileno(f), kSavefileHeaderSize, *format,
                                             static_cast<uint32_t>(pcap_snapshot(h)));
    }
  }
  if (!h) return Error(eb.buf);
  Snaplen = pcap_snapshot(h);
  int dlt = pcap_datalink(h);
  if (dlt < 0) {
    direct_.reset();
    pcap_close(h);
    return Errorf("invalid DLT %d", dlt);
  }
  std::lock_guard lk(mu_);
  handle_ = h;
  linkType_ = dlt;
  return {};
}

Error Pcap::SetBufferSize(int size) {
  if (size < 0) return Error("negative buffer size");
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  int rc = pcap_set_buffer_size(handle_, size);
  return rc < 0 ? statusError(rc) : Error();
}

Error Pcap::SetSnaplen(int n) {
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  if (int rc = pcap_set_snaplen(handle_, n); rc != 0) return statusError(rc);
  Snaplen = n;
  return {};
}

Error Pcap::SetPromisc(bool on) {
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  if (int rc = pcap_set_promisc(handle_, on ? 1 : 0); rc != 0) return statusError(rc);
  Promisc = on ? 1 : 0;
  return {};
}

Error Pcap::SetTimeout(int ms) {
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  if (int rc = pcap_set_timeout(handle_, ms); rc != 0) return statusError(rc);
  Timeout = ms;
  return {};
}

Error Pcap::Activate() {
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  // A warning (positive result) leaves the capture activated: it is said,
  // not taken for an error.
  if (int rc = pcap_activate(handle_); rc < 0) {
    return statusError(rc, handle_);
  } else if (rc > 0) {
    log::Warnf("Activate warning on %s: %s", Device, statusError(rc, handle_));
  }
  int dlt = pcap_datalink(handle_);
  if (dlt < 0) return Errorf("invalid DLT %d", dlt);
  linkType_ = dlt;
  return {};
}

int Pcap::Datalink() {
  std::lock_guard lk(mu_);
  return handle_ ? pcap_datalink(handle_) : linkType_;
}

std::expected<int, Error> Pcap::Setfilter(const std::string& expression) {
  std::lock_guard lk(mu_);
  if (!handle_) return std::unexpected(Error("pcap handle is closed"));
  bpf_program prog{};
  if (pcap_compile(handle_, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    return std::unexpected(Error(pcap_geterr(handle_)));
  }
  if (pcap_setfilter(handle_, &prog) == -1) {
    pcap_freecode(&prog);
    return std::unexpected(Error(pcap_geterr(handle_)));
  }
  Filters.push_back(expression);
  int n = static_cast<int>(prog.bf_len);
  // A directly read file is filtered here, with the same program.
  if (direct_) {
    std::swap(direct_->filter, prog);
    direct_->memo = FilterMemo(&direct_->filter);
  }
  pcap_freecode(&prog);
  return n;
}

void Pcap::nativeCallback(unsigned char* user, const struct pcap_pkthdr* h,
                          const unsigned char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  // Only the loop's thread counts: a plain increment, no locked add.
  p->packets_.store(p->packets_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  PktDecodeStatus code = NewPacketAllocless(h, bytes, p->linkType_, &p->Packet);
  if (code != PktDecodeStatus::kOk) {
    auto& n = p->failures_[static_cast<size_t>(code)];
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  if (p->fault_) return;  // the loop is being broken
  try {
    if (p->callback_(p->Packet)) p->BreakLoop();
    // Before a read of a pipe that may wait for its writer, hand over what
    // this thread held back.
    if (p->stream_ != nullptr && inputDrained(p->stream_)) FlushBatches();
  } catch (...) {
    // Never unwind through libpcap's frames: end the loop and rethrow on the
    // loop's thread once the loop has returned.
    p->fault_ = std::current_exception();
    p->BreakLoop();
  }
}

int Pcap::dispatchAll(::pcap* h, int count) {
  // Between two reads the thread is idle: what the callback held back (see
  // base/batch.h) is handed over then. A capture file is read in chunks; a
  // live read returns with one buffer of the kernel's.
  BatchScope batching;
  FILE* f = pcap_file(h);
  stream_ = nullptr;
  if (f != nullptr) {
    struct stat st{};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) stream_ = f;
  }
  const int chunk = f != nullptr ? kFileChunk : -1;
  int left = count;
  for (;;) {
    int want = chunk;
    if (count > 0) want = want < 0 ? left : std::min(want, left);
    const int n = direct_ ? dispatchDirect(h, want)
                          : pcap_dispatch(h, want, &Pcap::nativeCallback,
                                          reinterpret_cast<u_char*>(this));
    FlushBatches();
    if (n < 0) return n;  // an error, or the loop was broken
    if (n == 0) {
      if (f != nullptr) return 0;  // end of the file
      continue;                    // a live read's time-out
    }
    if (count > 0 && (left -= n) <= 0) return 0;
  }
}

int Pcap::dispatchDirect(::pcap* h, int count) {
  DirectFile& d = *direct_;
  if (count <= 0) count = INT_MAX;
  int n = 0;
  pcap_pkthdr hdr;
  const uint8_t* data;
  // Errors go to libpcap's own text buffer, where pcap_geterr finds them.
  char* errbuf = pcap_geterr(h);
  for (;;) {
    // As libpcap: a break ends the call before the next record; one that
    // comes after some frames ends the next call, which then clears it.
    if (breakDirect_.load(std::memory_order_relaxed)) {
      if (n > 0) return n;
      breakDirect_.store(false, std::memory_order_relaxed);
      return -2;
    }
    const SavefileReader::Status st = d.reader.Next(&hdr, &data, errbuf);
    if (st == SavefileReader::kEnd) return n;
    if (st == SavefileReader::kError) return -1;
    if (d.filter.bf_insns == nullptr || d.memo.Run(&hdr, data) != 0) {
      nativeCallback(reinterpret_cast<u_char*>(this), &hdr, data);
      if (++n >= count) return n;
    }
  }
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback callback) {
  pcap_t* h;
  {
    std::lock_guard lk(mu_);
    if (!handle_ || looping_) return;
    h = handle_;
    looping_ = true;
    loopThread_ = std::this_thread::get_id();
  }
  // Nobody but this thread touches h until looping_ is cleared: Close waits
  // for that (or defers to us), BreakLoop only sets libpcap's break flag.
  callback_ = std::move(callback);
  fault_ = nullptr;
  int rc = dispatchAll(h, count);
  if (rc == -1) log::Warnf("pcap_loop failure: %s", pcap_geterr(h));
  callback_ = nullptr;

  {
    std::lock_guard lk(mu_);
    looping_ = false;
    loopThread_ = {};
    if (closePending_) {
      direct_.reset();
      pcap_close(handle_);
      handle_ = nullptr;
    }
    loopDone_.notify_all();
  }
  if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
}

void Pcap::breakLocked() {
  pcap_breakloop(handle_);
  breakDirect_.store(true, std::memory_order_relaxed);
}

void Pcap::BreakLoop() {
  std::lock_guard lk(mu_);
  if (handle_) breakLocked();
}

std::expected<Stat, Error> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard lk(mu_);
    if (!handle_) return std::unexpected(Error("pcap handle is closed"));
    if (pcap_stats(handle_, &ps) == -1) return std::unexpected(Error(pcap_geterr(handle_)));
  }
  Stat s;
  for (int i = 1; i < kPktDecodeStatusCount; i++) {
    uint32_t n = failures_[i].load(std::memory_order_relaxed);
    if (n) s.DecodeErr[std::string(String(static_cast<PktDecodeStatus>(i)))] = n;
  }
  s.Captured = packets_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

uint32_t Pcap::DecodeFailures(PktDecodeStatus code) const {
  auto i = static_cast<size_t>(code);
  return i < kPktDecodeStatusCount ? failures_[i].load(std::memory_order_relaxed) : 0;
}

Error Pcap::GetErr() {
  std::lock_guard lk(mu_);
  if (!handle_) return Error("pcap handle is closed");
  return Error(pcap_geterr(handle_));
}

void Pcap::Close() {
  std::unique_lock lk(mu_);
  if (!handle_) return;
  if (looping_) {
    breakLocked();
    if (loopThread_ == std::this_thread::get_id()) {
      // Called from the packet callback: the loop closes on its way out.
      closePending_ = true;
      return;
    }
    loopDone_.wait(lk, [&] { return !looping_; });
    if (!handle_) return;
  }
  direct_.reset();
  pcap_close(handle_);
  handle_ = nullptr;
}

// --- devices -------------------------------------------------------------

std::string FlagsString(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {FlagUp, "up"},
      {FlagBroadcast, "broadcast"},
      {FlagLoopback, "loopback"},
      {FlagPointToPoint, "pointtopoint"},
      {FlagMulticast, "multicast"},
      {FlagRunning, "running"},
  };
  std::string s;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!s.empty()) s += '|';
    s += name;
  }
  return s.empty() ? "0" : s;
}

void Interface::AddAddr(const std::string& text) {
  auto ip = IP::Parse(text);
  if (!ip) return;
  std::string t = ip->String();
  for (const IP& a : Addresses) {
    if (a.String() == t) return;
  }
  Addresses.push_back(*ip);
}

namespace {

std::expected<IP, Error> getNetAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::FromBytes4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IP::FromBytes16(in6->sin6_addr.s6_addr);
  }
  return std::unexpected(Errorf("Unsupported address type %d", sa->sa_family));
}

std::mutex& findAllDevsMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<std::vector<RawDevice>, Error> ListPcapDevices() {
  std::lock_guard lk(findAllDevsMu());
  pcap_if_t* all = nullptr;
  ErrBuf eb;
  if (pcap_findalldevs(&all, eb.buf) != 0 || !all) {
    if (all) pcap_freealldevs(all);
    return std::unexpected(Error(eb.buf));
  }
  std::vector<RawDevice> out;
  for (pcap_if_t* d = all; d; d = d->next) {
    if (!d->name || !*d->name) break;
    RawDevice r;
    r.name = d->name;
    if (d->description) r.description = d->description;
    r.loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    r.up = (d->flags & PCAP_IF_UP) != 0;
    r.running = (d->flags & PCAP_IF_RUNNING) != 0;
    for (pcap_addr_t* a = d->addresses; a; a = a->next) {
      if (!a->addr) continue;
      if (auto ip = getNetAddr(a->addr)) r.addresses.push_back(*ip);
    }
    out.push_back(std::move(r));
  }
  pcap_freealldevs(all);
  return out;
}

std::vector<Interface> captureDevicesFrom(const std::vector<RawDevice>& devices) {
  std::vector<Interface> out;
  Interface loop;  // accumulates every address; named once the loopback device is seen
  bool haveLoop = false;
  for (const RawDevice& d : devices) {
    Interface ifc;
    ifc.Name = d.name;
    ifc.Description = d.description;
    ifc.Flags = (d.up ? FlagUp : 0) | (d.running ? FlagRunning : 0);
    if (d.loopback) {
      ifc.Flags |= FlagLoopback;
      ifc.HardwareAddr = "02:00:4c:4f:4f:50";
    } else {
      ifc.HardwareAddr = "ff:ff:ff:ff:ff:ff";
    }
    ifc.Addresses = d.addresses;
    for (const IP& a : d.addresses) loop.AddAddr(a.String());
    if (d.loopback && !haveLoop) {
      // The loopback device sees the traffic between all local addresses, so
      // it is offered last with every address of every device.
      haveLoop = true;
      loop.Name = ifc.Name;
      loop.Description = ifc.Description;
      loop.HardwareAddr = ifc.HardwareAddr;
      loop.Flags = ifc.Flags;
      continue;
    }
    if (!ifc.Addresses.empty()) out.push_back(std::move(ifc));
  }
  if (haveLoop) {
    loop.AddAddr("127.0.0.1");
    loop.AddAddr("::1");
    out.push_back(std::move(loop));
  }
  return out;
}

std::expected<std::vector<Interface>, Error> FindAllDevs() {
  auto raw = ListPcapDevices();
  if (!raw) return std::unexpected(raw.error());
  return captureDevicesFrom(*raw);
}

std::expected<Interface, Error> FindOneDev(const std::string& name) {
  static const Error kEOF("EOF");
  auto all = FindAllDevs();
  if (!all) return std::unexpected(kEOF);
  for (Interface& i : *all) {
    if (i.Name == name) return std::move(i);
  }
  return std::unexpected(kEOF);
}

}  // namespace twa::pcap
