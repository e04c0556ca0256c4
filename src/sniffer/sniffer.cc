#include "sniffer/sniffer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <map>
#include <mutex>
#include <thread>

#include "base/batch.h"
#include "base/fault.h"
#include "log/log.h"
#include "supervise/supervise.h"
#include "sniffer/internal/connection.h"
#include "sniffer/internal/packet_queue.h"

namespace twa::sniffer {

namespace {

// The table lock and what it guards besides every sniffer's table.
std::mutex gTableMu;
std::map<std::string, TcpConnectionSniffer*>* gRegistry = nullptr;  // created on first use
// Sniffers whose capture runs, and the bytes counted by those that ended.
std::vector<TcpConnectionSniffer*>* gCounting = nullptr;  // created on first use
uint64_t gRequestBytes = 0;
uint64_t gResponseBytes = 0;
CaptureDrops gDrops;  // of ended captures

std::atomic<int> gMaxWorkers{256};
std::atomic<int> gWorkers{0};
std::atomic<uint64_t> gWorkersRefused{0};
std::atomic<int64_t> gLastGiveUpWarning{0};  // steady clock, nanoseconds
std::atomic<uint64_t> gGiveUpsUnsaid{0};


// Set to 1 by dispatch for packets with payload and put back to 0 by the Take functions. They
// carry no other data between threads, so relaxed stores suffice.
std::atomic<uint32_t> gRequestSeen{0};
std::atomic<uint32_t> gResponseSeen{0};
std::once_flag gInvalidLatencyOnce;

int64_t unixNanos(pcap::PacketTime t) { return t.time_since_epoch().count(); }

// Workers handed packets quietly by a batching capture thread, woken at its
// next idle point.
struct WakeList final : Batch {
  // Holds shared references, so a connection that leaves the table before the flush can still be
  // woken.
  std::vector<std::shared_ptr<tcpConnection>> conns;
  void Flush() override {
    for (auto& c : conns) {
      // Cleared so that the next quiet push lists the connection again; if it stayed set, later
      // packets would be queued without a wake.
      c->wakeOwed = false;
      c->pktChan->Wake();
    }
    conns.clear();
  }
};

// Outside a batch the push wakes the worker itself. Inside one, packets are pushed quietly and
// wakeOwed lists the connection once: three packets for one connection before a flush lead to a
// single Wake.
void queuePacket(tcpConnection& c, const pcap::TcpPacket& p) {
  if (!Batching()) {
    c.pktChan->Push(p, false);
    return;
  }
  // One list per thread, so sniffers running on different capture threads never share it and it
  // needs no lock.
  thread_local WakeList w;
  c.pktChan->Push(p, true);
  if (!c.wakeOwed) {
    c.wakeOwed = true;
    w.conns.push_back(c.shared_from_this());
  }
  Defer(&w);
}

}  // namespace

void SetMaxWorkers(int n) { gMaxWorkers.store(std::max(n, 1), std::memory_order_relaxed); }
int MaxWorkers() { return gMaxWorkers.load(std::memory_order_relaxed); }
int Workers() { return gWorkers.load(std::memory_order_relaxed); }
uint64_t WorkersRefused() { return gWorkersRefused.load(std::memory_order_relaxed); }

bool TakeWorkerSlot() {
  int n = gWorkers.load(std::memory_order_relaxed);
  do {
    if (n >= gMaxWorkers.load(std::memory_order_relaxed)) return false;
  } while (!gWorkers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void ReturnWorkerSlot() { gWorkers.fetch_sub(1, std::memory_order_relaxed); }

void GaveUpWarning(const std::string& device, int64_t bytes) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = gLastGiveUpWarning.load(std::memory_order_relaxed);
  const int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  if ((last != 0 && now - last < minute) ||
      !gLastGiveUpWarning.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    gGiveUpsUnsaid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const budget::Stats st = budget::GetStats();
  log::Warnf(
      "[%s] memory budget of %d bytes reached: the connection holding the most gave up %d bytes "
      "(%d give-ups since the last warning, %d bytes in all since start)",
      device, st.limit, bytes, gGiveUpsUnsaid.exchange(0, std::memory_order_relaxed) + 1,
      st.bytesGivenUp);
}

// The match is exact and case-sensitive: "Auto" or an empty text gives nullopt, and the caller
// decides what that means.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  if (text == "sync") return CapSyncModeSync;
  if (text == "async") return CapSyncModeAsync;
  if (text == "auto") return CapSyncModeAuto;
  return std::nullopt;
}

Endpoint Endpoint::Of(const pcap::TCPAddr& a) {
  const auto& b = a.Addr.Bytes16();
  Endpoint e;
  e.port = static_cast<uint16_t>(a.Port);
  auto word = [&](int at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
  };
  e.v4 = a.Addr.Is4();
  if (e.v4) {
    e.addr[0] = word(12);
  } else {
    for (int i = 0; i < 4; ++i) e.addr[i] = word(4 * i);
  }
  return e;
}

void Endpoint::FormatTo(std::string& out, const FmtSpec&) const {
  pcap::TcpPacket p;
  p.IsIPv4 = v4;
  p.SrcAddr0 = addr[0];
  p.SrcAddr1 = addr[1];
  p.SrcAddr2 = addr[2];
  p.SrcAddr3 = addr[3];
  p.Source = port;
  out += p.GetSrc();
}

void tcpConnectionKey::FormatTo(std::string& out, const FmtSpec& spec) const {
  client.FormatTo(out, spec);
  out += "->";
  server.FormatTo(out, spec);
}

// Adds the live counters to the totals of ended sniffers under one lock. Run moves a sniffer's
// bytes from one side to the other under the same lock, so no sniffer is counted twice or left
// out.
std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard<std::mutex> l(gTableMu);
  uint64_t req = gRequestBytes, resp = gResponseBytes;
  if (gCounting) {
    for (const TcpConnectionSniffer* s : *gCounting) {
      req += s->requestBytes_.load(std::memory_order_relaxed);
      resp += s->responseBytes_.load(std::memory_order_relaxed);
    }
  }
  return {req, resp};
}

CaptureDrops GetCaptureDrops() {
  std::lock_guard<std::mutex> l(gTableMu);
  CaptureDrops d = gDrops;
  if (gCounting) {
    for (const TcpConnectionSniffer* s : *gCounting) {
      if (!s->handle_) continue;
      // Capture files have no statistics: nothing to add.
      if (auto st = s->handle_->GetStats()) {
        d.dropped += st->Dropped;
        d.ifDropped += st->IfDropped;
      }
    }
  }
  return d;
}

bool IsTLSClientHello(std::span<const uint8_t> d) {
  // Record: type 22 (handshake), version 3.x; then handshake type 1.
  return d.size() >= 6 && d[0] == 0x16 && d[1] == 0x03 && d[2] <= 0x04 && d[5] == 0x01;
}

bool TakeRequestSeen() {
  uint32_t one = 1;
  // Tests and clears in one atomic step, so a packet seen in between isn't lost. Several packets
  // between two calls give one true, and the next call gives false.
  return gRequestSeen.compare_exchange_strong(one, 0);
}
bool TakeResponseSeen() {
  uint32_t one = 1;
  return gResponseSeen.compare_exchange_strong(one, 0);
}

void StopAllSniffers() {
  std::vector<std::shared_ptr<pcap::TcpPacketGenerator>> sources;
  {
    std::lock_guard<std::mutex> l(gTableMu);
    if (gRegistry) {
      for (auto& [name, s] : *gRegistry) {
        if (s->handle_) sources.push_back(s->handle_);
      }
    }
  }
  // The snapshot keeps each source alive until its break request is made.
  for (auto& src : sources) {
    // Each source has its own catch, so one that throws doesn't keep the rest from being stopped.
    try {
      src->BreakLoop();
    } catch (...) {
    }
  }
}

std::shared_ptr<TcpConnectionSniffer> TcpConnectionSniffer::New(
    std::string device, std::shared_ptr<pcap::TcpPacketGenerator> handle,
    std::vector<pcap::TCPAddr> bindings, TcpConnectionHandlerFactory factory) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // onPacket hands weak_from_this to new connections.
  return std::shared_ptr<TcpConnectionSniffer>(new TcpConnectionSniffer(
      std::move(device), std::move(handle), std::move(bindings), std::move(factory)));
}

