#include "report/decode.h"

#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "redis/conn.h"
#include "redis/errclass.h"
#include "report/keys.h"

namespace twa::report {
namespace {

// Bytes of a command's text kept to name it beside its reply.
constexpr size_t kCommandTextBytes = 200;
// Characters of an unknown command's name kept.
constexpr size_t kNameBytes = 32;
// Commands waiting for a reply, per connection. A server that answers
// nothing (or a capture of one direction) must not grow the list without
// end: past this, replies on the connection are no longer measured.
constexpr size_t kMaxAwaiting = size_t{1} << 18;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Is(std::string_view a, std::string_view lowerB) { return Lower(a) == lowerB; }

// One connection: the agent's decoder, and what its observer reports turned
// into records.
class ReportConnection final : public sniffer::TcpConnectionHandler,
                               public redis::ConnectionObserver {
 public:
  explicit ReportConnection(Collector* collector)
      : collector_(collector),
        keepKeys_(collector->KeepsKeys()),
        events_(std::numeric_limits<size_t>::max()),
        inner_(&events_, true) {
    collector_->AddConnection();
    inner_.SetObserver(this);
    // The queue ends with this connection, perhaps before the capture
    // thread's next idle point.
    inner_.SendDirect();
    inner_.OnClear();
    drain();
  }

  void OnClear() override {
    inner_.OnClear();
    drain();
    // Commands still waiting for a reply will not get one on this connection.
    loseReplies();
    unsplittable_ = false;
  }
  void OnConninfo(const sniffer::MetricAgentData& info) override { inner_.OnConninfo(info); }
  void OnGiveUp() override {
    inner_.OnGiveUp();
    Charge(inner_.TakeCharge());
    for (const auto& [ev, p] : pending_) charge(-p.Cost());
    pending_.clear();  // their events are gone (and their addresses reused)
    markUnsplittable();
    std::deque<Awaiting>().swap(awaiting_);
  }
  sniffer::DecoderResponse OnRequest(pcap::PacketTime t, sniffer::TcpReader* r) override {
    last_ = t;
    auto res = inner_.OnRequest(t, r);
    drain();
    return res;
  }
  void OnReset() override {
    inner_.OnReset();
    drain();
  }
  sniffer::DecoderResponse OnResponse(pcap::PacketTime t, sniffer::TcpReader* r) override {
    last_ = t;
    auto res = inner_.OnResponse(t, r);
    drain();
    return res;
  }

  void OnCommand(std::string_view command, std::span<const std::string_view> args,
                 const redis::RedisQueryEvent* ev, bool answered) override {
    // An inline command comes as one line: its words are the command.
    std::vector<std::string_view> words;
    if (args.empty()) {
      for (size_t i = 0; i < command.size();) {
        size_t b = command.find_first_not_of(" \t", i);
        if (b == std::string_view::npos) break;
        size_t e = std::min(command.find_first_of(" \t", b), command.size());
        words.push_back(command.substr(b, e - b));
        i = e;
      }
      if (words.empty()) return;
      command = words[0];
      args = std::span<const std::string_view>(words).subspan(1);
    }
    const std::string name = Lower(command.substr(0, kNameBytes));
    if (ev == nullptr) {
      collector_->AddUnknown(name);
    } else {
      auto [it, fresh] = pending_.try_emplace(ev);
      Pending& p = it->second;
      if (!fresh) charge(-p.Cost());
      p.keys.clear();
      p.blocking = redis::IsBlocking(ev->verb, args);
      if (keepKeys_) {
        std::vector<size_t> at;
        KeyPositions(ev->verb, args, &at);
        for (size_t k : at) p.keys.emplace_back(args[k]);
      }
      charge(p.Cost());
    }
    if (answered) expectReplies(name, args, ev);
  }

  void OnSent(const redis::RedisQueryEvent& ev, pcap::PacketTime end) override {
    std::vector<std::string_view> keys;
    auto it = pending_.find(&ev);
    CommandRecord c;
    if (it != pending_.end()) {
      keys.assign(it->second.keys.begin(), it->second.keys.end());
      c.blocking = it->second.blocking;
    }
    c.text = std::string_view(ev.text).substr(0, kCommandTextBytes);
    c.textCut = ev.text.size() > kCommandTextBytes;
    c.at = ev.timestamp;
    c.id = ev.query;
    c.verb = ev.verb;
    c.digest = ev.digest;
    c.client = ev.Origin();
    // The capture's own times, not clipped, as the families keep them; a
    // blocking command's wait of 1 s or more is the client's choice, no
    // response time (the families' unknown time).
    if (end != pcap::PacketTime{} && end >= ev.timestamp &&
        !(ev.blocking && end - ev.timestamp >= std::chrono::seconds(1))) {
      c.time = end - ev.timestamp;
    }
    c.keys = keys;
    collector_->Add(c);
    if (it != pending_.end()) {
      charge(-it->second.Cost());
      pending_.erase(it);
    }
  }

  void OnUnanswered(const redis::RedisQueryEvent& ev) override {
    // Not a call: the connection ended before the server answered.
    pending_.erase(&ev);
  }

  void OnErrorReply(std::string_view start) override {
    error_ = redis::ErrorClassName(redis::ErrorClassOf(start));
  }

  void OnReply(uint64_t bytes) override {
    const std::string_view error = std::exchange(error_, {});
    if (unsplittable_) return;
    if (awaiting_.empty()) {
      // A reply to nothing we saw: the pairing is off.
      markUnsplittable();
      return;
    }
    Awaiting a = std::move(awaiting_.front());
    awaiting_.pop_front();
    charge(-a.Cost());
    if (!a.counted) {
      if (!error.empty()) collector_->AddError(error);
      return;
    }
    ReplyRecord r;
    r.id = a.id;
    r.verb = a.verb;
    r.digest = a.digest;
    r.client = a.client;
    r.command = a.text;
    r.commandCut = a.textCut;
    r.bytes = bytes;
    r.error = error;
    r.at = a.at;
    collector_->AddReply(r);
  }

  void OnLoss() override {
    collector_->AddLoss(last_);
    markUnsplittable();
  }

 private:
  struct Pending {
    std::vector<std::string> keys;
    // With the map's node.
    int64_t Cost() const {
      size_t n = 64 + keys.capacity() * sizeof(std::string);
      for (const auto& k : keys) n += k.capacity();
      return static_cast<int64_t>(n);
    }
    bool blocking = false;
  };
  // A command whose reply is still to come; placeholders (counted false)
  // stand for replies that answer no command of the report.
  struct Awaiting {
    bool counted = false;
    uint64_t id = 0;
    std::string_view verb;  // the command table's
    std::string digest;
    std::string client;
    std::string text;
    bool textCut = false;
    int64_t Cost() const {
      return static_cast<int64_t>(sizeof(Awaiting) + digest.capacity() + client.capacity() +
                                  text.capacity());
    }
    pcap::PacketTime at{};
  };

  // The decoder's pending commands and the replies awaited here count
  // against the memory budget.
  void charge(int64_t bytes) { Charge(bytes); }

  // The replies a command gets: one, except the subscriptions, which are
  // confirmed once per channel, and commands after which the server's data
  // no longer pairs with commands (MONITOR, replication).
  void expectReplies(const std::string& name, std::span<const std::string_view> args,
                     const redis::RedisQueryEvent* ev) {
    size_t n = 1;
    if (name == "subscribe" || name == "psubscribe" || name == "ssubscribe") {
      n = std::max<size_t>(args.size(), 1);
    } else if (name == "unsubscribe" || name == "punsubscribe" || name == "sunsubscribe") {
      // Without channels: one confirmation per channel still subscribed.
      if (args.empty()) markUnsplittable();
      n = args.size();
    } else if (name == "monitor" || name == "sync" || name == "psync" ||
               (name == "replconf" && !args.empty() && Is(args[0], "ack"))) {
      markUnsplittable();
      n = 0;
    }
    if (unsplittable_) {
      if (ev) collector_->AddUnmeasuredReply();
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      Awaiting a;
      if (i == 0 && ev) {
        a.counted = true;
        a.id = ev->query;
        a.verb = ev->verb;
        a.digest = ev->digest;
        a.client = ev->origin;
        a.text = ev->text.substr(0, kCommandTextBytes);
        a.textCut = ev->text.size() > kCommandTextBytes;
        a.at = ev->timestamp;
      }
      charge(a.Cost());
      awaiting_.push_back(std::move(a));
      if (awaiting_.size() > kMaxAwaiting) {
        markUnsplittable();
        return;
      }
    }
  }

  void markUnsplittable() {
    loseReplies();
    unsplittable_ = true;
  }

  void loseReplies() {
    for (const auto& a : awaiting_) {
      if (a.counted) collector_->AddUnmeasuredReply();
      charge(-a.Cost());
    }
    awaiting_.clear();
  }

  void drain() {
    Charge(inner_.TakeCharge());
    std::vector<redis::QueryEventPtr> gone;
    while (events_.TryRecvBatch(&gone, 1024) == redis::QueryEventChan::TryResult::kItem)
      gone.clear();
  }

  Collector* collector_;
  const bool keepKeys_;
  redis::QueryEventChan events_;  // the decoder's events; OnSent has told us of each
  redis::RedisConnectionState inner_;
  std::unordered_map<const redis::RedisQueryEvent*, Pending> pending_;
  std::deque<Awaiting> awaiting_;
  bool unsplittable_ = false;  // replies no longer pair with commands
  std::string_view error_;      // the class of the error reply being told, if it is one
  pcap::PacketTime last_{};     // the time of the packet being decoded
};

}  // namespace

sniffer::TcpConnectionHandlerFactory ReportHandlerFactory(Collector* collector) {
  return [collector]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    return std::make_unique<ReportConnection>(collector);
  };
}

}  // namespace twa::report
