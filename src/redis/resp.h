// The request parser: the commands of a client's byte stream, read the way
// the Redis server reads them, one segment at a time.
//
// A request starting with '*' is a multibulk (an array of bulk strings);
// anything else is an inline line, ended by LF (a CR before it is dropped)
// and split into arguments like the server's sdssplitargs. The parser keeps
// its state across segments, as the server's processMultibulkBuffer does:
// a command cut by a segment boundary continues where it stopped, and no
// byte is read twice. Arguments that lie wholly in the segment of their
// command are views of its bytes; a command that crosses segments is copied
// into the parser's own storage, up to a bound: bulk strings longer than
// kMaxBulkLen, and those past kMaxHeldBytes in one command, are streamed
// past (never held) and stand in the command as kStreamedArg.
//
// One parser per connection; not thread-safe. Views it gives out are valid
// until the next call of Parse or Reset, and those into a segment only as
// long as the segment's bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "sniffer/reader.h"

namespace twa::redis {

// Bulk strings held for the digest are at most this long; longer ones are
// streamed past.
inline constexpr int64_t kMaxBulkLen = 131072;
// Bytes of bulk strings one command may hold; later ones are streamed past.
inline constexpr int64_t kMaxHeldBytes = 4 * kMaxBulkLen;
// The server's bound on an inline line and on a header line without its CR.
inline constexpr size_t kMaxInlineLen = 64 * 1024;
// Header lines ("*N", "$N") longer than this cannot hold a valid number.
inline constexpr size_t kMaxHeaderLen = 24;
// The server refuses more elements than this.
inline constexpr int64_t kMaxMultibulkLen = 0x7fffffff;
// Bulk lengths beyond this are taken for garbage (the server's own limit is
// a setting, 512 MB by default).
inline constexpr int64_t kMaxStreamedBulkLen = int64_t{1} << 40;
// Arguments kept per command; further ones are passed over.
inline constexpr size_t kMaxWords = size_t{1} << 16;
// What an argument streamed past is to the digest and the query text.
inline constexpr std::string_view kStreamedArg = "?";

enum class ParseStatus : uint8_t {
  kComplete,  // a request ended (possibly an empty one: no words)
  kNeedMore,  // every byte given was taken; the request goes on
  kCorrupt,   // bytes the server refuses (it closes the connection)
};
std::string_view ParseStatusName(ParseStatus s);

class RequestParser {
 public:
  // Parses data from *pos. kComplete: *pos is just after the request, which
  // Words() holds. kNeedMore: *pos is data.size(). kCorrupt: *pos is the
  // first byte not taken (the offending byte; after an inline line, the
  // byte after its LF), and the parser is reset.
  ParseStatus Parse(std::span<const uint8_t> data, size_t* pos);

  // The request just completed: words[0] the command name. Empty for a
  // request without words (a blank line, "*0"), which the server ignores.
  std::span<const std::string_view> Words() const { return words_; }
  bool Inline() const { return inline_; }
  // Arguments of the request just completed that were streamed past.
  uint32_t Streamed() const { return streamed_; }

  // Inside a request (some of its bytes were taken).
  bool InRequest() const { return phase_ != Phase::kStart; }
  // n bytes of the stream were lost. Inside a bulk string whose length was
  // announced and which still covers them, the bulk is streamed past and
  // the parser stays in step (true); otherwise nothing is known (false, and
  // the caller resets).
  bool SkipLost(uint64_t n);
  // Forgets the request begun, if any.
  void Reset();
  // Lets go of storage beyond what an ordinary request needs.
  void ShrinkStorage();

 private:
  enum class Phase : uint8_t { kStart, kInline, kCount, kBulkLen, kBody, kSkip };

  void begin();
  // A whole multibulk of bulk strings within the limits lying in [p, end),
  // read in one pass into words_ (views); false, with nothing decided, for
  // anything else.
  bool parseWhole(const uint8_t* p, const uint8_t* end, size_t* used);
  // The header line of a count or length from data[*i]; false while it
  // goes on past the data (*i at the end). Sets *ok for a valid number.
  bool headerLine(std::span<const uint8_t> data, size_t* i, int64_t* value, bool* ok);
  // Copies the words still pointing into the segment into own storage.
  void hold();
  std::string& heldSlot();
  void addWord(std::string_view w);
  void addStreamed();
  ParseStatus corrupt(size_t at, size_t* pos);
  ParseStatus finishInline(std::string_view line, size_t next, size_t* pos);

  Phase phase_ = Phase::kStart;
  bool inline_ = false;
  uint32_t streamed_ = 0;
  int64_t argsLeft_ = 0;    // bulk strings of the multibulk still to come
  int64_t bodyLeft_ = 0;    // bytes of the current bulk, its CR LF included
  int64_t bodyLen_ = 0;     // length of the current bulk
  int64_t heldBytes_ = 0;   // announced bulk bytes of this command held so far
  bool bodyHeld_ = false;   // the current bulk goes into own storage
  bool typeTaken_ = false;  // the '$' of the current bulk's header was taken
  std::string line_;        // a header or inline line cut by a segment end
  bool lineCR_ = false;     // the header line so far ends in CR
  std::vector<std::string_view> words_;
  size_t ownWords_ = 0;           // words_[0, ownWords_) point into own storage
  std::deque<std::string> held_;  // deque: views stay valid as it grows
  size_t heldUsed_ = 0;
  std::vector<std::string> inlineArgs_;
};

// A parsed message, for debug lines: the command as an array of strings
// (the kinds 4 string and 6 array), or an inline line.
enum RedisMsgType : uint8_t {
  MSG_CORRUPT = 1,
  MSG_EOF = 2,
  MSG_EMPTY_LINE = 3,
  MSG_STRING = 4,
  MSG_INTEGER = 5,
  MSG_ARRAY = 6,
  MSG_ERROR = 7,
};

struct RedisPacket {
  RedisMsgType msg = MSG_CORRUPT;
  std::string text;
  int64_t integer = 0;
  std::vector<RedisPacket> array;

  // The request the parser just completed, as an array of its words.
  static RedisPacket FromWords(std::span<const std::string_view> words);
  // %v / %+v: {msg:4 payload:PING}, arrays as [..] of their elements.
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

struct ReadIntResult {
  int64_t value = 0;
  // nil, sniffer::ErrEOF(), or the internal "empty int" / "corrupt int".
  Error err;
};
// Reads the decimal number after a type byte, through its CR LF. Overflow
// wraps silently. (Used to find a certain command start after lost data.)
ReadIntResult readInt(sniffer::TcpReader& reader);

}  // namespace twa::redis
