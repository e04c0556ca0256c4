// ReplyScanner: where the server's messages begin in a connection's response
// stream, and which of them are pushes rather than replies.
//
// A push is data the server sends on its own: RESP3 push frames ('>'),
// except the confirmations of SUBSCRIBE and its relatives, which answer a
// command; and on a RESP2 connection in subscribe mode, the pub/sub
// messages (arrays whose first element is message, pmessage or smessage).
// Subscribe mode is followed from the counts in the server's own
// confirmations and ends with a count of zero or with "+RESET".
//
// The scanner only walks message headers: bulk bodies are skipped by length,
// never copied. When bytes are missing (a hole in the capture) or the stream
// does not parse, message boundaries are unknown; every byte then counts as
// reply data, until a packet starts with a valid type byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twa::redis {

// Told where replies end (optional; the human report uses it).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // A reply (not a push) ended: its size in bytes, type byte to last LF.
  virtual void OnReply(uint64_t bytes) = 0;
  // The reply about to be told to OnReply is an error; start holds the
  // first bytes of its text (the error's class is its first word).
  virtual void OnErrorReply(std::string_view /*start*/) {}
  // Bytes were lost or did not parse: replies cannot be told apart for now.
  virtual void OnLoss() = 0;
};

class ReplyScanner {
 public:
  struct Verdict {
    bool reply = false;            // the packet holds reply bytes (or bytes of unknown meaning)
    bool earlierDecided = false;   // a message begun in an earlier packet was decided here...
    bool earlierWasReply = false;  // ...and it is a reply
    bool undecided = false;        // the packet ends in a message it began, not yet decided
  };

  ReplyScanner() { Reset(); }

  // The next server packet: its sequence number and payload. The verdict
  // is written to *v, not returned: its fields are set one by one, and a
  // struct returned that way is read back as one word before those stores
  // have landed.
  void Feed(uint32_t seq, std::span<const uint8_t> data, Verdict* v);
  // Bytes were lost: boundaries are unknown until a packet starts a message.
  void Lose();
  // A new connection.
  void Reset();
  // sink (may be null) must outlive the scanner's use.
  void SetSink(ReplySink* sink) { sink_ = sink; }

  // RESP2 subscribe mode, as the server's confirmations tell it.
  bool Subscribed() const { return channels_ + shardChannels_ > 0; }
  bool InSync() const { return known_; }

 private:
  enum class Cls : uint8_t { kReply, kPush, kUndecided };
  enum class St : uint8_t { kType, kLine, kBody };

  void startTop(uint8_t type, Verdict* v);
  // A header line (after the type byte) is complete.
  bool onLine(Verdict* v);
  // An element (scalar or whole aggregate) at the current depth is complete.
  void elementDone(bool isInt, int64_t value, Verdict* v);
  void decide(Cls c, Verdict* v);
  void finishTop();
  void lose(Verdict* v);
  bool capturing() const;

  bool known_ = false;
  bool haveSeq_ = false;
  uint32_t next_ = 0;

  St st_ = St::kType;
  uint8_t type_ = 0;
  std::string line_;      // header line, first bytes only
  size_t lineLen_ = 0;    // its full length
  bool lineCR_ = false;   // the last byte seen was CR
  int64_t bodyLeft_ = 0;  // bulk bytes still to skip, CR LF included
  int64_t bodyLen_ = 0;   // the bulk's length
  std::string text_;      // first bytes of the current scalar, when captured

  // Remaining elements per open aggregate; attribute frames do not count
  // as elements of their parent.
  std::vector<int64_t> left_;
  std::vector<bool> attr_;

  Cls cls_ = Cls::kReply;
  uint8_t topType_ = 0;
  bool topHere_ = false;  // the current message began in the current packet
  bool inTop_ = false;    // inside a message
  int64_t child_ = -1;    // index of the last completed element of the message
  std::string kind_;      // its first element, lower-cased
  int64_t third_ = -1;    // its third element, when an integer

  ReplySink* sink_ = nullptr;
  uint64_t topBytes_ = 0;  // bytes of the current message in earlier packets
  size_t topFrom_ = 0;     // where it (or this packet's new bytes) began in this packet
  size_t pos_ = 0;         // the position in this packet when an element ends

  int64_t channels_ = 0;       // channels and patterns
  int64_t shardChannels_ = 0;  // shard channels
};

}  // namespace twa::redis
