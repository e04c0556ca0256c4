// Crafted Redis conversations as capture files: handshakes, requests and
// replies at exact capture times (microseconds from a fixed start).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "testutil/capture_writer.h"

namespace twa::report::testing {

inline constexpr int64_t kStartSec = 1700000000;

// Frames at their times; written in time order (stable for equal times).
class Trace {
 public:
  void Add(int64_t us, testutil::Bytes frame) { frames_.push_back({us, seq_++, std::move(frame)}); }
  bool WriteFile(const std::string& path) {
    std::sort(frames_.begin(), frames_.end(), [](const auto& a, const auto& b) {
      return a.us != b.us ? a.us < b.us : a.seq < b.seq;
    });
    testutil::CaptureWriter w(testutil::kLinkEthernet);
    for (const auto& f : frames_) {
      w.Add(f.frame, kStartSec + f.us / 1000000, static_cast<int32_t>(f.us % 1000000));
    }
    return w.WriteFile(path);
  }

 private:
  struct Frame {
    int64_t us;
    uint64_t seq;
    testutil::Bytes frame;
  };
  std::vector<Frame> frames_;
  uint64_t seq_ = 0;
};

// One client connection written into a trace.
class Conversation {
 public:
  Conversation(Trace* w, std::string client, uint16_t cport, std::string server, uint16_t sport)
      : w_(w),
        client_(std::move(client)),
        server_(std::move(server)),
        cport_(cport),
        sport_(sport) {}

  void Handshake(int64_t us) {
    add(us, true, testutil::kSyn, "");
    cseq_ += 1;
    add(us + 20, false, testutil::kSyn | testutil::kAck, "");
    sseq_ += 1;
    add(us + 40, true, testutil::kAck, "");
  }
  // Client data at us.
  void Request(int64_t us, const std::string& bytes) {
    add(us, true, testutil::kAckPsh, bytes);
    cseq_ += static_cast<uint32_t>(bytes.size());
  }
  // Server data at us, then the client's pure ACK.
  void Reply(int64_t us, const std::string& bytes) {
    add(us, false, testutil::kAckPsh, bytes);
    sseq_ += static_cast<uint32_t>(bytes.size());
    add(us + 10, true, testutil::kAck, "");
  }
  // The client's next bytes n further on, as after bytes never captured.
  void Skip(uint32_t n) { cseq_ += n; }
  void Close(int64_t us) {
    add(us, true, testutil::kFin | testutil::kAck, "");
    cseq_ += 1;
    add(us + 10, false, testutil::kFin | testutil::kAck, "");
    sseq_ += 1;
    add(us + 20, true, testutil::kAck, "");
  }

 private:
  void add(int64_t us, bool fromClient, uint16_t flags, const std::string& payload) {
    testutil::Segment s;
    s.src = fromClient ? client_ : server_;
    s.dst = fromClient ? server_ : client_;
    s.sport = fromClient ? cport_ : sport_;
    s.dport = fromClient ? sport_ : cport_;
    s.seq = fromClient ? cseq_ : sseq_;
    s.ack = (flags & testutil::kAck) ? (fromClient ? sseq_ : cseq_) : 0;
    s.flags = flags;
    s.payload = payload;
    w_->Add(us, testutil::EthernetFrame(testutil::IpPacket(s)));
  }

  Trace* w_;
  std::string client_, server_;
  uint16_t cport_, sport_;
  uint32_t cseq_ = 1000;
  uint32_t sseq_ = 5000;
};

}  // namespace twa::report::testing
