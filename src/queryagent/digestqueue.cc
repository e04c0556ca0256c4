/*
 * Moves new digests from the sampler through a bounded channel into the sender's own buffer, from
 * which one batch goes out per tick. An identifier enters dict when its record is queued, not when
 * it is sent, so later sightings are Known while the record waits. A failed batch stays buffered
 * for the next tick, unless the backlog is so large that its records are dropped and taken out of
 * dict as well.
 */
#include "queryagent/digestqueue.h"

#include <algorithm>

#include "base/fault.h"
#include "base/format.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace twa::queryagent {

namespace {

// How many identifiers the "-> QueryAPI" line names.
constexpr size_t kListedIDs = 6;

}  // namespace

std::expected<std::shared_ptr<DigestQueue>, Error> NewDigestQueue(
    int64_t queueSize, int64_t slots, int64_t obfuscation, std::shared_ptr<DigestAPI> apiClient,
    TickChan& ticks, std::function<void()> quitFunc) {
  if (!apiClient) return std::unexpected(Error("digest queue without an API client"));
  std::shared_ptr<DigestQueue> q;
  try {
    q.reset(new DigestQueue(queueSize < 0 ? 0 : static_cast<size_t>(queueSize),
                            static_cast<uint32_t>(slots), obfuscation, std::move(apiClient),
                            std::move(quitFunc)));
  } catch (const Fault& f) {
    return std::unexpected(Error(f.what()));
  }
  // closeMu_ orders this assignment with Close, which reads sender_. The thread holds a raw
  // pointer, so it does not keep the queue alive; the join in Close lets it end before the members
  // are destroyed.
  std::lock_guard<std::mutex> l(q->closeMu_);
  q->sender_ = std::thread([raw = q.get(), &ticks] { raw->sender(ticks); });
  return q;
}

std::expected<std::shared_ptr<DigestQueue>, Error> NewLocalDigestQueue(int64_t slots) {
  try {
    return std::shared_ptr<DigestQueue>(
        new DigestQueue(0, static_cast<uint32_t>(slots), 0, nullptr, nullptr));
  } catch (const Fault& f) {
    return std::unexpected(Error(f.what()));
  }
}

DigestQueue::DigestQueue(size_t size, uint32_t slots, int64_t obf,
                         std::shared_ptr<DigestAPI> client, std::function<void()> quit)
    : apiClient(std::move(client)),
      obfuscation(obf),
      queueSize(size),
      digestChan(size),
      dict(slots),
      quitFunc(std::move(quit)) {}

DigestQueue::~DigestQueue() { Close(); }

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                                          std::string_view digest, Tags tags) {
  if (id == 0 || digest.empty()) return QueueStatusKnown;
  // Held from Refresh to Push: if it were released after TrySend, the sender could take and forget
  // the record before Push, and dict would keep an identifier whose record is gone.
  std::lock_guard<std::mutex> l(dictMux);
  if (dict.Refresh(id)) return QueueStatusKnown;
  if (!apiClient) {
    dict.Push(id);
    return QueueStatusQueued;
  }
  api::Query q{id, created, std::string(type), std::string(digest), std::move(tags)};
  if (!digestChan.TrySend(std::move(q))) return QueueStatusDiscarded;
  // May evict the least recently used identifier: it is announced again when seen.
  dict.Push(id);
  return QueueStatusQueued;
}

void DigestQueue::Close() {
  digestChan.Close();
  closed_.Close();
  std::lock_guard<std::mutex> l(closeMu_);
  // A queue without a sender, or one already joined, is not joinable. A call on the sender's own
  // thread, for example out of quitFunc, must not join itself.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

bool DigestQueue::flush(const std::vector<api::Query>& batch, Error* err, bool last) {
  if (batch.empty()) return true;
  if (log::Level() > 5) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < batch.size() && i < kListedIDs; ++i)
      ids.push_back(Format("%016x", batch[i].Id));
    if (batch.size() > kListedIDs) ids.push_back(Format("...(%d more)", batch.size() - kListedIDs));
    log::Debugf("-> QueryAPI: %v", ids);
  }
  // A batch in flight when the queue closes is abandoned, and the last one
  // has a deadline of its own.
  api::RequestLimits limits;
  if (last) {
    // closed_ may already be closed when the last batch goes out, so as its cancel signal it would
    // abandon that batch at once.
    limits.timeout = kLastDigestBatchTimeout;
  } else {
    limits.cancel = &closed_;
  }
  api::RequestResult r = apiClient->BulkCreate(batch, limits);
  if (r.err) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), r.err);
    *err = r.err;
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return true;
}

