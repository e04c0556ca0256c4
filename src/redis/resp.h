// The RESP message reader: one Redis protocol message per call, read from a
// client's request stream.
//
// The reader never blocks and never waits: when the readable run ends before
// the message does it reports MSG_EOF and puts the TcpReader back where the
// message began, so the same message is parsed again from its first byte
// once more packets have arrived. Malformed input gives MSG_CORRUPT, also
// with the TcpReader put back. Only the request direction is ever parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "sniffer/reader.h"

namespace twa::redis {

enum RedisMsgType : uint8_t {
  MSG_CORRUPT = 1,     // malformed, or nested too deep
  MSG_EOF = 2,         // the stream ended before the message did
  MSG_EMPTY_LINE = 3,  // a bare CR LF
  MSG_STRING = 4,      // bulk string, simple string or inline command line
  MSG_INTEGER = 5,
  MSG_ARRAY = 6,
  MSG_ERROR = 7,
};

// Bulk strings longer than this are corrupt.
inline constexpr int64_t kMaxBulkLen = 131072;
// Depth at which getMsg refuses to parse (elements are read at depth + 1).
inline constexpr int kMaxDepth = 3;

// One parsed message. The payload that the kind names is the valid one:
// `text` for MSG_STRING and MSG_ERROR, `integer` for MSG_INTEGER, `array`
// for MSG_ARRAY; for the failure kinds and MSG_EMPTY_LINE there is none.
// Texts are bytes copied out of the packets (not necessarily UTF-8).
//
// A RedisPacket may be parsed into again and again: the storage of its
// texts and element lists is reused, which keeps the per-command path free
// of allocations once it has seen a command of the same shape.
struct RedisPacket {
  RedisMsgType msg = MSG_CORRUPT;
  std::string text;
  int64_t integer = 0;
  std::vector<RedisPacket> array;

  // Frees storage kept for reuse beyond these sizes (text bytes, elements),
  // so that one large message does not pin memory for a connection's life.
  void ShrinkStorage(size_t maxText, size_t maxElements);

  // %v / %+v: {msg:4 payload:PING}, arrays as [..] of their elements.
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

// Parses one message at the reader's position into *out. The top-level call
// passes depth 0. On a complete message (kind > MSG_EOF) the reader stands
// just after it; on MSG_EOF or MSG_CORRUPT it stands where it was on entry.
RedisMsgType getMsg(sniffer::TcpReader& reader, int depth, RedisPacket* out);

// A command as nearly every client sends it: an array of one or more bulk
// strings lying wholly in [p, end). Sets *words to views of those strings
// in these bytes and returns the end of the array; nullptr for any other
// bytes, which getMsg reads instead. Where it succeeds, getMsg reads the
// same array of the same strings and ends at the same byte.
const uint8_t* FlatCommand(const uint8_t* p, const uint8_t* end,
                           std::vector<std::string_view>* words);

struct ReadIntResult {
  int64_t value = 0;
  // nil, sniffer::ErrEOF(), or the internal "empty int" / "corrupt int".
  Error err;
};
// Reads the decimal number after a type byte, through its CR LF. Overflow
// wraps silently.
ReadIntResult readInt(sniffer::TcpReader& reader);

}  // namespace twa::redis
