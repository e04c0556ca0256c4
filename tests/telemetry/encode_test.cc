/*
 * Pins down three encodings of an Observation: a readable text line, a StatsD line and a binary
 * packet. Obs builds the inputs. Both text encoders append to the caller's string, so their tables
 * start from a prefix that must survive, and both raise a Fault for an unknown type. The binary
 * encoder writes into a caller's buffer, whose fill bytes reveal stray writes, and returns how
 * many observations it took along with a view of the packet. A packet has a 16-byte header, then
 * 10 bytes plus the name for each observation.
 */
#include "telemetry/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "base/fault.h"

namespace twa::telemetry {
namespace {

// ts matters only to the binary layout; the text forms do not show it.
Observation Obs(uint64_t host, std::string_view name, double value, uint8_t type, uint32_t ts = 0) {
  Observation o;
  o.Host = host;
  o.Name = name;
  o.Value = value;
  o.Type = type;
  o.Timestamp = Ts(ts);
  return o;
}

TEST(EncodeObservation, Lines) {
  // Host 0 is left out of the line. Type 't' is divided by 1000 and marked us, so 1500 becomes
  // 1.5us, and infinity still gets the suffix. Large values show their shortest exact-reading
  // digits padded with zeros, not the full integer the double holds. The literal
  // 9007199254740993.0 has no double of its own and is already ...992 before the encoder sees it.
  struct Case {
    uint64_t host;
    std::string name;
    double value;
    uint8_t type;
    std::string want;
  } cases[] = {
      {0, "agents.tw_redis_query.metrics_sent.count", 12, 'c',
       "agents.tw_redis_query.metrics_sent.count 12 c"},
      {42, "x.tput", 0.25, 'd', "42 x.tput 0.25 d"},
      {0, "x.wait", 1500, 't', "x.wait 1.5us t"},
      {7, "h", 1, 'g', "7 h 1 g"},
      {18446744073709551615ull, "h", 1, 'g', "18446744073709551615 h 1 g"},
      {0, "x", 1, 't', "x 0.001us t"},
      {0, "x", 0.1, 'g', "x 0.1 g"},
      {0, "x", -3, 'g', "x -3 g"},
      {0, "x", 0, 'c', "x 0 c"},
      {0, "x", 1e21, 'd', "x 1000000000000000000000 d"},
      {0, "x", 1e-7, 'g', "x 0.0000001 g"},
      {0, "x", 123456789.125, 'g', "x 123456789.125 g"},
      {0, "x", 9007199254740993.0, 'd', "x 9007199254740992 d"},
      {0, "x", 9007199254740991.0, 'd', "x 9007199254740991 d"},
      {0, "x", -9007199254740994.0, 'd', "x -9007199254740994 d"},
      {0, "x", -0.0, 'g', "x -0 g"},
      {0, "x", 1e300, 'g', "x 1" + std::string(300, '0') + " g"},
      {0, "x", 123456789012345678901234567890.0, 'g', "x 123456789012345680000000000000 g"},
      {0, "x", -1.7976931348623157e308, 'g', "x -17976931348623157" + std::string(292, '0') + " g"},
      {0, "x", 5e-324, 'g', "x 0." + std::string(323, '0') + "5 g"},
      {0, "x", 0.000123, 'g', "x 0.000123 g"},
      {0, "x", 1234.5678, 'g', "x 1234.5678 g"},
      {0, "x", 1e16 + 2, 'd', "x 10000000000000002 d"},
      {0, "x", std::nan(""), 'g', "x NaN g"},
      {0, "x", std::numeric_limits<double>::infinity(), 'g', "x +Inf g"},
      {0, "x", -std::numeric_limits<double>::infinity(), 'g', "x -Inf g"},
      {0, "x", std::numeric_limits<double>::infinity(), 't', "x +Infus t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buf = "prefix|";
    encodeObservation(Obs(c.host, c.name, c.value, c.type), buf);
    EXPECT_EQ(buf, "prefix|" + c.want);
  }
}

TEST(EncodeObservation, ValuesReadBackExactlyWithoutExponent) {
  // A fixed seed keeps the values the same from run to run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> exp(-300, 300);
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::min(), 0.1 + 0.2};
  for (int i = 0; i < 2000; ++i) values.push_back(std::ldexp(mant(rng), exp(rng)));
  // Whole numbers of up to about 10 * 2^63, on both sides of 2^53, above which a double can no
  // longer hold every integer.
  for (int i = 0; i < 2000; ++i) values.push_back(std::trunc(std::ldexp(mant(rng), i % 64)));
  for (double v : values) {
    std::string s;
    AppendValue(s, v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // A fraction must not carry padding: 0.25 is right, 0.250 is not.
    if (s.find('.') != std::string::npos) {
      EXPECT_NE(s.back(), '0') << s;
    }
  }
}

TEST(EncodeObservation, UnknownTypeIsAFault) {
  std::string buf;
  try {
    // The type's character is joined straight to the message, so 'q' gives "typeq".
    encodeObservation(Obs(0, "x", 1, 'q'), buf);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unimplemented typeq");
  }
}

TEST(EncodeObservationStatsd, Lines) {
  const double inf = std::numeric_limits<double>::infinity();
  // A nonzero host becomes the first part of the name, joined by a dot. Negative zero is written
  // as plain 0 without a reset line, whereas the text form keeps its sign. A negative count stays
  // on one line, because only gauges read a sign as a change.
  struct Case {
    uint64_t host;
    std::string name;
    double value;
    uint8_t type;
    std::string want;  // "" : nothing appended, false returned
  } cases[] = {
      {0, "agents.tw_redis_query.metrics_sent.count", 12, 'c',
       "agents.tw_redis_query.metrics_sent.count:12|c"},
      {6061, "host.verbs.get.tput", 635, 'c', "6061.host.verbs.get.tput:635|c"},
      {7, "host.verbs.get.time_us", 1234, 'c', "7.host.verbs.get.time_us:1234|c"},
      // A running total and a level are gauges.
      {7, "agents.all.libpcap.lo.packets_received.tput", 99, 'd',
       "7.agents.all.libpcap.lo.packets_received.tput:99|g"},
      {0, "x.avg_tput", 0.25, 'g', "x.avg_tput:0.25|g"},
      // A quantile cannot be summed over the server's flush interval.
      {7, "host.verbs.get.p99_latency_us", 180, 'c', "7.host.verbs.get.p99_latency_us:180|g"},
      // Nanoseconds to milliseconds.
      {0, "x.wait", 1500000, 't', "x.wait:1.5|ms"},
      {0, "x.wait", 1, 't', "x.wait:0.000001|ms"},
      // A signed gauge is a change: set it to 0 first.
      {0, "x", -3, 'g', "x:0|g\nx:-3|g"},
      {5, "x", -0.5, 'd', "5.x:0|g\n5.x:-0.5|g"},
      {0, "x", -0.0, 'g', "x:0|g"},
      {0, "x", -3, 'c', "x:-3|c"},
      {0, "x", 1e21, 'c', "x:1000000000000000000000|c"},
      // Bytes that end a StatsD name or line.
      {0, std::string("a:b|c\nd\re") + '\0' + "f", 1, 'c', "a_b_c_d_e_f:1|c"},
      {0, "x", std::nan(""), 'g', ""},
      {0, "x", inf, 'c', ""},
      {0, "x", -inf, 't', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buf = "prefix\n";
    EXPECT_EQ(encodeObservationStatsd(Obs(c.host, c.name, c.value, c.type), buf), !c.want.empty());
    EXPECT_EQ(buf, "prefix\n" + c.want);
  }
}

TEST(EncodeObservationStatsd, UnknownTypeIsAFault) {
  std::string buf;
  try {
    encodeObservationStatsd(Obs(0, "x", 1, 'q'), buf);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unimplemented typeq");
  }
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    // The elements are unsigned, so each gives exactly two digits, and the four-byte buffer has
    // room for them and the terminator.
    snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}

TEST(EncodeBinary, WorkedExample) {
  std::vector<Observation> obs = {Obs(1, "ab", 1.0, 'c', 2)};
  std::vector<uint8_t> buf(508, 0xEE);
  auto r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.count, 1u);
  // All numbers are big-endian. 001c is the total length, 16 + 10 + 2 = 28. Host 1 takes eight
  // bytes and timestamp 2 takes four; then come the bits of 1.0, the type 'c' (63), the name
  // length 2 and "ab".
  EXPECT_EQ(Hex(r.packet),
            "001c"
            "0001"
            "0000000000000001"
            "00000002"
            "3ff0000000000000"
            "63"
            "02"
            "6162");
  // The packet is a view into the caller's buffer, not a copy, so it is valid only as long as that
  // buffer.
  EXPECT_EQ(r.packet.data(), buf.data());
  EXPECT_EQ(buf[28], 0xEE);  // nothing written past the packet
}

TEST(EncodeBinary, FitRule) {
  // The entries need 10 + 2 = 12 and 10 + 3 = 13 bytes. With 40 bytes the second is dropped whole,
  // leaving 16 + 12 = 28. With 27 not even the first fits, and then no header is written either.
  std::vector<Observation> obs = {Obs(9, "ab", 1, 'c', 5), Obs(9, "cde", -2.5, 'g', 5)};
  struct Case {
    size_t cap;
    size_t count;
    size_t len;
  } cases[] = {
      {41, 2, 41},  // 16 + 12 + 13
      {40, 1, 28},
      {508, 2, 41},
      {28, 1, 28},
      {27, 0, 0},
      {16, 0, 0},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    std::vector<uint8_t> buf(c.cap, 0xEE);
    auto r = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.packet.size(), c.len);
    if (c.count == 0) {
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
    }
  }
  std::vector<uint8_t> buf(41);
  auto r = encodeObservationsBinbuf(obs, buf);
  // The second entry starts at offset 28 with the bits of -2.5. Host 9 and timestamp 5 are not
  // repeated, as they stand once in the header.
  EXPECT_EQ(Hex(r.packet.subspan(28)), "c004000000000000" "67" "03" "636465");
}

TEST(EncodeBinary, EmptyListLeavesBufferUntouched) {
  std::vector<uint8_t> buf(508, 0xAB);
  auto r = encodeObservationsBinbuf({}, buf);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.packet.empty());
  EXPECT_EQ(buf[0], 0xAB);
}

TEST(EncodeBinary, NameLengthLimit) {
  std::string n255(255, 'a'), n256(256, 'b');
  std::vector<uint8_t> buf(7735);
  {
    std::vector<Observation> obs = {Obs(1, n255, 1, 'c')};
    auto r = encodeObservationsBinbuf(obs, buf);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.packet.size(), 16u + 10 + 255);
    // Offset 25 is the length byte: 16 of header, 8 of value and 1 of type come before it.
    EXPECT_EQ(r.packet[25], 255);
  }
  {
    // A name whose length does not fit its byte is never written: the packet
    // stops before it, and alone it is not taken at all.
    std::vector<Observation> obs = {Obs(1, "ok", 1, 'c'), Obs(1, n256, 1, 'c'),
                                    Obs(1, "after", 1, 'c')};
    auto r = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(r.count, 1u);
    // Starting at the oversized name, even "after" is not reached. A count of 0 despite ample room
    // means that the first entry cannot be encoded, so a caller that resumes at count has to step
    // over it to make progress.
    auto r2 = encodeObservationsBinbuf(std::span(obs).subspan(1), buf);
    EXPECT_EQ(r2.count, 0u);
  }
}

TEST(EncodeBinary, SpecialValuesKeepTheirBits) {
  std::vector<Observation> obs = {Obs(0, "n", std::nan(""), 'g'),
                                  Obs(0, "i", -std::numeric_limits<double>::infinity(), 'd'),
                                  Obs(0, "z", -0.0, 't')};
  std::vector<uint8_t> buf(508);
  auto r = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(r.count, 3u);
  // One-letter names make each entry 11 bytes long, so the values start at 16, 27 and 38.
  // Comparing bits is necessary because NaN equals nothing and -0.0 equals 0.0.
  EXPECT_EQ(Hex(r.packet.subspan(16, 8)), "7ff8000000000000");
  EXPECT_EQ(Hex(r.packet.subspan(27, 8)), "fff0000000000000");
  EXPECT_EQ(Hex(r.packet.subspan(38, 10)), "8000000000000000" "74" "01");
}

}  // namespace
}  // namespace twa::telemetry
