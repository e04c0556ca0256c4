// ReplyTally: which command each reply of a connection answers, for the
// size of its reply and its error class.
//
// Replies come in the order of the commands they answer. The tally keeps
// the answered commands in that order (with their pending events, or none
// for a command the digest table does not know) and matches each reply the
// scanner sees end to the oldest. A reply that ends while its event is still
// pending sets the event's size; one that ends after its event left (a
// reply longer than the packets that completed its command) is carried, with
// its verb, on a later event of the connection. Lost bytes make the order
// unknown: what waits is forgotten. One connection's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "redis/reply.h"

namespace twa::redis {

class RedisQueryEvent;

// Server endpoint texts that events point to, so that an event carries its
// server without a copy. Shared by the connections of one factory and kept
// as long as it is; any thread.
class ServerNames {
 public:
  // The kept text equal to name.
  std::string_view Intern(std::string_view name);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> names_;  // guarded by mu_; elements stay put
};

class ReplyTally final : public ReplySink {
 public:
  // Where the scanner's calls go on to (the connection's observer; may be null).
  void SetNext(ReplySink* next) { next_ = next; }
  // A message the server answers; ev its first pending event (null: none).
  void Expect(RedisQueryEvent* ev);
  // A server packet begins (before the scanner reads it).
  void BeginPacket(std::span<const uint8_t> payload);
  // ev leaves for the queue: it takes what is carried, and its own reply, if
  // still to end, is carried later.
  void Sent(RedisQueryEvent& ev);
  // Commands were lost: the order is unknown until new ones come.
  void Lose();
  // A new connection.
  void Reset();

  void OnReply(uint64_t bytes) override;
  void OnLoss() override;

 private:
  struct Entry {
    RedisQueryEvent* ev;  // null once sent, or for a command without an event
    std::string_view verb;
  };
  struct Carry {
    std::string_view verb;
    uint64_t bytes;
  };
  void carry(std::string_view verb, uint64_t bytes);

  ReplySink* next_ = nullptr;
  std::vector<Entry> waiting_;
  size_t head_ = 0;
  std::array<Carry, 4> carried_{};
  size_t ncarried_ = 0;
};

}  // namespace twa::redis
