/*
 * Splits a response stream into messages with a state machine whose state outlives the packet, so
 * a message may be cut anywhere. Feed drops bytes already seen, looks for a message start if
 * boundaries are unknown, then loops over type byte, header line and bulk body. onLine turns a
 * header into an open aggregate, a body to skip or a finished scalar; elementDone closes what is
 * complete, climbing through the parents, and finishTop reports the message to the sink. startTop
 * and decide classify the message and fill the verdict. Packets must come in stream order, since a
 * forward jump in sequence drops the state.
 */
#include "redis/reply.h"

#include <cstring>
#include <string_view>

#include "redis/internal/text.h"

namespace twa::redis {
namespace {

// Bytes of a line or scalar kept for classification (the longest kind name
// is 12 bytes).
constexpr size_t kKeep = 16;
// A length or integer header longer than this is not RESP.
constexpr size_t kMaxNumberLine = 24;
// Also keeps the later n + 2 and n * 2 far from overflowing int64_t.
constexpr int64_t kMaxLength = int64_t{1} << 40;

bool isType(uint8_t b) {
  switch (b) {
    case '$':
    case '*':
    case '+':
    case '-':
    case ':':
    case '_':
    case ',':
    case '#':
    case '!':
    case '=':
    case '(':
    case '%':
    case '~':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Matches lower case only; kind_ has been through lower() before it gets here.
bool isSubscribeKind(std::string_view k) {
  return k == "subscribe" || k == "unsubscribe" || k == "psubscribe" || k == "punsubscribe" ||
         k == "ssubscribe" || k == "sunsubscribe";
}

bool isMessageKind(std::string_view k) {
  return k == "message" || k == "pmessage" || k == "smessage";
}

// "-1" or a decimal number (with an optional sign for integers).
bool parseNumber(std::string_view s, size_t fullLen, int64_t* out) {
  // The full length is tested because s may hold only the first bytes of the line; the zero test
  // also makes reading s[0] valid.
  if (fullLen == 0 || fullLen > kMaxNumberLine) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    if (++i == s.size()) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tested before the multiplication: with v at most 2^58, v * 10 + 9 still fits in int64_t.
    if (v > (int64_t{1} << 58)) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// The end of a plain reply (a simple string other than RESET, an error, an
// integer or a bulk string) that starts at data[i] and lies wholly in data;
// 0 when there is none there, or it is malformed: the state machine decides.
size_t plainReplyEnd(std::span<const uint8_t> data, size_t i) {
  const uint8_t type = data[i];
  // Aggregates and push frames are left to the state machine, which has to look at their first
  // element to classify them.
  if (type != '+' && type != '-' && type != ':' && type != '$') return 0;
  const uint8_t* from = data.data() + i + 1;
  const size_t rest = data.size() - i - 1;
  const auto* lf = static_cast<const uint8_t*>(std::memchr(from, '\n', rest));
  if (lf == nullptr || lf == from || lf[-1] != '\r') return 0;
  const size_t len = static_cast<size_t>(lf - from) - 1;  // the line without CR LF
  const std::string_view content(reinterpret_cast<const char*>(from), std::min(len, kKeep + 1));
  const size_t lineEnd = static_cast<size_t>(lf + 1 - data.data());
  int64_t n = 0;
  switch (type) {
    case '+':
      // RESET must take the slow path, because finishTop is where the subscription counts are
      // cleared.
      return content == "RESET" ? 0 : lineEnd;
    case '-':
      return lineEnd;
    case ':':
      return parseNumber(content, len, &n) ? lineEnd : 0;
    default:  // '$'
      if (!parseNumber(content, len, &n) || n < -1 || n > kMaxLength) return 0;
      if (n == -1) return lineEnd;
      // The body and its CR LF must both be here. For "$5", CR LF, "hello", CR LF at i = 0,
      // lineEnd is 4 and the result is 4 + 5 + 2 = 11.
      if (static_cast<uint64_t>(n) + 2 > data.size() - lineEnd) return 0;
      return lineEnd + static_cast<size_t>(n) + 2;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  internal::LowerAscii(out.data(), out.size());
  return out;
}

}  // namespace

void ReplyScanner::Reset() {
  Lose();
  haveSeq_ = false;
  channels_ = 0;
  shardChannels_ = 0;
}

// Keeps the subscription counts and the expected sequence number, so after a gap arrays are still
// judged by the last known subscribe mode. The sink is not told; lose() does that.
void ReplyScanner::Lose() {
  known_ = false;
  st_ = St::kType;
  left_.clear();
  attr_.clear();
  inTop_ = false;
  cls_ = Cls::kReply;
}

void ReplyScanner::lose(Verdict* v) {
  if (sink_) sink_->OnLoss();
  // Unknown bytes count as reply data, and so does a message still undecided.
  if (inTop_ && cls_ == Cls::kUndecided && !topHere_) {
    v->earlierDecided = true;
    v->earlierWasReply = true;
  }
  v->reply = true;
  Lose();
}

// True for a top-level scalar or while the message's first element is being read: the two cases
// where text_ is needed, for an error's text or for kind_.
bool ReplyScanner::capturing() const { return inTop_ && left_.size() <= 1 && child_ < 0; }

// When the message began in an earlier packet, that packet's verdict could only say undecided, so
// the answer is handed back through the earlier fields of this one.
void ReplyScanner::decide(Cls c, Verdict* v) {
  cls_ = c;
  if (c == Cls::kReply) v->reply = true;
  if (!topHere_) {
    v->earlierDecided = true;
    v->earlierWasReply = c == Cls::kReply;
  }
}

// Expects pos_ to be at the type byte. Only push frames, and arrays in subscribe mode, have to
// wait for their first element.
void ReplyScanner::startTop(uint8_t type, Verdict* v) {
  inTop_ = true;
  topBytes_ = 0;
  topFrom_ = pos_;
  topHere_ = true;
  topType_ = type;
  child_ = -1;
  kind_.clear();
  third_ = -1;
  if (type == '>' || (type == '*' && Subscribed())) {
    cls_ = Cls::kUndecided;
  } else {
    cls_ = Cls::kReply;
    v->reply = true;
  }
}

void ReplyScanner::finishTop() {
  // A confirmation has exactly three elements, the last being the server's running total, so it is
  // assigned, not added. Push frames leave the counts alone, so they never turn on RESP2 subscribe
  // mode.
  if (topType_ == '*' && child_ == 2 && third_ >= 0 && isSubscribeKind(kind_)) {
    const bool shard = kind_ == "ssubscribe" || kind_ == "sunsubscribe";
    (shard ? shardChannels_ : channels_) = third_;
  } else if (topType_ == '+' && text_ == "RESET") {
    channels_ = 0;
    shardChannels_ = 0;
  }
  inTop_ = false;
  if (sink_ && cls_ == Cls::kReply) {
    if (topType_ == '-' || topType_ == '!') sink_->OnErrorReply(text_);
    // Earlier packets' share plus this packet's: an 11-byte reply cut after 6 bytes gives 6 + (5 -
    // 0).
    sink_->OnReply(topBytes_ + (pos_ - topFrom_));
  }
}

// Each pass of the loop closes one level. For an array holding an array holding one integer, the
// integer completes the inner array, that completes the outer one, and finishTop runs.
void ReplyScanner::elementDone(bool isInt, int64_t value, Verdict* v) {
  st_ = St::kType;
  for (;;) {
    if (left_.empty()) {
      // Still undecided here means there was no first element to judge by, as with an empty or
      // null array.
      if (cls_ == Cls::kUndecided) decide(topType_ == '>' ? Cls::kPush : Cls::kReply, v);
      finishTop();
      return;
    }
    if (left_.size() == 1) {  // an element of the message itself
      ++child_;
      if (child_ == 0) {
        kind_ = isInt ? std::string() : lower(text_);
        if (cls_ == Cls::kUndecided) {
          Cls c = topType_ == '>' ? (isSubscribeKind(kind_) ? Cls::kReply : Cls::kPush)
                                  : (isMessageKind(kind_) ? Cls::kPush : Cls::kReply);
          decide(c, v);
        }
      } else if (child_ == 2 && isInt) {
        third_ = value;
      }
    }
    if (--left_.back() > 0) return;
    const bool attr = attr_.back();
    left_.pop_back();
    attr_.pop_back();
    if (attr && !left_.empty()) return;  // an attribute is no element of its parent
    // The aggregate is complete: an element one level up.
    isInt = false;
    // Otherwise a string inside a nested first element could be taken for the kind of the whole
    // message.
    text_.clear();
  }
}

bool ReplyScanner::onLine(Verdict* v) {
  // line_ holds the first bytes of the line, lineLen_ its length, CR included.
  if (lineLen_ == 0 || !lineCR_) return false;
  // Leaves out the CR: for "+OK" lineLen_ is 3 and content is "OK".
  const size_t len = lineLen_ - 1;
  std::string_view content(line_.data(), std::min(len, line_.size()));
  int64_t n = 0;
  switch (type_) {
    case '$':
    case '!':
    case '=':
      if (!parseNumber(content, len, &n)) return false;
      if (n == -1 && type_ == '$') {
        text_.clear();
        elementDone(false, 0, v);
        return true;
      }
      if (n < 0 || n > kMaxLength) return false;
      // An empty bulk still has its CR LF to skip, so the body state is entered with 2 bytes left.
      bodyLeft_ = n + 2;
      bodyLen_ = n;
      text_.clear();
      st_ = St::kBody;
      return true;
    case '*':
    case '~':
    case '>':
    case '%':
    case '|':
      if (!parseNumber(content, len, &n)) return false;
      if (n == -1 && type_ == '*') {
        text_.clear();
        elementDone(false, 0, v);
        return true;
      }
      if (n < 0 || n > kMaxLength) return false;
      // Maps and attributes announce pairs: a count of 2 means 4 elements.
      if (type_ == '%' || type_ == '|') n *= 2;
      // An empty aggregate is finished at once and never pushed, so entries in left_ start at 1 or
      // more, as the countdown in elementDone requires.
      if (n == 0) {
        text_.clear();
        if (type_ == '|' && !left_.empty()) {
          st_ = St::kType;  // an empty attribute: nothing
        } else {
          elementDone(false, 0, v);
        }
        return true;
      }
      left_.push_back(n);
      attr_.push_back(type_ == '|');
      st_ = St::kType;
      return true;
    case ':':
      if (!parseNumber(content, len, &n)) return false;
      text_.clear();
      elementDone(true, n, v);
      return true;
    default:  // + - _ , # (
      text_.assign(content);
      elementDone(false, 0, v);
      return true;
  }
}

void ReplyScanner::Feed(uint32_t seq, std::span<const uint8_t> data, Verdict* v) {
  *v = Verdict{};
  size_t i = 0;
  if (haveSeq_) {
    // The signed difference survives sequence wrap: with next_ 5 and seq 0xFFFFFFFB, d is -10, so
    // the first 10 bytes are old and a 14-byte payload is read from i = 10.
    const int32_t d = static_cast<int32_t>(seq - next_);
    if (d < 0) {
      const size_t seen = static_cast<size_t>(-static_cast<int64_t>(d));
      // Returning before next_ is updated keeps a repeated packet from moving the expected
      // position back.
      if (seen >= data.size()) return;  // nothing new
      i = seen;
    } else if (d > 0) {
      lose(v);
    }
  }
  haveSeq_ = true;
  next_ = seq + static_cast<uint32_t>(data.size());
  const size_t n = data.size();
  if (!known_) {
    if (i >= n || !isType(data[i])) {
      v->reply = true;
      return;
    }
    known_ = true;
  }
  // Cleared before the walk so that decide() can tell a message carried over from one that starts
  // in this packet.
  topHere_ = false;
  topFrom_ = i;
  while (i < n) {
    if (inTop_ && cls_ == Cls::kReply) v->reply = true;
    switch (st_) {
      case St::kType: {
        pos_ = i;
        if (left_.empty() && !inTop_) {
          // Between messages, a plain reply wholly in this packet is one
          // step: what the walk below would do byte by byte.
          if (const size_t end = plainReplyEnd(data, i)) {
            // inTop_ stays false on this path, so the end of Feed adds nothing to topBytes_.
            topType_ = data[i];
            topHere_ = true;
            child_ = -1;
            third_ = -1;
            cls_ = Cls::kReply;
            v->reply = true;
            if (sink_) {
              if (data[i] == '-') {
                // The 3 bytes taken off are the type byte and CR LF.
                sink_->OnErrorReply(std::string_view(reinterpret_cast<const char*>(&data[i + 1]),
                                                     std::min(end - i - 3, kKeep)));
              }
              sink_->OnReply(end - i);
            }
            i = end;
            pos_ = i;
            break;
          }
        }
        const uint8_t b = data[i++];
        if (!isType(b)) {
          lose(v);
          return;
        }
        if (left_.empty()) startTop(b, v);
        type_ = b;
        st_ = St::kLine;
        line_.clear();
        lineLen_ = 0;
        lineCR_ = false;
        break;
      }
      case St::kLine: {
        const uint8_t* from = data.data() + i;
        const void* lf = std::memchr(from, '\n', n - i);
        const size_t take =
            lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - from) : n - i;
        // Only the first bytes are stored, while lineLen_ counts them all, so a long line costs no
        // memory and an overlong number is still noticed.
        if (line_.size() < kKeep + 1) {
          line_.append(reinterpret_cast<const char*>(from),
                       std::min(take, kKeep + 1 - line_.size()));
        }
        // When a packet starts with the LF, take is 0 and the CR remembered from the previous
        // packet must stand.
        if (take > 0) lineCR_ = from[take - 1] == '\r';
        lineLen_ += take;
        i += take;
        if (lf == nullptr) break;
        ++i;  // the LF
        // Set before onLine, since finishTop measures the reply's size up to pos_.
        pos_ = i;
        if (!onLine(v)) {
          lose(v);
          return;
        }
        break;
      }
      case St::kBody: {
        const size_t take =
            static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(n - i)));
        if (capturing()) {
          // With bodyLen_ 5 and 3 bytes already taken, bodyLeft_ is 4, at is 3 and want is 2, so
          // the CR LF never enters text_.
          const int64_t at = bodyLen_ + 2 - bodyLeft_;  // offset in the body
          const int64_t want = std::min<int64_t>(bodyLen_, kKeep) - at;
          if (want > 0) {
            text_.append(reinterpret_cast<const char*>(data.data() + i),
                         static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(take))));
          }
        }
        bodyLeft_ -= static_cast<int64_t>(take);
        i += take;
        pos_ = i;
        if (bodyLeft_ == 0) elementDone(false, 0, v);
        break;
      }
    }
  }
  // Saves this packet's share of an unfinished message for the size finishTop reports later.
  if (inTop_) topBytes_ += n - topFrom_;
  // A message from an earlier packet that is still undecided is not reported again; the packet it
  // began in already did so.
  v->undecided = inTop_ && cls_ == Cls::kUndecided && topHere_;
  return;
}

}  // namespace twa::redis