TcpConnectionSniffer::TcpConnectionSniffer(std::string device,
                                           std::shared_ptr<pcap::TcpPacketGenerator> handle,
                                           std::vector<pcap::TCPAddr> bindings,
                                           TcpConnectionHandlerFactory factory)
    : handlerFactory_(std::move(factory)),
      handle_(std::move(handle)),
      bindings_(std::move(bindings)),
      device_(std::move(device)) {
  for (const auto& b : bindings_) bindingEnds_.push_back(Endpoint::Of(b));
}

TcpConnectionSniffer::~TcpConnectionSniffer() = default;

size_t TcpConnectionSniffer::ConnectionCount() {
  std::lock_guard<std::mutex> l(gTableMu);
  return trackedLocked();
}

// The same client endpoint may have opened a new connection under the same key since the weak
// reference was stored. Comparing the pointers keeps that newer connection from being dropped in
// place of the old one.
std::shared_ptr<tcpConnection> TcpConnectionSniffer::stillTabled(
    const std::weak_ptr<tcpConnection>& w) {
  std::shared_ptr<tcpConnection> c = w.lock();
  if (!c) return nullptr;
  const auto* slot = connections_.Find(c->key);
  return slot != nullptr && slot->get() == c.get() ? c : nullptr;
}

// Leaves out connections that are forgotten but not yet removed: with five in the table and one of
// them forgotten, the result is 4.
size_t TcpConnectionSniffer::trackedLocked() {
  size_t n = connections_.Size();
  for (const auto& w : forgotten_) {
    if (stillTabled(w)) --n;
  }
  return n;
}

