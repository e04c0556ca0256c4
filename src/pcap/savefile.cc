#include "pcap/savefile.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace twa::pcap {

// One mapped capture file, as the SIGBUS handler finds it.
struct MappedFile {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
  size_t size = 0;  // the reader's own
};

namespace {

// Bytes read from the file at a time.
constexpr size_t kBlock = 1 << 19;
// A mapped file is trusted up to its size at the start of each stretch of
// this many bytes.
constexpr size_t kWindow = 1 << 18;
// Pages read are given back in steps of this many bytes: the file does not
// pile up in the process's resident memory.
constexpr size_t kDropStep = 1 << 22;
// Files mapped at once; more are read instead.
constexpr size_t kMappedFiles = 64;

MappedFile gMapped[kMappedFiles];
struct sigaction gPrevBus;
size_t gPage = 4096;
const std::atomic<bool> kNeverCut{false};

// A read past the end of a mapped file cut short: a page of zeros goes in
// its place and the mapping is marked. Any other SIGBUS goes where it went
// before.
void onBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedFile& m : gMapped) {
    if (!m.taken.load(std::memory_order_acquire)) continue;
    if (at < m.start.load(std::memory_order_acquire) ||
        at >= m.end.load(std::memory_order_acquire)) {
      continue;
    }
    void* page = reinterpret_cast<void*>(at & ~(gPage - 1));
    if (mmap(page, gPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
      break;
    }
    m.cut.store(true, std::memory_order_relaxed);
    return;
  }
  if ((gPrevBus.sa_flags & SA_SIGINFO) != 0) {
    gPrevBus.sa_sigaction(sig, info, context);
  } else if (gPrevBus.sa_handler != SIG_DFL && gPrevBus.sa_handler != SIG_IGN) {
    gPrevBus.sa_handler(sig);
  } else {
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
  }
}

// A free entry for a new mapping (the handler installed), or null.
MappedFile* takeMappedFile() {
  static const bool installed = [] {
    gPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &gPrevBus) == 0;
  }();
  if (!installed) return nullptr;
  for (MappedFile& m : gMapped) {
    bool free = false;
    if (m.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return &m;
  }
  return nullptr;
}

constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;

uint32_t load32(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? std::byteswap(v) : v;
}

uint16_t load16(const uint8_t* p, bool swapped) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? std::byteswap(v) : v;
}

}  // namespace

std::optional<SavefileFormat> DirectSavefileFormat(const uint8_t* header, size_t size) {
  if (size < kSavefileHeaderSize) return std::nullopt;
  SavefileFormat f;
  const uint32_t magic = load32(header, false);
  if (magic == kMagicMicro || magic == kMagicNano) {
    f.nanoseconds = magic == kMagicNano;
  } else if (std::byteswap(magic) == kMagicMicro || std::byteswap(magic) == kMagicNano) {
    f.swapped = true;
    f.nanoseconds = std::byteswap(magic) == kMagicNano;
  } else {
    return std::nullopt;
  }
  // Older versions may have their length fields swapped: libpcap's reader.
  if (load16(header + 4, f.swapped) != 2 || load16(header + 6, f.swapped) != 4) {
    return std::nullopt;
  }
  // Only link types libpcap hands over as they stand in the file: it
  // rewrites the cooked headers of a byte-swapped file (CAN ids), and
  // other link types' pseudo-headers too.
  const uint32_t link = load32(header + 20, f.swapped);
  switch (link) {
    case DLT_NULL:
    case DLT_EN10MB:
      break;
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
      if (f.swapped) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  f.linkType = static_cast<int>(link);
  return f;
}

SavefileReader::SavefileReader(int fd, off_t offset, SavefileFormat format, uint32_t snapshot)
    : fd_(fd),
      offset_(offset),
      swapped_(format.swapped),
      nanoseconds_(format.nanoseconds),
      snapshot_(snapshot),
      directCaplen_(std::min(snapshot, kMaxSnaplen)),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(kBlock)),
      base_(buf_.get()),
      cut_(&kNeverCut) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= offset) return;
  const auto size = static_cast<size_t>(st.st_size);
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return;
  MappedFile* mf = takeMappedFile();
  if (mf == nullptr) {
    munmap(m, size);
    return;
  }
  madvise(m, size, MADV_SEQUENTIAL);
  mf->cut.store(false, std::memory_order_relaxed);
  mf->size = size;
  mf->end.store(reinterpret_cast<uintptr_t>(m) + size, std::memory_order_release);
  mf->start.store(reinterpret_cast<uintptr_t>(m), std::memory_order_release);
  map_ = mf;
  cut_ = &mf->cut;
  base_ = static_cast<const uint8_t*>(m);
  // Nothing is trusted yet: the first record looks at the file's size.
  pos_ = end_ = dropped_ = static_cast<size_t>(offset);
}

