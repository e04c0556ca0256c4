#include "redis/replytally.h"

#include "redis/conn.h"
#include "redis/errclass.h"

namespace twa::redis {

std::string_view ServerNames::Intern(std::string_view name) {
  std::lock_guard l(mu_);
  return *names_.emplace(name).first;
}

void ReplyTally::Expect(RedisQueryEvent* ev) {
  waiting_.push_back({ev, ev ? ev->verb : std::string_view()});
}

void ReplyTally::BeginPacket(std::span<const uint8_t> payload) {
  // An error reply at the start of a packet answers the oldest command that
  // waits, if its event is still here to take it.
  if (head_ >= waiting_.size()) return;
  if (uint8_t c = ReplyErrorClass(payload); c != 0 && waiting_[head_].ev)
    waiting_[head_].ev->exposed.errorClass = c;
}

void ReplyTally::Sent(RedisQueryEvent& ev) {
  for (size_t i = head_; i < waiting_.size(); ++i) {
    if (waiting_[i].ev == &ev) {
      waiting_[i].ev = nullptr;
      break;
    }
  }
  if (ncarried_ > 0) {
    ev.exposed.lateVerb = carried_[0].verb;
    ev.exposed.lateBytes = carried_[0].bytes;
    for (size_t i = 1; i < ncarried_; ++i) carried_[i - 1] = carried_[i];
    --ncarried_;
  }
}

void ReplyTally::OnReply(uint64_t bytes) {
  if (head_ < waiting_.size()) {
    const Entry e = waiting_[head_++];
    if (head_ == waiting_.size()) {
      waiting_.clear();
      head_ = 0;
    }
    if (e.ev) {
      e.ev->exposed.replyBytes = bytes;
    } else if (!e.verb.empty()) {
      carry(e.verb, bytes);
    }
  }
  if (next_) next_->OnReply(bytes);
}

void ReplyTally::carry(std::string_view verb, uint64_t bytes) {
  for (size_t i = 0; i < ncarried_; ++i) {
    if (carried_[i].verb == verb) {
      carried_[i].bytes += bytes;
      return;
    }
  }
  if (ncarried_ < carried_.size()) {
    carried_[ncarried_++] = {verb, bytes};
  } else {
    // Four verbs waiting for an event to ride on: the last one takes the rest.
    carried_.back().bytes += bytes;
  }
}

void ReplyTally::Lose() {
  waiting_.clear();
  head_ = 0;
}

void ReplyTally::OnLoss() {
  Lose();
  if (next_) next_->OnLoss();
}

void ReplyTally::Reset() {
  Lose();
  ncarried_ = 0;
}

}  // namespace twa::redis
