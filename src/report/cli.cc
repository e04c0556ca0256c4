/*
 * Runs the report program from its arguments to the written report. ReportMain checks the options,
 * blocks the signals, opens the capture and runs it on a second thread, while its own thread waits
 * for signals, stops the capture and prints live rows and progress. Decoded traffic reaches the
 * Collector through the handler factory; once the runner is joined, the collector's Report is
 * completed with the capture's facts and the loss counters, then rendered. The report goes to out,
 * while errors, warnings and progress go to err.
 */
#include "report/cli.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/membudget.h"
#include "config/flagset.h"
#include "log/log.h"
#include "redis/conn.h"
#include "redis/digest.h"
#include "redis/losses.h"
#include "report/capture.h"
#include "report/collect.h"
#include "report/decode.h"
#include "report/render.h"
#include "sniffer/reassembly.h"

namespace twa::report {
namespace {

constexpr const char* kName = "de-ravaz-uziva-report";

// The initial values are the defaults. Register hands out pointers to these fields, so an Options
// must stay in place for as long as its flag set is used.
struct Options {
  std::string binding = "0.0.0.0:6379";
  bool json = false;
  int64_t top = 10;
  std::string digestMode = "default";
  bool hideKeys = false;
  std::string device;
  Duration duration{0};
  int64_t memBudget = int64_t{64} << 20;
  Duration interval{0};
  bool help = false;
  std::vector<std::string> files;
};

void Register(config::FlagSet& fs, Options& o) {
  fs.Var(std::make_unique<config::StringValue>(&o.binding), "binding",
         "the Redis servers: HOST:PORT[,HOST:PORT...]; an address of 0.0.0.0, :: or none means "
         "any address");
  fs.Var(std::make_unique<config::BoolValue>(&o.json), "json", "write the report as JSON");
  fs.Var(std::make_unique<config::IntValue>(&o.top), "top", "rows per ranked list (0 for all)");
  fs.Var(std::make_unique<config::StringValue>(&o.digestMode), "digest-mode",
         "how much of a command its digest keeps: default, aggressive, hexterminator or cmdonly");
  fs.Var(std::make_unique<config::BoolValue>(&o.hideKeys), "hide-keys",
         "leave key texts out (digests only), for reports that leave the host");
  fs.Var(std::make_unique<config::StringValue>(&o.device), "device",
         "capture live on this device (lo, eth0, any) instead of reading files");
  fs.Var(std::make_unique<config::DurationValue>(&o.duration), "duration",
         "live capture: stop after this long (0 runs until interrupted)");
  fs.Var(std::make_unique<config::IntValue>(&o.memBudget), "mem-budget",
         "bytes for what the capture makes the report keep (held packets, commands waiting for "
         "replies); beyond it the connections holding the most give theirs up (0 for no budget)");
  fs.Var(std::make_unique<config::DurationValue>(&o.interval), "interval",
         "add a timeline of this interval (commands/s, p50/p99/max, errors, losses); a live "
         "capture prints its rows as they pass");
  fs.Var(std::make_unique<config::BoolValue>(&o.help), "help", "show this help");
  // Shares the field of -help; Usage leaves this one out so that the option is listed once.
  fs.Var(std::make_unique<config::BoolValue>(&o.help), "h", "show this help");
}

std::string Usage(const config::FlagSet& fs) {
  std::string out = Format(
      "usage: %s -binding HOST:PORT[,HOST:PORT...] [-json] [-top N] [-digest-mode M] "
      "[-hide-keys] [-interval D] FILE.pcap...\n"
      "       %s -binding HOST:PORT -device DEVICE [-duration 60s] [-json] ...\n\n"
      "Reports what is slow and what is hot on Redis servers, from capture files or a live\n"
      "capture (which needs capture rights); Ctrl-C ends a capture early and still reports.\n\n",
      kName, kName);
  fs.VisitAll([&](const config::Flag& f) {
    if (f.name == "h") return;
    out += "  -" + f.name;
    if (!f.value->IsBoolFlag()) out += " value";
    out += "\n    \t" + f.usage;
    // A default that is empty or means off or zero is not worth showing, so only the others get a
    // "(default ...)".
    if (!f.def_value.empty() && f.def_value != "false" && f.def_value != "0" &&
        f.def_value != "0s") {
      out += " (default " + Quote(f.def_value) + ")";
    }
    out += "\n";
  });
  return out;
}

// Options may follow the files, too.
Error ParseArgs(const std::vector<std::string>& args, config::FlagSet& fs, Options& o) {
  // Each round lets the flag set take the options at the front, then moves the files that follow
  // into o.files. With "a.pcap -json b.pcap" the first round takes a.pcap, the second parses -json
  // and takes b.pcap.
  std::vector<std::string> rest = args;
  while (true) {
    if (Error e = fs.Parse(rest)) return e;
    rest = fs.Args();
    size_t i = 0;
    // A lone "-" and an empty argument count as files, not as options.
    while (i < rest.size() && (rest[i].empty() || rest[i][0] != '-' || rest[i] == "-")) {
      o.files.push_back(rest[i++]);
    }
    if (i == rest.size()) return {};
    // After "--" the remaining arguments are files, even those that begin with a dash.
    if (rest[i] == "--") {
      o.files.insert(o.files.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
      return {};
    }
    // Drops the files already taken, so that the next Parse starts at an option and the loop moves
    // forward.
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Progress(std::FILE* err, uint64_t commands, uint64_t packets, Duration elapsed,
              const std::vector<redis::Loss>& lossesAtStart) {
  // Minutes are not folded into hours: 125 seconds show as 2:05 and 3725 seconds as 62:05.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const std::string lost = redis::LossesSeen(redis::LossesSince(lossesAtStart));
  std::string line =
      Format("\r  %s commands, %s packets, %d:%02d elapsed, %s", FormatCount(commands),
             FormatCount(packets), s / 60, s % 60, lost.empty() ? "nothing lost" : "lost: " + lost);
  // The line starts with a carriage return and ends by clearing to the end of the row, so a
  // shorter line leaves nothing of a longer one behind. It has no newline, hence the flush.
  std::fprintf(err, "%s\033[K", line.c_str());
  std::fflush(err);
}

}  // namespace

int ReportMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Taken before any work: the progress line and the report show only what was lost since this
  // point.
  const std::vector<redis::Loss> lossesAtStart = redis::Losses();
  Options o;
  config::FlagSet fs(kName);
  Register(fs, o);
  if (Error e = ParseArgs(args, fs, o)) {
    std::fprintf(err, "%s\n%s", e.Message().c_str(), Usage(fs).c_str());
    return 2;
  }
  // Comes before the checks below, so that asking for help without naming a file is no usage
  // error.
  if (o.help) {
    std::fputs(Usage(fs).c_str(), out);
    return 0;
  }
  auto usageError = [&](const std::string& msg) {
    std::fprintf(err, "%s: %s\n%s", kName, msg.c_str(), Usage(fs).c_str());
    return 2;
  };
  if (o.top < 0) return usageError("-top must not be negative");
  auto mode = redis::ParseDigestMode(o.digestMode);
  if (!mode) return usageError(Format("unknown -digest-mode %q", o.digestMode));
  // After this check and the next, exactly one of files and device is set. The code below relies
  // on it and takes an empty o.files to mean a live capture.
  if (!o.files.empty() && !o.device.empty()) {
    return usageError("give capture files or -device, not both");
  }
  if (o.files.empty() && o.device.empty()) {
    return usageError("no capture file given (or -device for a live capture)");
  }
  if (!o.files.empty() && o.duration.count() != 0) {
    return usageError("-duration is for a live capture (-device)");
  }
  if (o.duration.count() < 0) return usageError("-duration must not be negative");
  if (o.interval.count() < 0) return usageError("-interval must not be negative");
  if (o.interval.count() > 0 && o.interval < std::chrono::milliseconds(1)) {
    return usageError("-interval must be at least 1ms");
  }

  // The digest mode and the memory budget are set before the capture opens, so they hold from the
  // first command decoded.
  redis::SetDigestMode(*mode);
  budget::SetLimit(o.memBudget);
  if (log::Level() > log::WARN) log::SetLevel(log::WARN);

  // Signals are taken below, on this thread; no other thread may get them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigset_t old;
  // A new thread inherits the mask of the thread that starts it, so this has to come before the
  // runner starts. Blocked signals stay pending until sigtimedwait below picks them up.
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  // Puts the caller's mask back on every return from here on. Declared before the collector and
  // the capture, it is destroyed after both.
  struct Restore {
    sigset_t m;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &m, nullptr); }
  } restore{old};

