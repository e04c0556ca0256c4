// A TcpConnectionHandler that records every call as a line of text, for
// call-sequence expectations:
//   "OnRequest t=<ns> n=<readable bytes>"   (reader present)
//   "OnRequest t=<ns> nil"                  (reader absent)
//   "OnResponse ...", "OnReset", "OnClear"
// t is the capture time in nanoseconds since the epoch, 0 for the zero time.
//
// What it does with the data is scripted per call (Keep, Consume,
// Encrypted); by default it consumes. Consume reads from its saved Offset to
// the end of the readable run, appends the bytes to the direction's
// transcript, and then clears the stream (Done) or trims and saves (NeedMore).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault.h"
#include "sniffer/reader.h"

namespace twa::sniffer::testing {

enum class Act { Keep, Consume, Encrypted, Fault };

// Shared by the handlers of one test: one entry per created connection.
class Recorder {
 public:
  struct Conn {
    std::vector<std::string> calls;
    std::string requestBytes;   // request bytes consumed, in order
    std::string responseBytes;  // response bytes consumed
    uint64_t requestsDiscarded = 0;  // calls without a reader on the request side
  };

  int NewConn() {
    std::lock_guard<std::mutex> l(mu_);
    conns_.emplace_back();
    cv_.notify_all();
    return static_cast<int>(conns_.size()) - 1;
  }
  void Add(int id, std::string line) {
    std::lock_guard<std::mutex> l(mu_);
    global_.push_back(std::to_string(id) + ":" + line);
    conns_[id].calls.push_back(std::move(line));
    ++total_;
    cv_.notify_all();
  }
  template <class F>
  void With(int id, F f) {
    std::lock_guard<std::mutex> l(mu_);
    f(conns_[id]);
  }
  // Copies; safe while handlers run.
  std::vector<Conn> Conns() {
    std::lock_guard<std::mutex> l(mu_);
    return std::vector<Conn>(conns_.begin(), conns_.end());
  }
  // Every call of every connection in order, as "<id>:<line>".
  std::vector<std::string> Global() {
    std::lock_guard<std::mutex> l(mu_);
    return global_;
  }
  size_t ConnCount() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }
  std::vector<std::string> Calls(int id) {
    std::lock_guard<std::mutex> l(mu_);
    return id < static_cast<int>(conns_.size()) ? conns_[id].calls : std::vector<std::string>{};
  }
  // Waits until connection id has at least n calls; false on time-out.
  bool WaitCalls(int id, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      return id < static_cast<int>(conns_.size()) && conns_[id].calls.size() >= n;
    });
  }

  // Scripted answers for reader calls, taken in order by every handler;
  // when empty the default applies.
  std::deque<Act> requestScript, responseScript;
  Act requestDefault = Act::Consume;
  Act responseDefault = Act::Consume;
  bool stampSteady = false;  // record steady-clock times of calls too
  std::vector<std::chrono::steady_clock::time_point> callTimes;

  Act NextAct(bool request) {
    std::lock_guard<std::mutex> l(mu_);
    auto& q = request ? requestScript : responseScript;
    if (q.empty()) return request ? requestDefault : responseDefault;
    Act a = q.front();
    q.pop_front();
    return a;
  }
  void Stamp() {
    if (!stampSteady) return;
    std::lock_guard<std::mutex> l(mu_);
    callTimes.push_back(std::chrono::steady_clock::now());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> conns_;
  std::vector<std::string> global_;
  uint64_t total_ = 0;
};

class RecordingHandler : public TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Recorder> r) : rec_(std::move(r)), id_(rec_->NewConn()) {}

  static TcpConnectionHandlerFactory Factory(std::shared_ptr<Recorder> r) {
    return [r] { return std::make_unique<RecordingHandler>(r); };
  }

  void OnClear() override {
    rec_->Stamp();
    rec_->Add(id_, "OnClear");
    req_.Reset();
    resp_.Reset();
  }
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {
    rec_->Stamp();
    rec_->Add(id_, "OnReset");
    req_.Reset();
    resp_.Reset();
  }
  DecoderResponse OnRequest(pcap::PacketTime t, TcpReader* r) override {
    return on(true, t, r);
  }
  DecoderResponse OnResponse(pcap::PacketTime t, TcpReader* r) override {
    return on(false, t, r);
  }

 private:
  DecoderResponse on(bool request, pcap::PacketTime t, TcpReader* r) {
    rec_->Stamp();
    std::string line = request ? "OnRequest t=" : "OnResponse t=";
    line += std::to_string(t.time_since_epoch().count());
    Offset& saved = request ? req_ : resp_;
    if (r == nullptr) {
      rec_->Add(id_, line + " nil");
      if (request) rec_->With(id_, [](Recorder::Conn& c) { ++c.requestsDiscarded; });
      saved.Reset();
      return DecoderNeedMore;
    }
    line += " n=" + std::to_string(r->RemainingBytes());
    // The line is added last, so a test that saw it also sees the bytes.
    Act act = rec_->NextAct(request);
    if (act == Act::Keep) {
      rec_->Add(id_, line);
      return DecoderNeedMore;
    }
    if (act == Act::Encrypted) {
      rec_->Add(id_, line);
      return DecoderEncrypted;
    }
    if (act == Act::Fault) {
      rec_->Add(id_, line);
      throw twa::Fault("recording handler fault");
    }
    // Resume where the last call stopped, read the readable run.
    r->Load(saved);
    std::string got;
    uint32_t n = r->RemainingBytes();
    got.resize(n);
    auto res = r->Read({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    got.resize(res.n);
    rec_->With(id_, [&](Recorder::Conn& c) { (request ? c.requestBytes : c.responseBytes) += got; });
    const auto& ps = r->Stream().packets;
    Offset pos = r->Pos();
    DecoderResponse out = DecoderNeedMore;
    if (pos.packetIx + 1 >= ps.size() &&
        (ps.empty() || pos.packetOffset >= ps[pos.packetIx].Payload.size())) {
      r->Clear();
      saved.Reset();
      out = DecoderDone;
    } else {
      r->TrimAndSave(&saved);
    }
    rec_->Add(id_, line);
    return out;
  }

  std::shared_ptr<Recorder> rec_;
  int id_;
  Offset req_, resp_;
};

}  // namespace twa::sniffer::testing
