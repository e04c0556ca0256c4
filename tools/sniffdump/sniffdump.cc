// sniff-dump: replays a capture file through a connection sniffer whose
// decoder only records, and prints every decoder call as it happens:
//
//   sniff-dump [-mode sync|async|auto] [-max-conn N] [-limit N] [-quiet]
//              FILE HOST:PORT[,HOST:PORT...]
//
// Each line: connection number, call, capture time (or "-" for the zero
// time), readable bytes (or "nil" without a reader) and the first bytes
// delivered. The decoder consumes whatever is readable, as a protocol
// decoder that understood every byte would. Ends with a summary.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/format.h"
#include "sniffer/filter.h"
#include "sniffer/reader.h"
#include "sniffer/sniffer.h"

namespace {

using namespace twa;
using namespace twa::sniffer;

// The lock and the atomic counters below let handlers of different connections run on different
// threads.
std::mutex gOut;
std::atomic<int> gConns{0};
std::atomic<uint64_t> gRequestBytes{0}, gResponseBytes{0}, gDiscarded{0};
// A plain bool is enough because it is written only during argument parsing, before Run starts.
bool gQuiet = false;

// Treats the tick count as nanoseconds. The padding to nine digits matters: 5000000042 prints as
// 5.000000042, not 5.42.
std::string TimeText(pcap::PacketTime t) {
  if (t == pcap::PacketTime{}) return "-";
  auto ns = t.time_since_epoch().count();
  return Format("%d.%09d", ns / 1000000000, ns % 1000000000);
}

class PrintingHandler : public TcpConnectionHandler {
 public:
  // The atomic increment gives each handler its own number, starting at 1, and leaves gConns as
  // the connection total for the summary.
  PrintingHandler() : id_(++gConns) {}

  void OnClear() override {
    print("OnClear", "");
    req_.Reset();
    resp_.Reset();
  }
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {
    print("OnReset", "");
    req_.Reset();
    resp_.Reset();
  }
  DecoderResponse OnRequest(pcap::PacketTime t, TcpReader* r) override { return on(true, t, r); }
  DecoderResponse OnResponse(pcap::PacketTime t, TcpReader* r) override { return on(false, t, r); }

