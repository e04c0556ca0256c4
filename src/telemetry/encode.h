// The two wire forms of observations: text lines and binary packets.
// Both append into a buffer the caller owns and reuses. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "telemetry/sample.h"

namespace twa::telemetry {

// The binary form carries a name's length in one byte.
inline constexpr size_t kMaxBinaryNameLen = 255;
// Header of a binary packet: length, count, host, timestamp.
inline constexpr size_t kBinaryHeaderLen = 16;
// Per record: value, type letter, name length (the name follows).
inline constexpr size_t kBinaryRecordOverhead = 10;

// Appends the text line of one observation (no line terminator):
// [host ' '] name ' ' value ' ' type. Values are the shortest decimal that
// reads back to the same double, never with an exponent; 't' values are
// divided by 1000 and get "us". A type letter other than c, d, g, t is a
// programming error (Fault "unimplemented type" followed by the letter).
std::string& encodeObservation(const Observation& o, std::string& buf);

// Appends the StatsD line of one observation (no final line terminator), for
// StatsD servers such as collectd's statsd plugin or netdata:
// [host '.'] name ':' value '|' kind. The kind follows the type letter: c
// (an amount of the interval) is a counter; d (a running total) and g are
// gauges; t (nanoseconds) is a timer in milliseconds (|ms). A quantile point
// ("....p99_latency_us", typed c) is a gauge too: a StatsD server sums
// counters over its own flush interval, which no quantile survives. A signed
// gauge value means a change in StatsD, so a negative gauge is first set to
// 0 ("n:0|g" and "n:-3|g", one line feed between). Bytes that end a name or
// a line in StatsD (':', '|', CR, LF, NUL) become '_'. A value that is not
// finite has no StatsD form: nothing is appended and false returned. A type
// letter other than c, d, g, t is a programming error (Fault "unimplemented
// type" followed by the letter).
bool encodeObservationStatsd(const Observation& o, std::string& buf);

// Appends the shortest round-trip positional decimal of v ("NaN", "+Inf", "-Inf").
void AppendValue(std::string& buf, double v);

struct BinPacket {
  size_t count = 0;                 // observations taken from the front
  std::span<const uint8_t> packet;  // the packet bytes, a view into the buffer
};

// Encodes as many observations from the front of obs as fit into buf (its
// whole size is the capacity) as one packet, starting at buf[0]; header host
// and timestamp are the first observation's. Stops before an observation
// whose name is longer than kMaxBinaryNameLen, since its length would not
// fit its byte. count 0 (buffer untouched) means nothing was taken: obs is
// empty, or its first observation does not fit or has a name too long.
BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);

}  // namespace twa::telemetry