SavefileReader::~SavefileReader() {
  if (map_ != nullptr) leaveMap(pos_);
}

void SavefileReader::leaveMap(size_t keepEnd) {
  const size_t kept = keepEnd - pos_;
  std::memcpy(buf_.get(), base_ + pos_, kept);
  offset_ = static_cast<off_t>(keepEnd);
  MappedFile* m = std::exchange(map_, nullptr);
  cut_ = &kNeverCut;
  m->start.store(0, std::memory_order_release);
  m->end.store(0, std::memory_order_release);
  munmap(const_cast<uint8_t*>(base_), m->size);
  m->taken.store(false, std::memory_order_release);
  base_ = buf_.get();
  pos_ = 0;
  end_ = kept;
}

bool SavefileReader::moveWindow(size_t need) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    leaveMap(end_);
    return false;
  }
  const size_t size = std::min(map_->size, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  const size_t read = pos_ & ~(gPage - 1);
  if (read >= dropped_ + kDropStep) {
    madvise(const_cast<uint8_t*>(base_) + dropped_, read - dropped_, MADV_DONTNEED);
    dropped_ = read;
  }
  if (size >= pos_ + need) {
    end_ = std::max(std::min(size, pos_ + kWindow), pos_ + need);
    return true;
  }
  // The end of the mapping, or of the file: on with reads after what is left.
  leaveMap(std::max(pos_, size));
  return false;
}

bool SavefileReader::fill(size_t need) {
  static_assert(kBlock >= kRecordHeader + kMaxSnaplen, "a whole record must fit in the buffer");
  // A mapped file cut short: what the trusted stretch still holds may be
  // zeros now, so it is read again.
  if (cut_->load(std::memory_order_relaxed)) leaveMap(pos_);
  if (end_ - pos_ >= need || eof_) return true;
  if (map_ != nullptr && moveWindow(need)) return true;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need && !eof_) {
    const ssize_t n = pread(fd_, buf_.get() + end_, kBlock - end_, offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    offset_ += n;
  }
  return true;
}

SavefileReader::Status SavefileReader::nextSlow(pcap_pkthdr* h, const uint8_t** data,
                                                char* errbuf) {
  auto readError = [&] {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "error reading dump file: %s", std::strerror(errno));
    return kError;
  };
  // libpcap reads what is there before it reports a cut record: nothing is
  // left after it.
  auto truncated = [&](const char* what, size_t wanted, size_t got) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE,
                  "truncated dump file; tried to read %zu %s, only got %zu", wanted, what, got);
    pos_ = end_;
    return kError;
  };

  if (!fill(kRecordHeader)) return readError();
  const size_t avail = end_ - pos_;
  if (avail == 0) return kEnd;
  if (avail < kRecordHeader) return truncated("header bytes", kRecordHeader, avail);
  uint32_t w[4];
  for (int i = 0; i < 4; i++) w[i] = load32(base_ + pos_ + 4 * i, swapped_);
  const uint32_t caplen = w[2];
  if (caplen > kMaxSnaplen) {
    // Only the header is consumed.
    pos_ += kRecordHeader;
    if (caplen > snapshot_) {
      std::snprintf(errbuf, PCAP_ERRBUF_SIZE,
                    "invalid packet capture length %u, bigger than snaplen of %d", caplen,
                    static_cast<int>(snapshot_));
    } else {
      std::snprintf(errbuf, PCAP_ERRBUF_SIZE,
                    "invalid packet capture length %u, bigger than maximum of %u", caplen,
                    kMaxSnaplen);
    }
    return kError;
  }
  if (!fill(kRecordHeader + caplen)) return readError();
  const size_t got = end_ - pos_ - kRecordHeader;
  setHeader(h, w);
  if (caplen > snapshot_) {
    // A record longer than the file's snapshot length is cut to it, as
    // libpcap does, and the rest skipped.
    if (got < snapshot_) return truncated("captured bytes", snapshot_, got);
    if (got < caplen) return truncated("captured bytes", caplen, got);
    h->caplen = snapshot_;
  } else if (got < caplen) {
    return truncated("captured bytes", caplen, got);
  }
  *data = base_ + pos_ + kRecordHeader;
  pos_ += kRecordHeader + caplen;
  return kRecord;
}

}  // namespace twa::pcap