std::expected<pcap::Stat, Error> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> l(gTableMu);
  if (gRegistry == nullptr || !handle_) return std::unexpected(ErrEOF());
  auto it = gRegistry->find(device_);
  // The entry may belong to a later sniffer on the same device, which counts as ended for this
  // one.
  if (it == gRegistry->end() || it->second != this) return std::unexpected(ErrEOF());
  auto st = handle_->GetStats();
  if (st) st->ConnTracked = static_cast<uint32_t>(trackedLocked());
  return st;
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent->Send(s);
}

void TcpConnectionSniffer::flagEncrypted(tcpConnection& c) {
  uint32_t s = kStatusSync;
  bool cleared = c.syncStatus.compare_exchange_strong(s, kStatusSyncEncrypted);
  if (!cleared) {
    s = kStatusAsync;
    cleared = c.syncStatus.compare_exchange_strong(s, kStatusAsyncEncrypted);
  }
  if (cleared) {
    c.request.packets.clear();
    c.response.packets.clear();
  }
  encrypted_.fetch_add(1, std::memory_order_relaxed);
  sendEvent(ConnEncrypted);
}

void TcpConnectionSniffer::tlsSeen(tcpConnection& c) {
  const Endpoint& server = c.key.server;
  if (std::find(tlsSaid_.begin(), tlsSaid_.end(), server) == tlsSaid_.end()) {
    tlsSaid_.push_back(server);
    log::Warnf(
        "[%s] %v carries TLS: its encrypted connections cannot be decoded; they are counted as "
        "encrypted",
        device_, server);
  }
  uint32_t s = kStatusAsync;
  if (c.syncStatus.compare_exchange_strong(s, kStatusAsyncEncrypted)) {
    // The worker owns the streams; it drops the connection's packets from now on.
    encrypted_.fetch_add(1, std::memory_order_relaxed);
    sendEvent(ConnEncrypted);
  } else {
    flagEncrypted(c);
  }
}

void TcpConnectionSniffer::workerStartFailed(const char* why) {
  // fetch_add returns the count before the addition, so only the first failure logs; later ones
  // are just counted.
  if (workerStartFailures_.fetch_add(1) == 0) {
    log::Warnf(
        "[%s] TCP sniffer: cannot start a connection worker (%s); such connections are processed "
        "on the capture thread",
        device_, why);
  }
}

void TcpConnectionSniffer::workerRefused() {
  if (gWorkersRefused.fetch_add(1, std::memory_order_relaxed) == 0) {
    log::Warnf(
        "[%s] TCP sniffer: %d connection workers run; further connections are processed on the "
        "capture thread",
        device_, MaxWorkers());
  }
}

