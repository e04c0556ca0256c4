// The connection's end and its asynchronous worker: the worker owns the
// connection's streams and decoder once started, takes the copies of packets
// from pktChan, and delivers held-back data after silences that double from
// AsyncTimeouts::first (giving up holes beyond AsyncTimeouts::force).
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "base/batch.h"
#include "base/fault.h"
#include "log/log.h"
#include "supervise/supervise.h"
#include "sniffer/internal/connection.h"
#include "sniffer/internal/packet_queue.h"
#include "sniffer/sniffer.h"

namespace twa::sniffer {

namespace {
// Packets a worker handles before it hands over the events they made even
// though more packets wait.
constexpr int kFlushPackets = 8;
}  // namespace

void tcpConnection::dropAll() {
  request.packets.clear();
  request.packets.shrink_to_fit();
  response.packets.clear();
  response.packets.shrink_to_fit();
  meterStreams();
  handler.reset();
}

void tcpConnection::close() {
  uint32_t s = syncStatus.load();
  for (;;) {
    if (s == kStatusAsync || s == kStatusAsyncEncrypted) {
      if (!syncStatus.compare_exchange_weak(s, kStatusClosing)) continue;
      pktChan->PushEnd();  // fails at once if the worker already ended
      return;
    }
    if (s == kStatusSync || s == kStatusSyncEncrypted) {
      try {
        if (s == kStatusSync) pushFIN(false);
        if (handler) handler->OnClear();
        processingResponse = false;
      } catch (const std::exception& ex) {
        log::Debugf("[%s] fault while closing a connection: %s", device, ex.what());
      } catch (...) {
      }
      dropAll();
      syncStatus.store(kStatusClosed);
      return;
    }
    return;  // closing or closed
  }
}

bool tcpConnection::setAsyncMode(const std::shared_ptr<tcpConnection>& self, int pendingDir) {
  if (workerFailed) return false;
  auto sn = sniffer.lock();
  if (!TakeWorkerSlot()) {
    // At the bound: the capture thread keeps the connection (and tries
    // again when it next holds data back).
    if (!workerRefused) {
      workerRefused = true;
      if (sn) sn->workerRefused();
    }
    return false;
  }
  if (!pktChan) {
    pktChan = std::make_shared<PacketQueue>();
    pktChan->SetMeter(&account.queue);
    queue.store(pktChan.get(), std::memory_order_release);
  }
  syncStatus.exchange(kStatusAsync);
  if (sn) sn->activeAsyncConns_.fetch_add(1);
  try {
    std::thread([self, pendingDir] { self->worker(pendingDir); }).detach();
    return true;
  } catch (const std::exception& ex) {
    // No thread (a task or process limit): the capture thread keeps the
    // connection, as nothing else touched it yet.
    workerFailed = true;
    syncStatus.store(kStatusSync);
    ReturnWorkerSlot();
    if (sn) {
      sn->activeAsyncConns_.fetch_sub(1);
      sn->workerStartFailed(ex.what());
    }
    return false;
  }
}


void tcpConnection::worker(int pendingDir) {
  // w: silence to wait for before delivering held-back data (0: no timer);
  // same: the last packet joined data already held back.
  Duration w{0};
  bool same = false;
  if (pendingDir >= 0) w = timeouts.first;  // switched with data already held back
  bool encryptedHere = false;
  // Events this worker makes go out in batches, before it waits for packets
  // or after a few packets: every connection has a worker, and together
  // they must not hold back many times what the events queue holds.
  BatchScope batching;
  int unflushed = 0;
  try {
    for (;;) {
      if (pktChan->Empty() || ++unflushed == kFlushPackets) {
        FlushBatches();
        unflushed = 0;
      }
      if (giveUpOwed.load(std::memory_order_relaxed) &&
          giveUpOwed.exchange(false, std::memory_order_acq_rel)) {
        GaveUpWarning(device, giveUp());
      }
      pcap::TcpPacket* item = nullptr;
      const PacketQueue::Got got = pktChan->Next(&item, w);
          if (got == PacketQueue::Got::kPoked) continue;
      if (got == PacketQueue::Got::kTimeout) {
        if (!same && w <= timeouts.force) {
          w *= 2;
          continue;
        }
        int r = deliverHeld(w > timeouts.force ? Force::kHoles : Force::kWait);
        meterStreams();
        if (r == 1) {
          w = timeouts.first;
        } else if (r == 2) {
          w = Duration::zero();
        } else {
          // Without a hole only more data can help; no timer needed.
          w = holdsHole() ? w * 2 : Duration::zero();
        }
        same = false;
        continue;
      }
      if (got != PacketQueue::Got::kPacket) break;  // end marker or closed queue
      if (encryptedHere || syncStatus.load() == kStatusAsyncEncrypted) continue;
      pcap::TcpPacket& p = *item;
      const bool hadTimer = w > Duration::zero();
      PushResult pr = pushPacket(p);
      meterStreams();
      if (pr.encrypted()) {
        encryptedHere = true;
        if (auto sn = sniffer.lock()) sn->flagEncrypted(*this);
        w = Duration::zero();
      } else if (pr.pending()) {
        if (!hadTimer || !pr.appended()) {
          w = timeouts.first;
          same = false;
        } else {
          same = true;
        }
      } else {
        w = Duration::zero();
        same = false;
      }
    }
  } catch (const std::bad_alloc&) {
    supervise::OutOfMemory();  // not a fault the agent can go on from
  } catch (const Fault& f) {
    log::Warnf("Recovered from panic: [%s] %s\n%s", device, f.what(), f.Stack());
    if (auto sn = sniffer.lock()) sn->forget(*this);
  } catch (const std::exception& ex) {
    log::Warnf("Recovered from panic: [%s] %s", device, ex.what());
    if (auto sn = sniffer.lock()) sn->forget(*this);
  } catch (...) {
    log::Warnf("Recovered from panic: [%s] unknown fault", device);
    if (auto sn = sniffer.lock()) sn->forget(*this);
  }
  try {
    if (!encryptedHere) pushFIN(true);
    handler->OnClear();
    processingResponse = false;
  } catch (const std::exception& ex) {
    log::Warnf("Recovered from panic: [%s] %s", device, ex.what());
  } catch (...) {
  }
  // Counted as ended only once its last events are on their way.
  FlushBatches();
  pktChan->Close();
  dropAll();
  auto sn = sniffer.lock();
  syncStatus.store(kStatusClosed);
  if (sn) sn->activeAsyncConns_.fetch_sub(1);
  ReturnWorkerSlot();
}

}  // namespace twa::sniffer