  Collector::Options copts;
  copts.keepKeys = !o.hideKeys;
  copts.interval = o.interval;
  // The handlers keep a pointer to the collector, so it is declared before the capture and
  // outlives it.
  Collector collector(copts);
  CaptureSpec spec{o.binding, o.files, o.device};
  auto cap = Capture::Open(spec, ReportHandlerFactory(&collector));
  if (!cap) {
    std::fprintf(err, "%s: %s\n", kName, cap.error().Message().c_str());
    return 1;
  }

  if (o.files.empty()) {
    // Like tcpdump's "listening on": from here on the traffic is captured.
    std::string on;
    for (const auto& s : (*cap)->Facts().sources) on += (on.empty() ? "" : ", ") + s;
    std::fprintf(err, "%s: capturing on %s for %s; %s\n", kName, on.c_str(), o.binding.c_str(),
                 o.duration.count() > 0 ? "stops after -duration or at Ctrl-C"
                                        : "Ctrl-C ends the capture and reports");
    std::fflush(err);
  }

  // Guards done and runErr, which the runner sets and the loop below watches.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error runErr;
  std::thread runner([&] {
    // Runs without the lock; holding it here would block the loop below for the whole capture.
    Error e = (*cap)->Run();
    std::lock_guard<std::mutex> l(mu);
    runErr = e;
    done = true;
    cv.notify_all();
  });

