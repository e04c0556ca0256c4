/*
 * Reads one direction's buffered packets as a continuous run of bytes, crossing packet boundaries
 * only where sequence numbers meet. Reads, skips and delimiter searches work on a local copy of
 * the position or on an end position, and store it in the reader only once everything asked for is
 * there, so a decoder can retry when more data has come. TrimAndSave, Clear and Consume are the
 * calls that change the stream itself: they erase packets from the front and renumber the position
 * to match.
 */
#include "sniffer/reader.h"

#include <algorithm>
#include <cstring>

#include "base/fault.h"

namespace twa::sniffer {

const Error& ErrEOF() {
  static const Error kEOF("EOF");
  return kEOF;
}

namespace {

// 32 bits wide so that adding it to a Seq wraps just as sequence numbers do: 0xFFFFFFF0 plus 32
// bytes gives 0x10.
inline uint32_t plen(const pcap::TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }

}  // namespace

// Whether packet i+1 continues packet i's run (no gap). Checked one step at
// a time, so a read costs what it reads, not the length of everything
// buffered behind it.
bool TcpReader::continues(uint32_t i) const {
  const auto& ps = stream_->packets;
  return i + 1 < ps.size() && ps[i + 1].Seq == ps[i].Seq + plen(ps[i]);
}

// With packets of 3 and 5 bytes, 4 bytes wanted from (0, 1) take 2, step to (1, 0), take 2 more
// and end at (1, 2).
uint64_t TcpReader::advance(uint64_t want, uint8_t* dst, uint32_t* ix, uint32_t* ofs) const {
  const auto& ps = stream_->packets;
  uint64_t got = 0;
  uint32_t i = *ix, o = *ofs;
  if (i < ps.size()) {
    // The count is tested before stepping on, so a read that ends exactly at a packet's end stays
    // there and needs no following packet.
    while (got < want) {
      const uint32_t len = plen(ps[i]);
      if (o >= len) {
        if (!continues(i)) break;
        ++i;
        o = 0;
        continue;
      }
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(len - o, want - got));
      if (dst != nullptr) std::memcpy(dst + got, ps[i].Payload.data() + o, take);
      got += take;
      o += take;
    }
  }
  *ix = i;
  *ofs = o;
  return got;
}

TcpReader::CountResult TcpReader::readSlow(std::span<uint8_t> buf) {
  uint32_t i = ix_, o = offset_;
  const uint32_t got = static_cast<uint32_t>(advance(buf.size(), buf.data(), &i, &o));
  // The bytes found are already in buf, but the position is not stored, so a retry reads them
  // again.
  if (got < buf.size()) return {got, ErrEOF()};
  ix_ = i;
  offset_ = o;
  return {got, Error()};
}

TcpReader::ByteResult TcpReader::readByteSlow() {
  const auto& ps = stream_->packets;
  const uint32_t n = static_cast<uint32_t>(ps.size());
  if (ix_ >= n) return {0, ErrEOF()};
  uint32_t i = ix_, o = offset_;
  if (o >= plen(ps[i])) {
    if (!continues(i)) return {0, ErrEOF()};
    ++i;
    o = 0;
    // Stream packets are not empty, so one step is enough; an empty one would end the read here
    // instead of being indexed.
    if (plen(ps[i]) == 0) return {0, ErrEOF()};
  }
  uint8_t b = ps[i].Payload[o];
  ix_ = i;
  offset_ = o + 1;
  return {b, Error()};
}

// Looks for the first delimiter byte with memchr, then compares the rest byte by byte with a
// second cursor (ci, co) that may run into later packets.
bool TcpReader::find(std::span<const uint8_t> delim, uint32_t* endIx, uint32_t* endOfs) const {
  const auto& ps = stream_->packets;
  if (delim.empty() || ix_ >= ps.size()) return false;
  const size_t dlen = delim.size();
  for (uint32_t pi = ix_;; ++pi) {
    const uint8_t* data = ps[pi].Payload.data();
    const uint32_t len = plen(ps[pi]);
    uint32_t k = pi == ix_ ? offset_ : 0;
    while (k < len) {
      const void* hit = std::memchr(data + k, delim[0], len - k);
      if (hit == nullptr) break;
      const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - data);
      // Verify the rest of the delimiter, possibly across packets.
      size_t di = 1;
      uint32_t ci = pi, co = at + 1;
      bool mismatch = false;
      while (di < dlen) {
        if (co >= plen(ps[ci])) {
          // The run ends inside this candidate: no later start can fit either.
          if (!continues(ci)) return false;
          ++ci;
          co = 0;
          continue;
        }
        if (ps[ci].Payload[co] != delim[di]) {
          mismatch = true;
          break;
        }
        ++co;
        ++di;
      }
      if (!mismatch) {
        *endIx = ci;
        *endOfs = co;
        return true;
      }
      // Resumes one byte after the failed start, not after the compared bytes, since candidates
      // can overlap: CR LF in CR CR LF fails at 0 and matches at 1.
      k = at + 1;
    }
    if (!continues(pi)) return false;
  }
}

// The end is exclusive, and the start is the reader's current position, so callers copy before
// they move it.
void TcpReader::copyTo(uint32_t endIx, uint32_t endOfs, std::string* out) const {
  const auto& ps = stream_->packets;
  out->clear();
  for (uint32_t i = ix_; i <= endIx; ++i) {
    uint32_t from = i == ix_ ? offset_ : 0;
    uint32_t to = i == endIx ? endOfs : plen(ps[i]);
    if (to > from) out->append(reinterpret_cast<const char*>(ps[i].Payload.data()) + from, to - from);
  }
}

