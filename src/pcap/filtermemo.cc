#include "pcap/filtermemo.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace twa::pcap {

namespace {

constexpr uint32_t kMaxOffset = 0xffff;  // loads further are ancillary fields
constexpr size_t kMaxSources = 64;       // index register sources, one bit each

// The bytes a load reads, if it is one: size 0 otherwise.
uint8_t LoadSize(uint16_t code) {
  switch (BPF_SIZE(code)) {
    case BPF_W:
      return 4;
    case BPF_H:
      return 2;
    case BPF_B:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

FilterMemo::FilterMemo(const bpf_program* prog) : prog_(prog) {
  if (prog == nullptr || prog->bf_insns == nullptr || prog->bf_len == 0) return;
  const u_int n = prog->bf_len;
  const bpf_insn* code = prog->bf_insns;

  // Where the index register may come from: constants (the 0 it starts
  // with first), then header-length nibbles.
  std::vector<uint32_t> consts{0};
  auto add = [](std::vector<uint32_t>& v, uint32_t x) {
    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
  };
  for (u_int i = 0; i < n; ++i) {
    const bpf_insn& in = code[i];
    switch (BPF_CLASS(in.code)) {
      case BPF_LD:
        switch (BPF_MODE(in.code)) {
          case BPF_IMM:
          case BPF_MEM:
            break;
          case BPF_ABS:
          case BPF_IND:
            if (LoadSize(in.code) == 0 || in.k > kMaxOffset) return;
            break;
          default:
            return;  // the wire length, or a load libpcap does not know
        }
        break;
      case BPF_LDX:
        if (in.k > kMaxOffset) return;
        if (BPF_MODE(in.code) == BPF_IMM) {
          add(consts, in.k);
        } else if (BPF_MODE(in.code) == BPF_MSH && BPF_SIZE(in.code) == BPF_B) {
          add(nibbles_, in.k);
        } else {
          return;  // from scratch memory or the wire length
        }
        break;
      case BPF_JMP:
        if (BPF_OP(in.code) == BPF_JA) {
          if (in.k >= n - i - 1) return;  // backward (as a huge offset) or out
        } else if (i + 1 + in.jt >= n || i + 1 + in.jf >= n) {
          return;
        }
        break;
      case BPF_MISC:
        if (BPF_MISCOP(in.code) != BPF_TXA) return;  // X from A cannot be bounded
        break;
      default:
        break;
    }
  }
  if (nibbles_.size() > kMaxNibbles || consts.size() + nibbles_.size() > kMaxSources) {
    nibbles_.clear();
    return;
  }

  // Which sources the index register may hold at each instruction. Jumps
  // only go forward, so one pass in order settles it.
  auto constBit = [&](uint32_t k) {
    return uint64_t{1} << (std::find(consts.begin(), consts.end(), k) - consts.begin());
  };
  auto nibbleBit = [&](uint32_t k) {
    return uint64_t{1} << (consts.size() +
                           (std::find(nibbles_.begin(), nibbles_.end(), k) - nibbles_.begin()));
  };
  std::vector<uint64_t> x(n, 0);
  x[0] = 1;
  for (u_int i = 0; i < n; ++i) {
    if (x[i] == 0) continue;  // never reached
    const bpf_insn& in = code[i];
    uint64_t out = x[i];
    if (BPF_CLASS(in.code) == BPF_LDX) {
      out = BPF_MODE(in.code) == BPF_IMM ? constBit(in.k) : nibbleBit(in.k);
    }
    if (BPF_CLASS(in.code) == BPF_RET) continue;
    if (BPF_CLASS(in.code) == BPF_JMP) {
      if (BPF_OP(in.code) == BPF_JA) {
        x[i + 1 + in.k] |= out;
      } else {
        x[i + 1 + in.jt] |= out;
        x[i + 1 + in.jf] |= out;
      }
    } else if (i + 1 < n) {
      x[i + 1] |= out;
    } else {
      nibbles_.clear();
      return;  // runs off the end
    }
  }

  // One mask for each combination of the nibbles' values.
  masks_.resize(size_t{1} << (4 * nibbles_.size()));
  for (size_t c = 0; c < masks_.size(); ++c) {
    Mask& mk = masks_[c];
    auto keep = [&mk](uint32_t at, uint8_t size) {
      for (uint32_t b = at; b < at + size; ++b) {
        if (b >= kMaxWords * 8) return false;
        mk.bits[b / 8] |= uint64_t{0xff} << (8 * (b % 8));
      }
      mk.end = std::max(mk.end, at + size);
      return true;
    };
    for (u_int i = 0; i < n; ++i) {
      if (x[i] == 0) continue;
      const bpf_insn& in = code[i];
      bool ok = true;
      if (BPF_CLASS(in.code) == BPF_LDX && BPF_MODE(in.code) == BPF_MSH) {
        ok = keep(in.k, 1);
      } else if (BPF_CLASS(in.code) == BPF_LD && BPF_MODE(in.code) == BPF_ABS) {
        ok = keep(in.k, LoadSize(in.code));
      } else if (BPF_CLASS(in.code) == BPF_LD && BPF_MODE(in.code) == BPF_IND) {
        for (size_t s = 0; s < consts.size() + nibbles_.size() && ok; ++s) {
          if ((x[i] >> s & 1) == 0) continue;
          const uint32_t xv =
              s < consts.size() ? consts[s] : ((c >> (4 * (s - consts.size()))) & 0xf) << 2;
          ok = keep(xv + in.k, LoadSize(in.code));
        }
      }
      if (!ok) {
        nibbles_.clear();
        masks_.clear();
        return;
      }
    }
    mk.words = (mk.end + 7) / 8;
    keyWords_ = std::max<size_t>(keyWords_, mk.words);
  }
  remembers_ = true;
  keys_.resize(kSlots * keyWords_ + 7);
  keyBase_ = ((0 - reinterpret_cast<uintptr_t>(keys_.data())) & 63) / sizeof(uint64_t);
  tags_.resize(kSlots);
}

namespace {

// Pairs of words are hashed apart and then combined, so that the
// multiplications overlap instead of waiting on one another.
inline uint64_t HashKey(const uint64_t* key, size_t words) {
  uint64_t hash = words;
  for (size_t i = 0; i < words; i += 2) {
    const uint64_t next = i + 1 < words ? key[i + 1] : 0;
    hash ^= hash_internal::Mix(key[i] ^ hash_internal::kP0 ^ i, next ^ hash_internal::kP1);
  }
  return hash;
}

}  // namespace

template <size_t W>
[[gnu::always_inline]] inline int FilterMemo::runWhole(const Mask& mk, const pcap_pkthdr* h,
                                                       const uint8_t* data) {
  uint64_t key[W];
  for (size_t i = 0; i < W; ++i) key[i] = hash_internal::Load64(data + 8 * i) & mk.bits[i];
  return lookup(key, W, h, data);
}

[[gnu::always_inline]] inline int FilterMemo::lookup(const uint64_t* key, size_t words,
                                                     const pcap_pkthdr* h, const uint8_t* data) {
  const uint64_t hash = HashKey(key, words);
  const size_t at = hash & (kSlots - 2);
  const uint64_t tag = (kUsed | hash >> 48) << 32;
  // Word by word: a few words, where a call to memcmp costs more.
  auto same = [&](size_t slot) {
    const uint64_t* k = &keys_[keyBase_ + slot * keyWords_];
    uint64_t diff = 0;
    for (size_t i = 0; i < words; ++i) diff |= key[i] ^ k[i];
    return diff == 0;
  };
  for (size_t w = at; w < at + 2; ++w) {
    const uint64_t t = tags_[w];
    if ((t & ~uint64_t{0xffffffff}) == tag && same(w)) {
      return static_cast<int>(static_cast<uint32_t>(t));
    }
  }
  return learn(key, words, at, tag, h, data);
}

int FilterMemo::learn(const uint64_t* key, size_t words, size_t at, uint64_t tag,
                      const pcap_pkthdr* h, const uint8_t* data) {
  const int v = pcap_offline_filter(prog_, h, data);
  const size_t w = tags_[at] == 0 ? at : tags_[at + 1] == 0 ? at + 1 : at + (victim_ ^= 1);
  std::copy(key, key + words, &keys_[keyBase_ + w * keyWords_]);
  tags_[w] = tag | static_cast<uint32_t>(v);
  return v;
}

int FilterMemo::Run(const pcap_pkthdr* h, const uint8_t* data) {
  if (!remembers_) return pcap_offline_filter(prog_, h, data);
  const uint32_t cap = h->caplen;
  size_t combo = 0;
  for (size_t j = 0; j < nibbles_.size(); ++j) {
    if (nibbles_[j] >= cap) return pcap_offline_filter(prog_, h, data);
    combo |= static_cast<size_t>(data[nibbles_[j]] & 0xf) << (4 * j);
  }
  const Mask& mk = masks_[combo];
  // A load past the captured bytes ends the program: run it.
  if (cap < mk.end) return pcap_offline_filter(prog_, h, data);

  // The mask's words of the packet, masked. When the packet holds them all
  // (nearly always), a key of the usual sizes is made in registers.
  const size_t words = mk.words;
  if (cap >= words * 8) {
    switch (words) {
      case 5:
        return runWhole<5>(mk, h, data);
      case 6:
        return runWhole<6>(mk, h, data);
      case 7:
        return runWhole<7>(mk, h, data);
      case 8:
        return runWhole<8>(mk, h, data);
      case 9:
        return runWhole<9>(mk, h, data);
      case 10:
        return runWhole<10>(mk, h, data);
      default:
        break;
    }
  }
  Words key;
  std::memcpy(key.data(), data, std::min<size_t>(cap, words * 8));
  if (cap < words * 8) {
    std::memset(reinterpret_cast<uint8_t*>(key.data()) + cap, 0, words * 8 - cap);
  }
  for (size_t i = 0; i < words; ++i) key[i] &= mk.bits[i];
  return lookup(key.data(), words, h, data);
}

}  // namespace twa::pcap
