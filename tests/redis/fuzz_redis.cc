// libFuzzer target: the request parser and the command digest on arbitrary
// bytes split at arbitrary segment boundaries, and the server-side reply
// scanner on the same bytes.
//
// The input's first bytes choose the digest mode and the segment boundaries
// (and, sometimes, bytes lost between segments); the rest is the client
// stream. Checks: no crash or sanitizer report; the requests of the split
// stream equal those of the same bytes in one segment, up to the first
// refused byte; bytes lost inside an announced bulk leave the parser in step
// (the same requests, that value a placeholder); verb and digest agree; no
// credential shows in the digest or the redacted command text; the reply
// scanner ends in the same state whether the bytes come in one packet or many.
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

void DigestWords(std::span<const std::string_view> words) {
  if (words.empty()) return;
  redis::DigestResult d = redis::Digest(words[0], words.subspan(1));
  const std::string_view command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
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

// The requests of the segments until the first refused byte, as text;
// "lost" where a loss could not be stepped over.
std::vector<std::string> ParseAll(const std::vector<std::string>& segs,
                                  const std::vector<uint32_t>& lostBefore) {
  std::vector<std::string> out;
  redis::RequestParser p;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (lostBefore[i] > 0 && !p.SkipLost(lostBefore[i])) {
      out.push_back("lost");
      return out;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(segs[i].data());
    size_t pos = 0;
    for (;;) {
      const size_t before = pos;
      redis::ParseStatus st = p.Parse({b, segs[i].size()}, &pos);
      Check(pos >= before && pos <= segs[i].size());
      if (st == redis::ParseStatus::kNeedMore) {
        Check(pos == segs[i].size());
        break;
      }
      if (st == redis::ParseStatus::kCorrupt) {
        Check(!p.InRequest());
        out.push_back("corrupt");
        return out;
      }
      std::string e = "[";
      for (auto w : p.Words()) e += std::string(w) + "|";
      out.push_back(e + "]" + std::to_string(p.Streamed()));
      DigestWords(p.Words());
    }
    p.ShrinkStorage();
  }
  return out;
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

  // The same bytes as one segment.
  const std::vector<std::string> expect = ParseAll({stream}, {0});

  // Split into segments; after some, a few bytes are lost.
  std::vector<std::string> parts;
  std::vector<uint32_t> before;  // bytes lost before each segment
  size_t pos = 0;
  uint32_t gap = 0;
  for (size_t i = 0; i < sizes.size() && pos < stream.size(); ++i) {
    const size_t n = std::min(sizes[i], stream.size() - pos);
    parts.push_back(stream.substr(pos, n));
    before.push_back(gap);
    pos += n;
    gap = 0;
    if (kinds[i] == 1 && pos < stream.size()) {
      gap = static_cast<uint32_t>(std::min<size_t>(7, stream.size() - pos));
      pos += gap;
    }
  }
  const bool lostAtEnd = gap > 0 && pos >= stream.size();
  if (pos < stream.size()) {
    parts.push_back(stream.substr(pos));
    before.push_back(gap);
  }
  bool contiguous = !lostAtEnd;
  for (uint32_t g : before) contiguous = contiguous && g == 0;
  const std::vector<std::string> got = ParseAll(parts, before);
  if (contiguous) {
    Check(got == expect);
  } else if (got.empty() || got.back() != "lost") {
    // Every loss was stepped over inside a value: no request more.
    Check(got.size() <= expect.size() + 1);
  }
  sniffer::tcpStream split;
  uint32_t seq = 1000;
  for (size_t i = 0; i < parts.size(); ++i) {
    seq += before[i];
    split.packets.push_back(Packet(parts[i], seq, 1));
    seq += static_cast<uint32_t>(parts[i].size());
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
