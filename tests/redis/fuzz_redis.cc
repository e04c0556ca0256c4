// libFuzzer target: RESP parsing and the command digest on arbitrary bytes
// split at arbitrary packet boundaries, and the server-side reply scanner on
// the same bytes.
//
// The input's first bytes choose the digest mode and the packet boundaries
// (and, sometimes, a sequence hole or a change of AckSeq between packets);
// the rest is the client stream. Checks: no crash or sanitizer report; a
// failed getMsg leaves the reader where it was; a complete one moves it; the
// messages of the contiguous split stream (whatever the AckSeq) equal those
// of the same bytes in one packet; a command the in-place reader takes is
// the one getMsg reads; verb and digest agree; no credential shows in the
// digest or the redacted command text; the reply scanner
// ends in the same state whether the bytes come in one packet or many.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "redis/digest.h"
#include "redis/redact.h"
#include "redis/reply.h"
#include "redis/resp.h"
#include "sniffer/reader.h"

namespace {

using namespace twa;

void Check(bool ok) {
  if (!ok) std::abort();
}

pcap::TcpPacket Packet(const std::string& bytes, uint32_t seq, uint32_t ack) {
  pcap::TcpPacket p;
  p.IsIPv4 = true;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Saved = true;
  p.Payload =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return p;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// A credential (long and of letters, so that no other word holds it by
// chance) shows neither in the digest nor in the redacted text.
void NoCredentialShown(std::string_view command, const std::vector<std::string>& args,
                       const std::string& digest) {
  std::vector<std::string_view> views(args.begin(), args.end());
  redis::CredentialScan scan;
  if (!redis::ScanCredentials(command, views, &scan)) {
    Check(!redis::RedactedCommandText(command, views).has_value());
    return;
  }
  const std::string text = Lower(*redis::RedactedCommandText(command, views));
  // The digest's own words, and those of the command not redacted.
  std::string others = "invalidargcount unknown (redacted) ";
  for (size_t i = 0; i < scan.argv.size(); ++i) {
    if (!scan.secret[i]) others += Lower(scan.argv[i]) + ' ';
  }
  for (size_t i = 0; i < scan.argv.size(); ++i) {
    const std::string w = Lower(scan.argv[i]);
    if (!scan.secret[i] || w.size() < 6 ||
        !std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    if (others.find(w) != std::string::npos || Lower(command).find(w) != Lower(command).rfind(w)) {
      continue;  // written elsewhere too
    }
    Check(digest.find(w) == std::string::npos);
    Check(text.find(w) == std::string::npos);
  }
}

void DigestMessage(const redis::RedisPacket& m) {
  std::string_view command;
  std::vector<std::string> args;
  if (m.msg == redis::MSG_STRING) {
    command = m.text;
  } else if (m.msg == redis::MSG_ARRAY && !m.array.empty() && m.array[0].msg == redis::MSG_STRING) {
    command = m.array[0].text;
    for (size_t i = 1; i < m.array.size(); ++i) {
      const auto& e = m.array[i];
      args.push_back(e.msg == redis::MSG_STRING    ? e.text
                     : e.msg == redis::MSG_INTEGER ? std::to_string(e.integer)
                                                   : "?");
    }
  } else {
    return;
  }
  redis::DigestResult d = redis::Digest(command, args);
  Check(d.verb.empty() == d.digest.empty());
  Check(d.digest.starts_with(d.verb));
  if (!d.verb.empty()) {
    (void)redis::QueryIdOf(d.digest);
  }
  NoCredentialShown(command, args, d.digest);
}

struct Replies final : redis::ReplySink {
  std::vector<uint64_t> sizes;
  bool lost = false;
  void OnReply(uint64_t n) override { sizes.push_back(n); }
  void OnLoss() override { lost = true; }
};

// Parses messages until the first failure; returns them as text.
std::vector<std::string> ParseAll(sniffer::tcpStream& s) {
  std::vector<std::string> out;
  sniffer::TcpReader r(s);
  redis::RedisPacket m;
  while (true) {
    sniffer::Offset before = r.Pos();
    // Where the in-place reader takes a command, getMsg reads the same one.
    std::vector<std::string_view> flat;
    const uint8_t* flatEnd = nullptr;
    const uint8_t* payload = nullptr;
    if (before.packetIx < s.packets.size()) {
      const auto& pl = s.packets[before.packetIx].Payload;
      payload = pl.data();
      flatEnd = redis::FlatCommand(pl.data() + before.packetOffset, pl.data() + pl.size(), &flat);
    }
    redis::RedisMsgType k = redis::getMsg(r, 0, &m);
    sniffer::Offset after = r.Pos();
    if (flatEnd != nullptr) {
      Check(k == redis::MSG_ARRAY && after.packetIx == before.packetIx &&
            after.packetOffset == static_cast<uint32_t>(flatEnd - payload));
      Check(m.array.size() == flat.size());
      for (size_t i = 0; i < flat.size(); ++i) {
        Check(m.array[i].msg == redis::MSG_STRING && m.array[i].text == flat[i]);
      }
    }
    bool moved = before.packetIx != after.packetIx || before.packetOffset != after.packetOffset;
    if (k <= redis::MSG_EOF) {
      Check(!moved);
      out.push_back(Format("fail %d", static_cast<int>(k)));
      return out;
    }
    Check(moved);
    out.push_back(Format("%v", m));
    DigestMessage(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  static const int32_t kModes[] = {1, 2, 4, 3, 0};
  redis::SetDigestMode(kModes[fdp.ConsumeIntegralInRange<int>(0, 4)]);
  const int cuts = fdp.ConsumeIntegralInRange<int>(0, 12);
  std::vector<size_t> sizes;
  std::vector<uint8_t> kinds;  // 0 contiguous, 1 hole, 2 other AckSeq
  for (int i = 0; i < cuts; ++i) {
    sizes.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 64));
    uint8_t k = fdp.ConsumeIntegral<uint8_t>();
    kinds.push_back(k < 240 ? 0 : k < 248 ? 1 : 2);
  }
  const std::string stream = fdp.ConsumeRemainingBytesAsString();
  if (stream.empty()) return 0;

  // The same bytes as one packet.
  sniffer::tcpStream whole;
  whole.packets.push_back(Packet(stream, 1000, 1));
  std::vector<std::string> expect = ParseAll(whole);

  // Split into packets.
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t i = 0; i < sizes.size() && pos < stream.size(); ++i) {
    size_t n = std::min(sizes[i], stream.size() - pos);
    parts.push_back(stream.substr(pos, n));
    pos += n;
  }
  if (pos < stream.size()) parts.push_back(stream.substr(pos));
  sniffer::tcpStream split;
  uint32_t seq = 1000, ack = 1;
  bool contiguous = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t k = i > 0 && i - 1 < kinds.size() ? kinds[i - 1] : 0;
    if (k == 1) seq += 7;
    if (k == 2) ++ack;
    contiguous = contiguous && k != 1;
    split.packets.push_back(Packet(parts[i], seq, ack));
    seq += static_cast<uint32_t>(parts[i].size());
  }
  std::vector<std::string> got = ParseAll(split);
  if (contiguous) {
    Check(got == expect);
  } else {
    // A hole can only cut the parse short.
    Check(got.size() <= expect.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) Check(got[i] == expect[i]);
  }

  // The same bytes from the server: in one packet (whole replies take a
  // shortcut there), split, and one byte per packet (the general walk).
  Replies oneLog, bytesLog;
  redis::ReplyScanner one, many, bytes;
  one.SetSink(&oneLog);
  bytes.SetSink(&bytesLog);
  const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
  redis::ReplyScanner::Verdict v;
  one.Feed(1000, {b, stream.size()}, &v);
  for (const auto& p : split.packets) many.Feed(p.Seq, p.Payload, &v);
  for (size_t i = 0; i < stream.size(); ++i)
    bytes.Feed(1000 + static_cast<uint32_t>(i), {b + i, 1}, &v);
  if (contiguous && one.InSync()) {
    Check(many.InSync());
    Check(one.Subscribed() == many.Subscribed());
  }
  // A stream that starts a message and never loses its way gives the same
  // replies either way (once lost, one byte per packet resynchronises at once).
  if (one.InSync() && !oneLog.lost && !bytesLog.lost) {
    Check(oneLog.sizes == bytesLog.sizes);
    Check(one.Subscribed() == bytes.Subscribed());
  }
  return 0;
}