void TcpConnectionSniffer::givePressured() {
  pressureSeen_ = GiveUpRequests();
  std::vector<std::shared_ptr<tcpConnection>> asked;
  connections_.ForEach([&asked](const tcpConnectionKey&, const std::shared_ptr<tcpConnection>& c) {
    if (c->giveUpOwed.load(std::memory_order_acquire)) asked.push_back(c);
  });
  for (const auto& c : asked) {
    const uint32_t status = c->syncStatus.load();
    if (status == kStatusSync || status == kStatusSyncEncrypted) {
      if (!c->handler || !c->giveUpOwed.exchange(false, std::memory_order_acq_rel)) continue;
      GaveUpWarning(device_, c->giveUp());
    } else if (PacketQueue* q = c->queue.load(std::memory_order_acquire)) {
      q->Poke();  // its worker acts
    }
  }
}

// Stores a weak reference, so waiting in the list doesn't prolong the connection's life. The flag
// spares onPacket from taking the lock for each packet when nothing is waiting.
void TcpConnectionSniffer::forget(tcpConnection& c) {
  std::lock_guard<std::mutex> l(gTableMu);
  forgotten_.push_back(c.weak_from_this());
  forgetOwed_.store(true, std::memory_order_release);
}

void TcpConnectionSniffer::dropForgotten() {
  std::vector<std::shared_ptr<tcpConnection>> gone;
  {
    std::lock_guard<std::mutex> l(gTableMu);
    for (const auto& w : forgotten_) {
      std::shared_ptr<tcpConnection> c = stillTabled(w);
      if (!c) continue;
      gone.push_back(connections_.Take(c->key));
      idleConnByUsage_->Remove(c->usageListNode);
    }
    forgotten_.clear();
    // Cleared while the lock is held: a later forget adds its entry first and then sets the flag
    // again, so no entry is left behind unnoticed.
    forgetOwed_.store(false, std::memory_order_relaxed);
  }
  // Released outside the lock: this may be a connection's last reference.
}

void TcpConnectionSniffer::disposeConnection(const tcpConnectionKey& key) {
  std::shared_ptr<tcpConnection> c;
  {
    std::lock_guard<std::mutex> l(gTableMu);
    c = connections_.Take(key);
  }
  if (!c) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  c->close();
  sendEvent(ConnCloseLru);
}

void TcpConnectionSniffer::updateSeenAck(tcpConnection& c, const pcap::TcpPacket& p) {
  const bool hasPayload = !p.Payload.empty();
  if (!p.IsRequest) {
    if (c.synTs == 0) {
      c.seenAck = true;
      return;
    }
    if (!hasPayload) return;  // the server's SYN-ACK
    const int64_t ts = unixNanos(p.Timestamp);
    if (synResponseChan && c.synTs < ts && c.syncStatus.load() == kStatusSync &&
        p.AckSeq == c.nextSequenceNumber) {
      const Duration latency(ts - c.synTs);
      // Latencies under 10 s are sent, those from 10 s to 600 s are dropped silently, and longer
      // ones are logged once per process. A SYN at 1.000 s and a response at 1.040 s give 40 ms.
      if (latency < std::chrono::seconds(10)) {
        synResponseChan->Send(latency);
      } else if (latency > std::chrono::seconds(600)) {
        std::call_once(gInvalidLatencyOnce, [&] {
          log::Printf(
              "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v "
              "packet.IsIPv4=%v conn.lastOpWasARequest=%v  packet.AckSeq=%v  "
              "len(packet.Payload)=%v packet.Flags=%v",
              latency, ts, c.synTs, c.ackTs, Duration(ts - c.ackTs), p.IsIPv4,
              c.lastOpWasARequest, p.AckSeq, p.Payload.size(), p.Flags);
        });
      }
    }
    c.seenAck = true;
    return;
  }
  // A repeated bare SYN leaves seenAck unset, so a retransmission doesn't end the wait for the
  // handshake.
  if ((p.Flags & pcap::TCP_SYN) && !(p.Flags & pcap::TCP_ACK) && c.synTs != 0) {
    if (hasPayload) c.seenAck = true;
    return;
  }
  c.seenAck = true;
}

