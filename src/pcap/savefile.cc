#include "pcap/savefile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace twa::pcap {
namespace {

// Bytes read from the file at a time.
constexpr size_t kBlock = 1 << 19;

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
      buf_(std::make_unique_for_overwrite<uint8_t[]>(kBlock)) {}

bool SavefileReader::fill(size_t need) {
  static_assert(kBlock >= kRecordHeader + kMaxSnaplen, "a whole record must fit in the buffer");
  if (end_ - pos_ >= need || eof_) return true;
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
  for (int i = 0; i < 4; i++) w[i] = load32(buf_.get() + pos_ + 4 * i, swapped_);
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
  *data = buf_.get() + pos_ + kRecordHeader;
  pos_ += kRecordHeader + caplen;
  return kRecord;
}

}  // namespace twa::pcap
