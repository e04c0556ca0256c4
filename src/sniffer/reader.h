// The contract between connection tracking and protocol decoders.
//
// For every tracked connection the sniffer creates one TcpConnectionHandler
// through the factory. Reassembly keeps, per direction, a tcpStream of
// buffered packets and hands it to the handler through a fresh TcpReader at
// (0, 0). The reader reads across packet boundaries but never across a
// sequence hole. A direction is one byte stream: a command cut by the other
// side's data continues in the next packets, whatever their AckSeq.
//
// Threads: a handler is called by one thread at a time (the capture thread,
// or the connection's worker); calls for one connection never overlap. A
// handler must not keep references to packets or payload bytes beyond a call;
// a saved Offset stays meaningful only until the next OnReset/OnClear.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "pcap/packet.h"

namespace twa::sniffer {

// The end-of-input error of every reader operation; its text is "EOF".
const Error& ErrEOF();

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() {
    packetIx = 0;
    packetOffset = 0;
  }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
};

// The buffered packets of one direction of one connection. Packets hold
// non-empty, non-overlapping payloads in ascending Seq order (serial number
// order, so a stream may cross the wrap of the sequence space); the stream
// owns them (each kept packet is a Clone, except for the packet under
// delivery during the one call that announces it). Packets before nextSeq
// were received in order and form the readable front; packets after it wait
// behind a hole. Reassembly maintains the list; a decoder changes it only
// through TcpReader::TrimAndSave, Consume and Clear.
struct tcpStream {
  std::vector<pcap::TcpPacket> packets;
  uint32_t nextSeq = 0;   // first byte not yet received in order
  bool seqKnown = false;  // nextSeq is set (SYN or first packet seen)
};

// Result of the decoder operations.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,   // keep the buffered data; the message is incomplete
  DecoderDone = 1,       // this direction's data is dealt with; drop it
  DecoderEncrypted = 2,  // undecodable traffic: stop decoding the connection
};

// A cursor over one tcpStream. Cheap to create; valid only during the call
// it is passed to. Reads report missing data only through ErrEOF(), never
// block, and leave the position unchanged when they fail.
class TcpReader {
 public:
  explicit TcpReader(tcpStream& stream) : stream_(&stream) {}

  struct CountResult {
    uint32_t n = 0;
    Error err;
  };
  struct ByteResult {
    uint8_t b = 0;
    Error err;
  };
  struct BytesResult {
    std::string bytes;
    Error err;
  };
  struct Stats {
    uint32_t remainingPackets = 0;
    uint32_t readablePackets = 0;
    uint32_t readableBytes = 0;
  };

  // Wants exactly buf.size() bytes. Copies what is readable; moves past the
  // bytes only when all of them were available (else n < size with EOF).
  CountResult Read(std::span<uint8_t> buf) {
    // Inside the current packet: no walk over the run.
    if (ix_ < stream_->packets.size()) {
      const auto& payload = stream_->packets[ix_].Payload;
      if (offset_ <= payload.size() && buf.size() <= payload.size() - offset_) {
        if (!buf.empty()) std::memcpy(buf.data(), payload.data() + offset_, buf.size());
        offset_ += static_cast<uint32_t>(buf.size());
        return {static_cast<uint32_t>(buf.size()), Error()};
      }
    }
    return readSlow(buf);
  }
  ByteResult ReadByte() {
    if (ix_ < stream_->packets.size()) {
      const auto& payload = stream_->packets[ix_].Payload;
      if (offset_ < payload.size()) return {payload[offset_++], Error()};
    }
    return readByteSlow();
  }
  // Everything up to and including the delimiter; EOF (and no movement) when
  // the readable run does not contain it.
  BytesResult ReadBytes(uint8_t delim);
  BytesResult ReadMultiBytes(std::span<const uint8_t> delim);
  // As ReadMultiBytes, without the trailing delimiter.
  BytesResult ReadMultiBytesStripped(std::span<const uint8_t> delim);
  // Allocation-free forms of the three above: *out is overwritten on success
  // (its capacity is reused) and left alone on failure.
  Error ReadBytesTo(uint8_t delim, std::string* out);
  Error ReadMultiBytesTo(std::span<const uint8_t> delim, std::string* out);
  Error ReadMultiBytesStrippedTo(std::span<const uint8_t> delim, std::string* out);
  // Moves past the next occurrence of delim without copying; EOF (and no
  // movement) when the readable run does not contain it.
  Error SkipPast(std::span<const uint8_t> delim);