bool TcpConnectionSniffer::onPacket(pcap::TcpPacket& p) {
  if (forgetOwed_.load(std::memory_order_acquire)) dropForgotten();
  if (GiveUpRequests() != pressureSeen_) givePressured();
  const Endpoint dst = Endpoint::Dst(p);
  bool isReq = false;
  for (const Endpoint& b : bindingEnds_) {
    if (b == dst) {
      isReq = true;
      break;
    }
  }
  p.IsRequest = isReq;
  const Endpoint src = Endpoint::Src(p);
  const tcpConnectionKey key = isReq ? tcpConnectionKey{src, dst} : tcpConnectionKey{dst, src};
  const size_t plen = p.Payload.size();
  const uint16_t flags = p.Flags;

  count(isReq ? requestBytes_ : responseBytes_, plen + p.HeaderLen);
  std::shared_ptr<tcpConnection>* slot = connections_.Find(key);

  if (flags & (pcap::TCP_FIN | pcap::TCP_RST)) {
    if (slot == nullptr) return false;
    if (isReq && !(flags & pcap::TCP_RST) && !(*slot)->clientFin) {
      // A half close: the server still answers the commands before it, so
      // the connection lasts until the server's FIN or a RST.
      tcpConnection& hc = **slot;
      hc.clientFin = true;
      // Reassembly takes the FIN in order (it holds a sequence number).
      dispatch(hc, p);
      return false;
    }
    std::shared_ptr<tcpConnection> c;
    {
      std::lock_guard<std::mutex> l(gTableMu);
      c = connections_.Take(key);
    }
    idleConnByUsage_->Remove(c->usageListNode);
    // The last data of a direction may ride on its FIN.
    if ((flags & pcap::TCP_FIN) && plen > 0) dispatch(*c, p);
    c->close();
    sendEvent((flags & pcap::TCP_FIN) ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  if (slot != nullptr) {
    // The table keeps the connection alive: only this thread removes it.
    tcpConnection& c = **slot;
    if (plen == 0 && !(flags & pcap::TCP_SYN)) {
      // Pure ACK or keep-alive: bookkeeping only.
      if (!c.seenAck && isReq && c.ackTs == 0 && (flags & pcap::TCP_ACK)) {
        c.ackTs = unixNanos(p.Timestamp);
      }
      if (c.lastOpWasARequest) idleConnByUsage_->MoveToBack(c.usageListNode);
      return false;
    }
    idleConnByUsage_->MoveToBack(c.usageListNode);
    c.hintedTs = 0;
    if (!c.seenAck) updateSeenAck(c, p);
    dispatch(c, p);
    return false;
  }

  if (!((plen > 0 && isReq) || (flags & pcap::TCP_SYN))) return false;
  if (!handlerFactory_) return false;
  if (idleConnByUsage_->IsFull()) {
    const uint32_t front = idleConnByUsage_->Front();
    // The table keeps the connection alive while its node is listed.
    const auto* lru = reinterpret_cast<const tcpConnection*>(idleConnByUsage_->Remove(front));
    const tcpConnectionKey evicted = lru->key;
    disposeConnection(evicted);
  }
  auto c = std::make_shared<tcpConnection>();
  c->key = key;
  c->handler = handlerFactory_();
  c->sniffer = weak_from_this();
  c->device = device_;
  c->timeouts = timeouts_;
  {
    std::lock_guard<std::mutex> l(gTableMu);
    connections_.Insert(key, c);
  }
  c->usageListNode = idleConnByUsage_->PushBack(reinterpret_cast<uintptr_t>(c.get()));
  if (syncMode_ == CapSyncModeAsync) c->setAsyncMode(c, -1);
  if (isReq && (flags & pcap::TCP_SYN) && !(flags & pcap::TCP_ACK) && plen == 0) {
    sendEvent(ConnOpenSyn);
    c->synTs = unixNanos(p.Timestamp);
  } else {
    c->seenAck = true;
    sendEvent(ConnOpenNoSyn);
  }
  dispatch(*c, p);
  return false;
}

void TcpConnectionSniffer::dispatch(tcpConnection& c, pcap::TcpPacket& p) {
  const bool isReq = p.IsRequest;
  if (!p.Payload.empty()) {
    c.lastOpWasARequest = isReq;
    (isReq ? gRequestSeen : gResponseSeen).store(1, std::memory_order_relaxed);
    if (isReq && !c.requestSeen) {
      c.requestSeen = true;
      if (IsTLSClientHello(p.Payload)) {
        tlsSeen(c);
        return;
      }
    }
  }

  switch (c.syncStatus.load()) {
    case kStatusSync: {
      tcpConnection::PushResult r = c.pushPacket(p);
      c.meterStreams();
      if (r.encrypted()) {
        flagEncrypted(c);
      } else if (r.pending() && syncMode_ == CapSyncModeAuto) {
        c.setAsyncMode(c.shared_from_this(), isReq ? 1 : 0);
      }
      break;
    }
    case kStatusAsync:
      queuePacket(c, p);
      break;
    default:
      break;  // encrypted, closing or closed: dropped
  }
  if (c.pktTraceCount > 0) --c.pktTraceCount;
}

void TcpConnectionSniffer::closeAll() {
  dropForgotten();
  std::vector<std::shared_ptr<tcpConnection>> all;
  {
    std::lock_guard<std::mutex> l(gTableMu);
    all.reserve(connections_.Size());
    connections_.ForEach([&all](const tcpConnectionKey&, const std::shared_ptr<tcpConnection>& c) {
      all.push_back(c);
    });
  }
  for (auto& c : all) c->close();
}

void TcpConnectionSniffer::Run(uint32_t maxConn) {
  std::shared_ptr<pcap::TcpPacketGenerator> source;
  bool registered = false;
  try {
    {
      std::lock_guard<std::mutex> l(gTableMu);
      idleConnByUsage_ = std::make_unique<u64lru::List>(maxConn);
      source = handle_;
      if (gRegistry == nullptr) gRegistry = new std::map<std::string, TcpConnectionSniffer*>();
      (*gRegistry)[device_] = this;
      if (gCounting == nullptr) gCounting = new std::vector<TcpConnectionSniffer*>();
      gCounting->push_back(this);
      registered = true;
    }
    // A fault on the capture thread must not unwind through libpcap: the
    // callback catches it, ends the loop and it is rethrown here.
    std::exception_ptr fault;
    if (source) {
      source->LoopWithCallbackAllocless(0, [this, &fault](pcap::TcpPacket& p) {
        try {
          return onPacket(p);
        } catch (...) {
          fault = std::current_exception();
          return true;
        }
      });
    }
    if (fault) std::rethrow_exception(fault);
    {
      std::lock_guard<std::mutex> l(gTableMu);
      handlerFactory_ = nullptr;
    }
    closeAll();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (activeAsyncConns_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (int32_t n = activeAsyncConns_.load(); n > 0) {
      log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, n);
    } else {
      log::Debugf("[%s] TCP sniffer: exiting", device_);
    }
    std::lock_guard<std::mutex> l(gTableMu);
    connections_.Clear();
    forgotten_.clear();
    idleConnByUsage_.reset();
  } catch (const std::bad_alloc&) {
    supervise::OutOfMemory();  // not a fault the agent can go on from
  } catch (const Fault& f) {
    log::Warnf("TCP sniffer exiting with panic: [%s] %s\n%s", device_, f.what(), f.Stack());
  } catch (const std::exception& ex) {
    log::Warnf("TCP sniffer exiting with panic: [%s] %s", device_, ex.what());
  } catch (...) {
    log::Warnf("TCP sniffer exiting with panic: [%s] unknown fault", device_);
  }
  {
    std::lock_guard<std::mutex> l(gTableMu);
    if (registered && gRegistry) {
      auto it = gRegistry->find(device_);
      if (it != gRegistry->end() && it->second == this) gRegistry->erase(it);
    }
    if (registered && gCounting) {
      std::erase(*gCounting, this);
      gRequestBytes += requestBytes_.load(std::memory_order_relaxed);
      gResponseBytes += responseBytes_.load(std::memory_order_relaxed);
    }
    if (handle_) {
      if (auto st = handle_->GetStats()) {
        gDrops.dropped += st->Dropped;
        gDrops.ifDropped += st->IfDropped;
      }
      handle_->Close();
      handle_.reset();
    }
    if (exitedCh) {
      exitedCh->Close();
      exitedCh.reset();
    }
  }
  try {
    StopAllSniffers();
  } catch (...) {
  }
}

}  // namespace twa::sniffer