 private:
  // Shared path for both directions: restore the saved position, read what is there, then either
  // clear the reader or save the position for the next call. DecoderDone is returned only when the
  // read reached the end of the last packet.
  DecoderResponse on(bool request, pcap::PacketTime t, TcpReader* r) {
    const char* name = request ? "OnRequest" : "OnResponse";
    Offset& saved = request ? req_ : resp_;
    // Without a reader there is nothing to resume, so the saved position is dropped. Only the
    // request side counts towards the discarded total.
    if (r == nullptr) {
      if (request) ++gDiscarded;
      saved.Reset();
      print(name, TimeText(t) + " nil");
      return DecoderNeedMore;
    }
    // Taken from the first request that has a reader; lines printed before that show "?" for the
    // client.
    if (request && client_.empty()) client_ = r->GetOrigin();
    // Measured before Load, whereas the buffer is sized after it, so n= and read= can differ when
    // a position was saved earlier.
    const uint32_t readable = r->RemainingBytes();
    r->Load(saved);
    std::string got(r->RemainingBytes(), '\0');
    auto res = r->Read({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    got.resize(res.n);
    (request ? gRequestBytes : gResponseBytes) += got.size();
    const auto& ps = r->Stream().packets;
    const Offset pos = r->Pos();
    DecoderResponse out = DecoderNeedMore;
    // Adding 1 to the index, rather than subtracting from size(), avoids unsigned wraparound on an
    // empty list, and the empty() test keeps ps from being indexed then. With three packets, the
    // last of 100 bytes, index 2 and offset 100 is the end; index 1 is not.
    if (pos.packetIx + 1 >= ps.size() &&
        (ps.empty() || pos.packetOffset >= ps[pos.packetIx].Payload.size())) {
      // The saved offset refers to packets that are now cleared, so both must be reset together.
      r->Clear();
      saved.Reset();
      out = DecoderDone;
    } else {
      r->TrimAndSave(&saved);  // a hole: keep the tail for later
    }
    std::string preview = got.substr(0, 48);
    print(name, Format("%s n=%d read=%d %s", TimeText(t), readable, got.size(), Quote(preview)));
    return out;
  }

  // Quiet mode drops only these lines; on() updates its byte and discard counters before calling
  // here, so the summary stays complete.
  void print(const char* call, const std::string& rest) {
    if (gQuiet) return;
    std::lock_guard<std::mutex> l(gOut);
    std::printf("conn %d %s %s %s\n", id_, client_.empty() ? "?" : client_.c_str(), call,
                rest.c_str());
  }

  int id_;
  std::string client_;
  // One resume position per direction, so a request left half read does not disturb the responses.
  Offset req_, resp_;
};

// The table is indexed by the numeric ConnectionState value, so its order must follow that enum.
// Values outside 1 to 9 give "?".
const char* EventName(int e) {
  static const char* names[] = {"",           "open.syn",  "open.nosyn",   "open.hint",
                                "close.fin",  "close.rst", "close.lru",    "close.hint",
                                "close.decoder", "encrypted"};
  return e >= 1 && e <= 9 ? names[e] : "?";
}

int Usage() {
  std::fprintf(stderr,
               "usage: sniff-dump [-mode sync|async|auto] [-max-conn N] [-limit N] [-quiet] FILE "
               "HOST:PORT[,HOST:PORT...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CapSyncMode mode = CapSyncModeSync;
  uint32_t maxConn = 10000;
  int i = 1;
  // Only -quiet stands alone. The other options test for a following argument first, so one
  // without its value falls through to Usage.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (a == "-quiet") {
      gQuiet = true;
    } else if (i + 1 < argc && a == "-mode") {
      std::string m = argv[++i];
      if (m == "sync") {
        mode = CapSyncModeSync;
      } else if (m == "async") {
        mode = CapSyncModeAsync;
      } else if (m == "auto") {
        mode = CapSyncModeAuto;
      } else {
        return Usage();
      }
    } else if (i + 1 < argc && a == "-max-conn") {
      maxConn = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (i + 1 < argc && a == "-limit") {
      SetStreamLengthLimit(std::atoi(argv[++i]));
    } else {
      return Usage();
    }
  }
  if (argc - i != 2) return Usage();

  CaptureSettings settings;
  settings.handlerFactory = [] { return std::make_unique<PrintingHandler>(); };
  auto s = NewTcpDumpSniffer(argv[i], argv[i + 1], settings);
  if (!s) {
    std::fprintf(stderr, "sniff-dump: %s\n", s.error().Message().c_str());
    return 1;
  }
  // Nothing drains this channel while Run is working; the events are read afterwards, so it is
  // given room for 1048576 of them.
  auto events = std::make_shared<Chan<ConnectionState>>(1 << 20);
  (*s)->ConnectionEvent = events;
  (*s)->SetSyncMode(mode);
  (*s)->Run(maxConn);

  uint64_t counts[10] = {};
  std::optional<ConnectionState> ev;
  // TryRecv does not wait, which suits a channel that is not closed here: the loop stops at the
  // first result that is not an item.
  while (events->TryRecv(&ev) == Chan<ConnectionState>::TryResult::kItem) {
    if (*ev <= 9) ++counts[*ev];
  }
  std::printf("connections %d, request bytes %llu, response bytes %llu, discarded requests %llu\n",
              gConns.load(), static_cast<unsigned long long>(gRequestBytes.load()),
              static_cast<unsigned long long>(gResponseBytes.load()),
              static_cast<unsigned long long>(gDiscarded.load()));
  for (int e = 1; e <= 9; ++e) {
    if (counts[e]) std::printf("event %s %llu\n", EventName(e), static_cast<unsigned long long>(counts[e]));
  }
  return 0;
}
