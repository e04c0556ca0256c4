// A classic BPF program's verdicts, remembered by the packet bytes it reads.
//
// Reading a capture file, every record goes through the filter in
// libpcap's interpreter, which costs more than the rest of reading it. A
// filter's verdict depends only on the bytes it loads and on which of those
// loads fall past the captured length, and the packets of one connection
// agree on all of them. So the program is analysed once for every byte it
// may load, which for a load at an offset from a header length depends on
// that header-length nibble: a mask over the packet's first bytes for each
// value of the nibbles. A packet with all of its mask's bytes captured is
// keyed by its masked bytes, and a key seen before gives its verdict
// without running the program; any other packet runs it.
//
// A program whose loads cannot be bounded that way (it reads the wire
// length or an ancillary field, sets the index register from the
// accumulator or from scratch memory, jumps back, or reads further than a
// few headers) is run for every packet.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <vector>

namespace twa::pcap {

class FilterMemo {
 public:
  // prog must outlive the memo and stay unchanged. A memo over no program
  // remembers nothing and must not be run.
  explicit FilterMemo(const bpf_program* prog);

  // What pcap_offline_filter(prog, h, data) returns.
  int Run(const pcap_pkthdr* h, const uint8_t* data);

  // Whether verdicts are remembered at all (false: every call runs the program).
  bool Remembers() const { return remembers_; }

 private:
  static constexpr size_t kMaxWords = 16;  // the bytes a memo can key on: 128
  static constexpr size_t kMaxNibbles = 2;
  static constexpr size_t kSlots = 1024;
  using Words = std::array<uint64_t, kMaxWords>;
  struct Mask {
    Words bits{};
    uint32_t end = 0;    // one past the last byte it keeps
    uint32_t words = 0;  // the words that hold them
  };
  // A key holds the nibbles' own bytes (their loads are kept), so keys made
  // with different masks never compare equal where the masks differ.
  //
  // Slots are two ways per key, the pair at an even index. A slot's key is
  // keyWords_ words of keys_, no more than the longest mask needs (a
  // capture's keys stay in fewer cache lines); its tag (the hash's top bits,
  // with a bit that marks it used) and verdict are one word of tags_, so a
  // lookup reads only the key of the way whose tag matches.
  static constexpr uint64_t kUsed = uint64_t{1} << 16;

  // The key of a packet that holds all W words of its mask.
  template <size_t W>
  int runWhole(const Mask& mk, const pcap_pkthdr* h, const uint8_t* data);
  // The remembered verdict for a masked key, or the program's, remembered.
  int lookup(const uint64_t* key, size_t words, const pcap_pkthdr* h, const uint8_t* data);
  // A key not remembered: the program's verdict, kept in one of the pair at `at`.
  [[gnu::noinline]] int learn(const uint64_t* key, size_t words, size_t at, uint64_t tag,
                              const pcap_pkthdr* h, const uint8_t* data);

  const bpf_program* prog_;
  bool remembers_ = false;
  std::vector<uint32_t> nibbles_;  // offsets of the header-length nibbles
  std::vector<Mask> masks_;        // by the nibbles' values, the first lowest
  size_t keyWords_ = 0;
  std::vector<uint64_t> keys_;  // kSlots keys of keyWords_ words, from keyBase_
  size_t keyBase_ = 0;          // the first word on a cache line's start
  std::vector<uint64_t> tags_;  // by slot: (used | tag) << 32 | verdict; 0 unused
  uint32_t victim_ = 0;         // which way of a full pair a new key takes
};

}  // namespace twa::pcap
