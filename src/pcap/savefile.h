// Reading the records of a classic capture file where they lie.
//
// libpcap reads a capture file one record at a time, with two freads per
// record (its header, then its bytes copied into libpcap's buffer). For a
// regular file in the classic format (version 2.4, either byte order,
// microsecond or nanosecond time stamps) of a link type whose records
// libpcap hands over unchanged, SavefileReader maps the file and hands each
// record over where it lies, with no copy at all. It trusts the mapping up
// to the file's size as it was at the start of each stretch of 256 KiB it
// reads, and gives back the pages it has read as it goes. Beyond the
// mapping's end (a file that grew), or where it cannot map, it reads the
// file in large blocks instead, and only a record cut by a block's end is
// moved (to the buffer's start). Headers, time stamps (microseconds,
// libpcap's default offline precision), errors and their texts are as
// libpcap's reader makes them.
//
// A file cut short while mapped: reading a page past its new end raises
// SIGBUS, which a handler answers with a page of zeros in its place and a
// mark on the mapping; the reader sees the mark before its next record and
// reads the file from there on, so it ends or fails as libpcap does on the
// shortened file. Records handed over in the same stretch as the cut may
// hold zeros where the cut took their bytes.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace twa::pcap {

// What a file header says, for files SavefileReader can read.
struct SavefileFormat {
  bool swapped = false;      // written in the other byte order
  bool nanoseconds = false;  // nanosecond time stamps
  int linkType = 0;
};

// The size of a classic capture file's header.
inline constexpr size_t kSavefileHeaderSize = 24;

// The format of a capture file from its first kSavefileHeaderSize bytes,
// when its records can be read directly; nullopt for anything else (pcapng,
// other versions and magics, link types whose records libpcap rewrites).
std::optional<SavefileFormat> DirectSavefileFormat(const uint8_t* header, size_t size);

struct MappedFile;  // a mapping and the mark of its cut (savefile.cc)

class SavefileReader {
 public:
  enum Status { kRecord, kEnd, kError };

  // fd: the open file (not owned); offset: where its first record starts;
  // snapshot: the file's snapshot length as libpcap adjusted it.
  SavefileReader(int fd, off_t offset, SavefileFormat format, uint32_t snapshot);
  ~SavefileReader();
  SavefileReader(const SavefileReader&) = delete;
  SavefileReader& operator=(const SavefileReader&) = delete;

  // The next record: its header and bytes stay valid until the next call.
  // On kError the text is in errbuf (PCAP_ERRBUF_SIZE bytes).
  Status Next(pcap_pkthdr* h, const uint8_t** data, char* errbuf) {
    const size_t avail = end_ - pos_;
    if (avail >= kRecordHeader) [[likely]] {
      const uint8_t* p = base_ + pos_;
      uint32_t w[4];
      std::memcpy(w, p, sizeof w);
      if (swapped_) {
        for (uint32_t& x : w) x = std::byteswap(x);
      }
      // The mark of a cut is looked at after the header is read: a read that
      // met the cut has set it by then (the handler runs on this thread).
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (w[2] <= directCaplen_ && avail - kRecordHeader >= w[2] &&
          !cut_->load(std::memory_order_relaxed)) [[likely]] {
        setHeader(h, w);
        *data = p + kRecordHeader;
        pos_ += kRecordHeader + w[2];
        return kRecord;
      }
    }
    return nextSlow(h, data, errbuf);
  }

 private:
  static constexpr size_t kRecordHeader = 16;
  // The largest captured length libpcap accepts for the link types read here.
  static constexpr uint32_t kMaxSnaplen = 262144;

  void setHeader(pcap_pkthdr* h, const uint32_t w[4]) const {
    // As libpcap takes them: signed 32-bit fields in the file's order,
    // unsigned ones from the other order.
    h->ts.tv_sec = swapped_ ? static_cast<time_t>(w[0]) : static_cast<int32_t>(w[0]);
    h->ts.tv_usec = swapped_ ? static_cast<suseconds_t>(w[1])
                             : static_cast<suseconds_t>(static_cast<int32_t>(w[1]));
    if (nanoseconds_) h->ts.tv_usec /= 1000;
    h->caplen = w[2];
    h->len = w[3];
  }
  Status nextSlow(pcap_pkthdr* h, const uint8_t** data, char* errbuf);
  // Makes at least need bytes available from pos_ (fewer only at the end of
  // the file); false on a read error (errno set).
  bool fill(size_t need);
  // Mapped: trusts the next stretch of the mapping; true if it holds need
  // bytes from pos_, else leaves the mapping for reads (see fill).
  bool moveWindow(size_t need);
  // Reads on from the file where the mapping is left: after the bytes kept
  // (those from pos_ up to keepEnd, which move to the buffer).
  void leaveMap(size_t keepEnd);

  int fd_;
  off_t offset_;  // of the next read
  bool swapped_;
  bool nanoseconds_;
  uint32_t snapshot_;
  uint32_t directCaplen_;  // records up to this long need no checks
  bool eof_ = false;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* base_;  // buf_, or the mapped file
  size_t pos_ = 0;       // the next record (from base_)
  size_t end_ = 0;       // the end of the bytes read, or of the trusted stretch
  MappedFile* map_ = nullptr;     // while mapped
  const std::atomic<bool>* cut_;  // set once a mapped file is seen cut short
  size_t dropped_ = 0;  // mapped pages before this were given back
};

}  // namespace twa::pcap