  const bool tty = isatty(fileno(err)) == 1;
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  // One second in the past, so that the first pass already draws the progress line.
  auto lastProgress = start - std::chrono::seconds(1);
  // Live timeline rows: whole intervals that ended a second ago (replies
  // still on their way), on standard error beside the progress line.
  const bool liveRows = o.files.empty() && o.interval.count() > 0;
  // Wall time, as the rows are laid out by packet times; the elapsed time and -duration use the
  // steady clock, which clock changes don't move.
  pcap::PacketTime rowsFrom =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  bool rowsHead = true;
  for (;;) {
    {
      // The lock is dropped before the wait below, so that the runner can report its end
      // meanwhile.
      std::unique_lock<std::mutex> l(mu);
      if (done) break;
    }
    // Paces the loop: without a signal, sigtimedwait returns after 200 ms and the rest of the pass
    // runs. The end of the capture is therefore noticed up to that much later.
    timespec wait{0, 200'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &wait);
    const auto now = std::chrono::steady_clock::now();
    if (sig == SIGINT || sig == SIGTERM) interrupted = true;
    const bool timeUp = o.duration.count() > 0 && now - start >= o.duration;
    // Repeated while the capture runs, so that a sniffer that was just
    // starting is stopped as well.
    if (interrupted || timeUp) (*cap)->Stop();
    if (liveRows) {
      const pcap::PacketTime upTo =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
          std::chrono::seconds(1);
      // With a 10s interval and a start at 12:00:03, the first row is the one from 12:00:10 to
      // 12:00:20, and it is printed on the first pass from 12:00:21 on.
      auto rows = collector.Intervals(rowsFrom, upTo);
      if (!rows.empty()) {
        std::string text = RenderIntervals(rows, o.interval, rowsHead);
        rowsHead = false;
        // The end of the last row printed, so the next call goes on with the following interval
        // and neither repeats nor skips one.
        rowsFrom = rows.back().start + o.interval;
        // On a terminal, wipes the progress line first; the row takes its place and the progress
        // line is drawn again below it.
        std::fprintf(err, "%s%s", tty ? "\r\033[K" : "", text.c_str());
        std::fflush(err);
      }
    }
    if (tty && now - lastProgress >= std::chrono::seconds(1)) {
      Progress(err, collector.Commands(), (*cap)->Packets(), now - start, lossesAtStart);
      lastProgress = now;
    }
  }
  // The loop ends only once done is set, so this wait is short. After it, runErr can be read
  // without the lock.
  runner.join();
  if (tty) std::fprintf(err, "\r\033[K");
  if (runErr) {
    std::fprintf(err, "%s: %s\n", kName, runErr.Message().c_str());
    return 1;
  }

  CaptureFacts facts = (*cap)->Facts();
  for (const auto& w : facts.warnings) std::fprintf(err, "%s: warning: %s\n", kName, w.c_str());
  if (const budget::Stats b = budget::GetStats(); b.giveUps > 0) {
    std::fprintf(err,
                 "%s: warning: the memory budget of %lld bytes was reached %llu times: "
                 "connections gave up %llu bytes held, %llu commands waiting for replies among "
                 "them\n",
                 kName, static_cast<long long>(b.limit), static_cast<unsigned long long>(b.giveUps),
                 static_cast<unsigned long long>(b.bytesGivenUp),
                 static_cast<unsigned long long>(redis::PendingGivenUp()));
  }
  Report r = collector.Build(static_cast<size_t>(o.top));
  r.sources = facts.sources;
  r.binding = o.binding;
  r.first = facts.first;
  r.last = facts.last;
  // Only a file capture counts as cut short: Ctrl-C is the ordinary way to end a live one.
  r.interrupted = interrupted && !o.files.empty();
  r.unaccounted.decodeErrors = facts.decodeErrors;
  const sniffer::StreamLoss loss = sniffer::GetStreamLoss();
  r.unaccounted.holes = loss.holes;
  r.unaccounted.holeBytes = loss.holeBytes;
  r.unaccounted.discardedBytes = loss.discardedBytes;
  r.unaccounted.encrypted = facts.encrypted;
  for (const redis::Loss& l : redis::LossesSince(lossesAtStart)) {
    r.unaccounted.losses.push_back({std::string(l.label), std::string(l.metric), l.value});
  }
  std::string text = o.json ? RenderJSON(r) : RenderText(r);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace twa::report
