// The digest queue: remembers which query identifiers were already announced
// to the API and sends new digests there in adaptive batches, once a tick.
//
// Threads. QueueQueryDigest runs on the sampler's thread; the sender runs on
// a thread of its own that the queue starts and owns. They share digestChan (a
// queue) and dict (under dictMux). The sender is the only caller of the API
// and the only owner of its buffer. Close (or the end of the ticks) makes the
// sender send everything still waiting in one batch and end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/chan.h"
#include "base/error.h"
#include "u64lru/lru.h"

namespace twa::queryagent {

using TickChan = Chan<std::chrono::system_clock::time_point>;

// Result of offering a digest.
enum QueueStatus : uint8_t {
  QueueStatusQueued = 1,     // new, queued for sending
  QueueStatusKnown = 2,      // already announced, or nothing to announce
  QueueStatusDiscarded = 3,  // new, but the queue was full: offered again when next seen
};

// Where digests are announced: the API's queries service (PUT /queries).
class DigestAPI {
 public:
  virtual ~DigestAPI() = default;
  // limits: the last batch's deadline, or the queue's close for the others.
  virtual api::RequestResult BulkCreate(const std::vector<api::Query>& queries,
                                        const api::RequestLimits& limits) = 0;
};

// The API client's queries service as a DigestAPI. The service (and its
// client) must outlive the queue.
class QueriesServiceAPI : public DigestAPI {
 public:
  explicit QueriesServiceAPI(api::QueriesService& s) : s_(s) {}
  api::RequestResult BulkCreate(const std::vector<api::Query>& queries,
                                const api::RequestLimits& limits) override {
    return s_.BulkCreate(queries, limits);
  }

 private:
  api::QueriesService& s_;
};

// The sender's first batch size.
inline constexpr size_t kInitialDigestBatch = 64;
// How long the last batch at Close may take: a slow API must not hold the
// agent's end past its forced-exit watcher (4 s after the hub stops).
inline constexpr Duration kLastDigestBatchTimeout = std::chrono::seconds(2);

class DigestQueue {
 public:
  using Tags = std::optional<std::map<std::string, std::vector<std::string>>>;

  // Closes the queue and waits for the sender (see Close).
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Queues {id, created, type, digest, tags} unless id was already queued or
  // sent. id 0 or an empty digest is Known. Never waits.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                               std::string_view digest, Tags tags);

  // Closes digestChan: the sender sends what is buffered and queued in one
  // batch and ends. Returns once it has ended; idempotent.
  void Close();

 private:
  friend std::expected<std::shared_ptr<DigestQueue>, Error> NewDigestQueue(
      int64_t, int64_t, int64_t, std::shared_ptr<DigestAPI>, TickChan&, std::function<void()>);
  friend std::expected<std::shared_ptr<DigestQueue>, Error> NewLocalDigestQueue(int64_t);
  DigestQueue(size_t queueSize, uint32_t slots, int64_t obfuscation,
              std::shared_ptr<DigestAPI> apiClient, std::function<void()> quitFunc);
  void sender(TickChan& ticks);
  // Announces batch; false (and *err) when the API refused it.
  bool flush(const std::vector<api::Query>& batch, Error* err, bool last);
  // Removes the identifiers of buffered records from dict.
  void forget(const std::deque<api::Query>& buffer);

  std::shared_ptr<DigestAPI> apiClient;  // none: the queue only remembers
  const int64_t obfuscation;  // above 1 the digest texts are not sent
  const size_t queueSize;
  Chan<api::Query> digestChan;
  std::mutex dictMux;
  u64lru::Lru dict;  // guarded by dictMux
  std::function<void()> quitFunc;

  Signal closed_;  // closed with digestChan, wakes the sender at once
  std::mutex closeMu_;
  std::thread sender_;  // guarded by closeMu_ for the join
};

// A queue that only remembers: each identifier not seen (or evicted since)
// is Queued once, for the sampler's counts and the query log, and nothing is
// announced anywhere; no sender runs. For a run without the API. A slots
// value that is 0 in its low 32 bits fails with "invalid list capacity".
std::expected<std::shared_ptr<DigestQueue>, Error> NewLocalDigestQueue(int64_t slots);

// Creates the queue (capacity queueSize, an LRU of the low 32 bits of slots
// identifiers) and starts its sender on ticks (the hub subscription
// "DigestQueue"), which must stay valid until Close returns. A slots value
// that is 0 in its low 32 bits fails with "invalid list capacity".
std::expected<std::shared_ptr<DigestQueue>, Error> NewDigestQueue(
    int64_t queueSize, int64_t slots, int64_t obfuscation, std::shared_ptr<DigestAPI> apiClient,
    TickChan& ticks, std::function<void()> quitFunc = {});

}  // namespace twa::queryagent