  // whence 0: from (0, 0); 1: from the current position; else (0, EOF).
  // Skips offset readable bytes; on shortage returns (readable, EOF) and
  // leaves the position where the skip started.
  CountResult Seek(int64_t offset, int whence);

  Stats PayloadStats() const;
  uint32_t RemainingBytes() const { return PayloadStats().readableBytes; }

  void Save(Offset* o) const {
    o->packetIx = ix_;
    o->packetOffset = offset_;
  }
  // Faults (Fault "validateStream ...") when the position is not valid.
  void Load(const Offset& o) {
    ix_ = o.packetIx;
    offset_ = o.packetOffset;
    const auto& ps = stream_->packets;
    if (ix_ < ps.size() ? offset_ > ps[ix_].Payload.size() : (ix_ != ps.size() || offset_ != 0)) {
      invalid();
    }
  }
  // Drops the packets before the position (which becomes (0, offset)), then
  // saves it. Used to keep only the unconsumed tail of an incomplete message.
  void TrimAndSave(Offset* o);
  // Removes every packet; the position becomes (0, 0).
  void Clear();
  // Removes the packets the position has passed: those before it, and the
  // one it stands in when read to its end. Packets behind a hole stay. The
  // position becomes (0, offset left in the packet it stood in) or (0, 0).
  void Consume();

  // GetSrc of the first packet: the client endpoint of a request stream.
  // The stream must not be empty.
  std::string GetOrigin() const;
  // Capture time of the packet at the position (zero at the end position).
  pcap::PacketTime GetTimestamp() const;

  Offset Pos() const { return Offset{ix_, offset_}; }
  const tcpStream& Stream() const { return *stream_; }

 private:
  [[noreturn]] void invalid() const;
  CountResult readSlow(std::span<uint8_t> buf);
  ByteResult readByteSlow();
  // Whether packet i+1 belongs to the readable run of packet i.
  bool continues(uint32_t i) const;
  // Moves (*ix, *ofs) forward by up to want bytes of the readable run,
  // copying them to dst unless it is null; returns how many it passed.
  uint64_t advance(uint64_t want, uint8_t* dst, uint32_t* ix, uint32_t* ofs) const;
  // Finds delim in the readable run; on success sets *endIx/*endOfs to the
  // position just after it and returns true.
  bool find(std::span<const uint8_t> delim, uint32_t* endIx, uint32_t* endOfs) const;
  void copyTo(uint32_t endIx, uint32_t endOfs, std::string* out) const;

  tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

// One record from the metrics agent (reserved: nothing passes it yet).
struct MetricAgentData {
  uint8_t Type = 0;  // 0 marks a record without content
  std::string Name;
  std::string Value;
};

// A protocol decoder for one connection. Readers are nullptr when the data of
// that direction was discarded unread or the direction ended; the zero
// PacketTime means "no time stamp" (each pending query keeps its own).
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // Forget everything about the connection.
  virtual void OnClear() = 0;
  // Reserved: no component calls it.
  virtual void OnConninfo(const MetricAgentData& info) = 0;
  virtual DecoderResponse OnRequest(pcap::PacketTime t, TcpReader* reader) = 0;
  // Forget the current exchange, keep what is known about the connection.
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(pcap::PacketTime t, TcpReader* reader) = 0;

  // The memory budget: what a handler keeps between calls (commands
  // waiting for replies) it counts with Charge; the sniffer takes the sum
  // after each call (TakeCharge) and charges it to the connection.
  int64_t TakeCharge() {
    const int64_t n = charge_;
    charge_ = 0;
    return n;
  }
  // The budget is exceeded and this connection holds the most: give up
  // what is kept between calls, counting its release. Called on the
  // connection's thread, between the other calls.
  virtual void OnGiveUp() {}

 protected:
  // Bytes taken on (positive) or let go of (negative).
  void Charge(int64_t bytes) { charge_ += bytes; }

 private:
  int64_t charge_ = 0;
};

// Creates the decoder of a new connection; called on the capture thread.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace twa::sniffer