void DigestQueue::forget(const std::deque<api::Query>& buffer) {
  std::lock_guard<std::mutex> l(dictMux);
  for (const auto& q : buffer) dict.Evict(q.Id);
}

void DigestQueue::sender(TickChan& ticks) {
  try {
    auto state = checkin::StartWithTimeout("SendDigestsToAPI", Duration::zero());
    checkin::ExitGuard exit(*state);
    std::deque<api::Query> buffer;
    size_t b = kInitialDigestBatch;
    int s = 0;

    auto take = [&](api::Query&& q) {
      if (obfuscation > 1) q.Digest.clear();
      buffer.push_back(std::move(q));
    };
    // The last batch: everything buffered and queued, at once.
    auto finish = [&] {
      std::optional<api::Query> q;
      while (digestChan.TryRecv(&q) == Chan<api::Query>::TryResult::kItem) {
        take(std::move(*q));
        q.reset();
      }
      Error err;
      flush(std::vector<api::Query>(std::make_move_iterator(buffer.begin()),
                                    std::make_move_iterator(buffer.end())),
            &err, true);
      buffer.clear();
      if (quitFunc) quitFunc();
    };

    for (;;) {
      std::optional<std::chrono::system_clock::time_point> tick;
      Select sel;
      // Index 0 is a tick and 1 is closed_; a tick queue that closes leaves tick empty.
      sel.Recv(ticks, &tick).Recv(closed_);
      // Without ticks nothing would send the buffer: it goes now, like at Close.
      if (sel.Wait() != 0 || !tick) {
        finish();
        return;
      }
      bool closed = false;
      // The buffer takes at most queueSize records; more wait in digestChan, and once that is full
      // QueueQueryDigest discards.
      while (buffer.size() < queueSize) {
        std::optional<api::Query> q;
        auto r = digestChan.TryRecv(&q);
        if (r == Chan<api::Query>::TryResult::kClosed) closed = true;
        if (r != Chan<api::Query>::TryResult::kItem) break;
        take(std::move(*q));
      }
      if (closed) {
        finish();
        return;
      }
      if (buffer.empty()) continue;

      const size_t n = std::min(b, buffer.size());
      Error err;
      // A copy is sent, so a failed batch is still at the front of the buffer.
      if (flush(std::vector<api::Query>(buffer.begin(), buffer.begin() + n), &err, false)) {
        state->Ok();
        buffer.erase(buffer.begin(), buffer.begin() + n);
        // From b = 64, the third full batch in a row doubles b to 128 if more than 64 records
        // still wait after it. A batch smaller than b restarts the count.
        if (n < b) {
          s = 0;
        } else if (++s > 2 && buffer.size() > b) {
          b *= 2;
          s = 0;
        }
      } else {
        state->Error(err.Message());
        // With a queueSize of 1000, 501 buffered records are forgotten and 500 are kept for a
        // retry.
        if (buffer.size() > queueSize / 2) {
          // Too much is waiting: forget it, those queries are announced when next seen.
          forget(buffer);
          buffer.clear();
        }
        // 64 becomes 32, but 1 stays 1: with 0 each batch would be empty, flush would report
        // success and the backlog would never shrink.
        b = std::max<size_t>(b / 2, 1);
        s = 0;
      }
    }
  } catch (const std::exception& e) {
    log::Warnf("SendDigestsToAPI: %s", e.what());
  }
}

}  // namespace twa::queryagent