Error TcpReader::ReadBytesTo(uint8_t delim, std::string* out) {
  return ReadMultiBytesTo(std::span<const uint8_t>(&delim, 1), out);
}

Error TcpReader::ReadMultiBytesTo(std::span<const uint8_t> delim, std::string* out) {
  if (delim.empty()) {
    out->clear();
    return Error();
  }
  uint32_t ei, eo;
  if (!find(delim, &ei, &eo)) return ErrEOF();
  copyTo(ei, eo, out);
  ix_ = ei;
  offset_ = eo;
  return Error();
}

Error TcpReader::ReadMultiBytesStrippedTo(std::span<const uint8_t> delim, std::string* out) {
  Error err = ReadMultiBytesTo(delim, out);
  // On success out ends with the delimiter, so the subtraction cannot go below zero.
  if (!err) out->resize(out->size() - delim.size());
  return err;
}

Error TcpReader::SkipPast(std::span<const uint8_t> delim) {
  if (delim.empty()) return Error();
  uint32_t ei, eo;
  if (!find(delim, &ei, &eo)) return ErrEOF();
  ix_ = ei;
  offset_ = eo;
  return Error();
}

// On failure bytes stays empty: nothing is written to it before the delimiter is found.
TcpReader::BytesResult TcpReader::ReadBytes(uint8_t delim) {
  BytesResult r;
  r.err = ReadBytesTo(delim, &r.bytes);
  return r;
}

TcpReader::BytesResult TcpReader::ReadMultiBytes(std::span<const uint8_t> delim) {
  BytesResult r;
  r.err = ReadMultiBytesTo(delim, &r.bytes);
  return r;
}

TcpReader::BytesResult TcpReader::ReadMultiBytesStripped(std::span<const uint8_t> delim) {
  BytesResult r;
  r.err = ReadMultiBytesStrippedTo(delim, &r.bytes);
  return r;
}

TcpReader::CountResult TcpReader::Seek(int64_t offset, int whence) {
  // The rewind is stored at once and remains even when the skip then fails or offset is negative.
  if (whence == 0) {
    ix_ = 0;
    offset_ = 0;
  } else if (whence != 1) {
    return {0, ErrEOF()};
  }
  if (offset < 0) return {0, ErrEOF()};
  const uint64_t want = static_cast<uint64_t>(offset);
  uint32_t i = ix_, o = offset_;
  const uint64_t got = advance(want, nullptr, &i, &o);
  if (got < want) return {static_cast<uint32_t>(got), ErrEOF()};
  ix_ = i;
  offset_ = o;
  return {static_cast<uint32_t>(got), Error()};
}

// A current packet read to its end is not counted. With packets of 3 and 5 bytes, then a hole and
// one of 4, position (0, 3) gives 2 remaining, 1 readable and 5 bytes.
TcpReader::Stats TcpReader::PayloadStats() const {
  const auto& ps = stream_->packets;
  const uint32_t n = static_cast<uint32_t>(ps.size());
  if (ix_ >= n) return {};
  const uint32_t len = plen(ps[ix_]);
  const uint32_t left = offset_ < len ? len - offset_ : 0;
  uint32_t end = ix_ + 1;
  while (continues(end - 1)) ++end;
  Stats s;
  s.remainingPackets = n - ix_ - (left == 0 ? 1 : 0);
  s.readablePackets = end - ix_ - (left == 0 ? 1 : 0);
  s.readableBytes = left;
  for (uint32_t i = ix_ + 1; i < end; ++i) s.readableBytes += plen(ps[i]);
  return s;
}

void TcpReader::invalid() const {
  const auto& ps = stream_->packets;
  const size_t n = ps.size();
  // Tested first because the second message indexes the packet at ix_, which must exist.
  if (ix_ >= n) Panicf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, n, offset_);
  Panicf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_, n, offset_,
         ps[ix_].Payload.size());
}

void TcpReader::TrimAndSave(Offset* o) {
  auto& ps = stream_->packets;
  const size_t drop = std::min<size_t>(ix_, ps.size());
  ps.erase(ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(drop));
  // offset_ stays as it is: the packet it refers to is kept whole and is now packet 0.
  ix_ = 0;
  Save(o);
}

// nextSeq is left alone, so reassembly still knows which byte comes next.
void TcpReader::Clear() {
  stream_->packets.clear();
  ix_ = 0;
  offset_ = 0;
}

void TcpReader::Consume() {
  auto& ps = stream_->packets;
  size_t drop = std::min<size_t>(ix_, ps.size());
  uint32_t left = offset_;
  // From (1, 2) with packets of 4 and 6 bytes, one packet goes and the position is (0, 2); from
  // (1, 6) both go and it is (0, 0).
  if (drop < ps.size() && offset_ >= ps[drop].Payload.size()) {
    ++drop;
    left = 0;
  }
  ps.erase(ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(drop));
  ix_ = 0;
  offset_ = ps.empty() ? 0 : left;
}

std::string TcpReader::GetOrigin() const {
  if (stream_->packets.empty()) return std::string();
  return stream_->packets.front().GetSrc();
}

pcap::PacketTime TcpReader::GetTimestamp() const {
  // A position at the end of a packet still yields that packet's time, not the next one's.
  if (ix_ >= stream_->packets.size()) return pcap::PacketTime{};
  return stream_->packets[ix_].Timestamp;
}

}  // namespace twa::sniffer
