// The agent's run: start-up in its fixed order, the capture, and the orderly
// shutdown once capture has ended.
#include "app/internal/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "aggregator/agent.h"
#include "api/agentcheckin.h"
#include "api/traffic.h"
#include "app/identity.h"
#include "base/membudget.h"
#include "base/ticker.h"
#include "checkin/checkin.h"
#include "dbagent/metrics.h"
#include "dbagent/tags.h"
#include "expose/server.h"
#include "log/log.h"
#include "queryagent/digestqueue.h"
#include "queryagent/metricslink.h"
#include "queryagent/querylog.h"
#include "queryagent/sampler.h"
#include "queryagent/tracker.h"
#include "redis/conn.h"
#include "redis/losses.h"
#include "sniffer/reassembly.h"
#include "supervise/signals.h"
#include "supervise/supervise.h"

namespace twa::app::snifferagent {

using namespace std::chrono_literals;

// The run object lives on this stack through all three phases. StartUp creates the queues and
// starts the tasks that read and fill them, Capture runs in between, and ShutDown closes the
// queues from the producers' end towards the consumers', waiting for a task wherever the next step
// depends on its being done. The tasks hold shared pointers and copies instead of the run object;
// the one exception is a plain pointer to the settings.
void RunSnifferAgent(const config::Config& cfg, const Options& o, Settings& s, bool synResponses,
                     sniffer::TcpConnectionHandlerFactory factory) {
  AgentRun run(cfg, o, s, synResponses, std::move(factory));
  run.StartUp();
  run.Capture();
  run.ShutDown();
}

AgentRun::AgentRun(const config::Config& cfg, const Options& o, Settings& s, bool synResponses,
                   sniffer::TcpConnectionHandlerFactory factory)
    : cfg_(cfg),
      o_(o),
      s_(s),
      synResponses_(synResponses),
      factory_(std::move(factory)),
      agentName_(kAgentName),
      version_(kVersion) {}

namespace {

// A periodic task's subscription, withdrawn on every way out of the task body.
struct Subscription {
  std::shared_ptr<polytick::Subscriber> sub;
  Subscription(polytick::Ticker& hub, const std::string& name) : sub(hub.Subscribe(name)) {}
  // ShutDown waits for the hub to finish, and a subscriber that has not left can hold that up
  // until the forced exit.
  ~Subscription() { sub->Unsubscribe(); }
  polytick::TickChan& C() { return sub->C(); }
};

// Reads and discards a queue until it is closed.
template <class T>
void drain(Chan<T>& ch) {
  // Recv comes back empty only once the queue is closed and has no items left, so whatever was
  // queued before the close is taken out too.
  while (ch.Recv()) {
  }
}

}  // namespace

void AgentRun::StartUp() {
  takeLock();                 // 1
  startHub();                 // 2
  logStartLine();             // 3
  startSignalHandler();       // 4
  reportConfig();             // 5
  startQueryLog();            // 6
  startProfiling();           // 7
  checkIn();                  // 8
  createSampleQueues();       // 9, 10
  startMetricsLink();         // 11
  createDoneSignals();        // 12
  startApiTasks();            // 13
  initFeatures();             // 14
  startFanOut();              // 15
  createDigestStates();       // 16
  startQueryTags();           // 17
  startExposition();          // the Prometheus endpoint, when asked for
  startSampleMetrics();       // 18
  startDigestTracking();      // 19
  startSampleStats();         // 20
  startSnifferEvents();       // 21
  startSynResponseEvents();   // 22
  startLoginFailureEvents();  // 23
  startAggregatorSender();    // 24
}

void AgentRun::takeLock() {
  if (supervise::IsSupervisorChild()) return;
  if (Error e = supervise::LockProcess(o_.lock_dir, Format("%s_%d", agentName_, o_.host_id))) {
    // A lock file that cannot even be opened (a directory this user may not
    // write) is no sign of another instance: say what failed.
    if (e.Is(supervise::ErrLockHeld()))
      std::fputs("another instance appears to be running\n", stderr);
    else
      std::fputs(Format("cannot take the single-instance lock: %s\n", e).c_str(), stderr);
    log::internal::FlushStdio();
    _exit(5);
  }
}

void AgentRun::startHub() { hub_ = polytick::New(1s, 1s); }

void AgentRun::logStartLine() {
  const std::string ipv6 = o_.support_ipv6->String();
  const std::string ipv6Text =
      (ipv6 == "auto" ? "auto->" : "") + std::string(s_.supportIPv6 ? "enabled" : "disabled");
  const std::string subsampling =
      o_.capture_subsampling > 0 ? Format("subsampling 2**%d, ", o_.capture_subsampling) : "";
  // Where the run sends: the aggregator and the API, either of them or none.
  const bool aggregator = !o_.aggr_uri.Items().empty();
  std::string sending;
  if (!standalone()) {
    sending = aggregator ? Format("sending to %v and %s", o_.aggr_uri.Items(), o_.api_uri)
                         : Format("sending to %s", o_.api_uri);
  } else {
    sending = aggregator ? Format("sending to %v, standalone", o_.aggr_uri.Items())
                         : "sending nothing, standalone";
  }
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
      "maxDigestSlots=%d, %s%s",
      agentName_, version_, o_.capture_mode, o_.num_procs, o_.host_id, s_.configuredBinding,
      ipv6Text, o_.max_conn, o_.max_query_slots, subsampling, sending);
}

void AgentRun::startSignalHandler() {
  supervise::ShutdownEventSender sendEvent;
  if (!standalone()) {
    sendEvent = [client = s_.client, host = o_.host_id](const std::string& message) {
      agentcheckin::SendShutdownEvent(*client, host, message);
    };
  }
  supervise::GoPlain("signals", [sendEvent, name = agentName_, version = version_] {
    supervise::HandleStandardSignals(sendEvent, name, version);
  });
  // From here on a signal (or the capture helper's interrupt) takes the
  // handler's path.
  supervise::StandardSignalsInstalled().Recv();
}

void AgentRun::reportConfig() {
  if (!o_.fetch_config || standalone()) return;
  std::map<std::string, api::ConfigElem> elems;
  for (const auto& [name, opt] : cfg_.CurrentConfig())
    elems[name] = api::ConfigElem{opt.Value, opt.Source, opt.Sensitive};
  auto res = s_.client->Agents.ReportConfig(o_.host_id, agentName_, elems);
  if (res.err) log::Warnf("can't report config to API: %s", res.err);
}

void AgentRun::startQueryLog() {
  if (o_.query_log.empty()) return;
  if (Error e = queryagent::OpenQueryLog(o_.query_log, o_.query_log_buffer_size)) {
    log::Debugf("couldn't open %s to log queries", o_.query_log);
    // A refused file (a link, a directory others may write) is said plainly.
    log::Warnf("query log not written: %s", e);
    return;
  }
  queryLogOpen_ = true;
  auto ticks = hub_->Subscribe("CsvWriter");
  supervise::GoPlain("CsvWriter", [ticks] {
    queryagent::QueryLogFlusher(ticks->C());
    ticks->Unsubscribe();
  });
}

void AgentRun::startProfiling() {
  if (o_.profiling.empty()) return;
  if (standalone()) {
    log::Warnf("profiling %s is off: profiles are sent to the API, and a standalone run has none",
               o_.profiling);
    return;
  }
  supervise::GoPlain(
      "profiling", [client = s_.client, host = o_.host_id, name = agentName_, what = o_.profiling] {
        log::Println(api::Profile(*client, host, name, what));
      });
}

void AgentRun::checkIn() {
  agentcheckin::Setup(agentName_, version_, cfg_.BuildVersion, s_.client);
  if (o_.dry_run || standalone()) return;
  agentcheckin::Send(o_.host_id);
  agentcheckin::SendStartupEvent(*s_.client, o_.host_id, agentName_, version_);
}

void AgentRun::createSampleQueues() {
  samples_ = std::make_shared<telemetry::SampleChan>(400);
  if (o_.disable_sampling) return;
  // With the 1024 places of QueryEvents() this gives 1024 / 10 = 102. When sampling is disabled
  // the pointer stays null; the tasks pass that null on, and ShutDown tests for it.
  querySamples_ = std::make_shared<Chan<api::QuerySample>>(QueryEvents()->Cap() / 10);
  if (o_.dry_run) {
    // This signal has one owner per run: the drain below in a dry run, the metrics link otherwise.
    // ShutDown waits on it without knowing which of the two it is.
    sampleConsumerDone_ = std::make_shared<Signal>();
    supervise::GoPlain("querySamples drain", [q = querySamples_, done = sampleConsumerDone_] {
      drain(*q);
      // The signal has capacity 0, so this send returns only once ShutDown has received it.
      done->Send(Unit{});
    });
  }
}

void AgentRun::startMetricsLink() {
  if (o_.dry_run) return;
  sampleConsumerDone_ = std::make_shared<Signal>();
  metricsLinkStop_ = std::make_shared<queryagent::LinkStop>();
  // The lambda keeps the shared pointers while the link runs, which keeps the raw pointers passed
  // below valid. The link is started with sampling disabled as well; q is null then.
  supervise::GoRobust([q = querySamples_, done = sampleConsumerDone_, stop = metricsLinkStop_,
                       runDir = o_.run_dir, host = o_.host_id, name = o_.metrics_agent_name] {
    queryagent::ConnectToMetrics(q.get(), *done, runDir, host, name, nullptr, stop.get());
  });
}

void AgentRun::createDoneSignals() {
  aggregatorDone_ = std::make_shared<Signal>();
  watchdogStop_ = std::make_shared<Signal>();
  sampleStatsDone_ = std::make_shared<Signal>();
}

void AgentRun::startApiTasks() {
  if (o_.dry_run || standalone()) return;
  supervise::GoRobust([hub = hub_, token = o_.api_token, host = o_.host_id] {
    Subscription ticks(*hub, "SendLoop");
    agentcheckin::SendLoop(token, host, ticks.C());
  });
  supervise::GoRobust([hub = hub_, samples = samples_, host = o_.host_id, name = agentName_] {
    auto state = checkin::StartWithTimeout("GetApiTraffic", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "GetApiTraffic");
    api::GetApiTraffic(*samples, host, name, ticks.C(), *state);
  });
}

void AgentRun::initFeatures() {
  queryMetrics_ = features::Register("Query Metrics", "On-host query metrics");
  queryMetrics_->SetState(features::Initializing);
  features::Register("Query Samples", "Query samples")
      ->SetState(o_.disable_sampling ? features::Disabled : features::Ok);
  // The states are published to the API only.
  if (!hub_ || standalone()) return;
  supervise::GoRobust([hub = hub_, client = s_.client, host = o_.host_id, name = agentName_] {
    Subscription ticks(*hub, "FeatureSendLoop");
    features::SendLoop(name, host, client.get(), ticks.C());
  });
}

void AgentRun::startFanOut() {
  // The last two arguments of FanOut add up to 2 either way, 2 and 0 with block_fanout or 1 and 1
  // without. The tasks rely on two outputs: index 0 feeds SampleMetrics and index 1 feeds
  // SampleStats.
  const int blocking = o_.block_fanout ? 2 : 1;
  fanOut_ = queryagent::FanOut(QueryEvents(), QueryEvents()->Cap(), blocking, 2 - blocking);
}

void AgentRun::createDigestStates() {
  // A negative size is raised to 0 before the cast, because -1 would otherwise become an enormous
  // unsigned capacity.
  digestStates_ = std::make_shared<queryagent::SampleDigestStateChan>(
      static_cast<size_t>(std::max<int64_t>(o_.digest_queue_size, 0)));
}

void AgentRun::startQueryTags() {
  if (!o_.enable_query_tags) return;
  queryTags_ = std::make_shared<twa::dbagent::QueryTagChan>(4096);
  supervise::GoRobust(
      [hub = hub_, tags = queryTags_, samples = samples_, slots = o_.max_tag_slots] {
        auto state = checkin::StartWithTimeout("ProcessTags", Duration::zero());
        checkin::ExitGuard exited(*state);
        Subscription ticks(*hub, "ProcessTags");
        twa::dbagent::ProcessTags(*tags, ticks.C(), *samples, slots);
      });
  log::Printf("Query Tags enabled");
}

void AgentRun::startExposition() {
  if (o_.prometheus_listen.empty()) return;
  expose::ExposeOptions eo{
      .prefix = "de_ravaz_uziva",
      .maxDigests = static_cast<size_t>(o_.prometheus_max_digests),
      .maxClients = static_cast<size_t>(o_.prometheus_max_clients),
      .clients = !o_.disable_caller_metrics,
      .windowSeconds = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(o_.prometheus_top_window).count()),
  };
  exposition_ = std::make_shared<expose::Registry>(eo);
  exposition_->SetCaptureSource([cap = exposedCapture_](expose::CaptureStats& cs) {
    std::vector<std::shared_ptr<sniffer::TcpConnectionSniffer>> live;
    {
      std::lock_guard l(cap->mu);
      for (const auto& w : cap->sniffers)
        if (auto sn = w.lock()) live.push_back(std::move(sn));
    }
    for (const auto& sn : live) {
      auto st = sn->GetPacketStats();
      if (!st) continue;  // its capture ended
      expose::DeviceStats d{
          .device = sn->Device(),
          .received = st->Received,
          .captured = st->Captured,
          .dropped = st->Dropped,
          .ifDropped = st->IfDropped,
          .tracked = st->ConnTracked,
          .workerStartFailures = sn->WorkerStartFailures(),
          .decodeErrors = {},
      };
      for (const auto& [reason, n] : st->DecodeErr) d.decodeErrors.emplace_back(reason, n);
      cs.devices.push_back(std::move(d));
    }
    for (size_t i = 0; i < cs.connectionEvents.size(); ++i)
      cs.connectionEvents[i] = cap->connectionEvents[i].load(std::memory_order_relaxed);
    const sniffer::StreamLoss loss = sniffer::GetStreamLoss();
    cs.holes = loss.holes;
    cs.holeBytes = loss.holeBytes;
    cs.discardedBytes = loss.discardedBytes;
    const redis::CommandLoss commands = redis::GetCommandLoss();
    cs.commandsUntimed = commands.untimed;
    cs.commandsUnanswered = commands.unanswered;
    cs.valuesStreamed = commands.valuesStreamed;
    const budget::Stats b = budget::GetStats();
    cs.budgetGiveUps = b.giveUps;
    cs.budgetBytesGivenUp = b.bytesGivenUp;
    cs.commandsGivenUp = redis::PendingGivenUp();
    cs.workersRefused = sniffer::WorkersRefused();
  });
  auto server = expose::Server::Start(o_.prometheus_listen, exposition_);
  if (!server) {
    // Said on the terminal too when the log goes to a file.
    if (o_.log_type != "stderr") std::fputs((server.error() + "\n").c_str(), stderr);
    log::Fatalf("%s", server.error());
  }
  exposeServer_ = std::move(*server);
  log::Printf("serving Prometheus metrics at http://%s/metrics", o_.prometheus_listen);
}

void AgentRun::startSampleMetrics() {
  twa::dbagent::MetricsOptions mo{
      .hostID = o_.host_id,
      .agentName = o_.metric_name_prefix,
      .disableCallerMetrics = o_.disable_caller_metrics,
      .dryRun = o_.dry_run,
      .subsampleScale = s_.subsampleScale,
      .observer = exposition_,
  };
  supervise::GoRobust([hub = hub_, events = fanOut_[0], samples = samples_, mo] {
    auto state = checkin::StartWithTimeout("SampleMetrics", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "SampleMetrics");
    Ticker<> minutes(60s);
    twa::dbagent::SampleMetrics(*events, *samples, ticks.C(), minutes.C(), state.get(), mo);
  });
}

void AgentRun::startDigestTracking() {
  queryagent::TrackOptions opts{
      .agentName = o_.metric_name_prefix,
      .maxAvgDigestRate = o_.max_avg_digest_rate,
      .autolimitDigestRate = o_.autolimit_digest_rate,
      .now = nullptr,
      .createEvent = nullptr,
  };
  // This task reads the digest states that the SampleStats task is given to fill, which is why
  // ShutDown closes that queue only after SampleStats has reported its end.
  supervise::GoRobust([hub = hub_, client = s_.client, states = digestStates_, samples = samples_,
                       host = o_.host_id, dry = o_.dry_run, opts] {
    auto state = checkin::StartWithTimeout("TrackSamplesDigests", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "TrackSamplesDigests");
    queryagent::TrackSamplesDigests(client.get(), *states, ticks.C(), *samples, host, dry, opts);
  });
}

void AgentRun::startSampleStats() {
  // Settings live until the process ends; the task reads them on every run.
  const Settings* settings = &s_;
  supervise::GoRobust([hub = hub_, client = s_.client, events = fanOut_[1],
                       querySamples = querySamples_, states = digestStates_,
                       done = sampleStatsDone_, settings, queueSize = o_.digest_queue_size,
                       slots = o_.max_query_slots, obfuscation = o_.query_obfuscation] {
    auto state = checkin::StartWithTimeout("SampleStats", Duration::zero());
    checkin::ExitGuard exited(*state);
    // Standalone, the queue only remembers which digests were seen (for the
    // query log): it announces nothing and needs no ticks.
    std::shared_ptr<polytick::Subscriber> ticks;
    std::expected<std::shared_ptr<queryagent::DigestQueue>, Error> queue;
    if (client) {
      ticks = hub->Subscribe("DigestQueue");
      queue = queryagent::NewDigestQueue(
          queueSize, slots, obfuscation,
          std::make_shared<queryagent::QueriesServiceAPI>(client->Queries), ticks->C());
    } else {
      queue = queryagent::NewLocalDigestQueue(slots);
    }
    if (!queue) log::Fatalf("%s", queue.error());  // start-up checked the sizes
    queryagent::SampleStats(*events, queue->get(), querySamples.get(), states.get(), false,
                            settings->samplerOptions, settings->startupFilters);
    if (ticks) ticks->Unsubscribe();
    // The last digests go out before the shutdown goes on and the process ends.
    (*queue)->Close();
    done->Send(Unit{});
  });
}

void AgentRun::startSnifferEvents() {
  connectionEvents_ = std::make_shared<Chan<sniffer::ConnectionState>>(64);
  supervise::GoRobust([hub = hub_, events = connectionEvents_, samples = samples_,
                       host = o_.host_id, dry = o_.dry_run, prefix = o_.metric_name_prefix,
                       cap = exposedCapture_] {
    auto state = checkin::StartWithTimeout("SampleSnifferEvents", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "SampleSnifferEvents");
    queryagent::SampleSnifferEvents(*events, ticks.C(), *samples, host, dry, prefix,
                                    &cap->connectionEvents);
  });
}

void AgentRun::startSynResponseEvents() {
  if (!synResponses_) return;
  // Stays null when SYN responses are not wanted, so users of the queue must test the pointer, as
  // ShutDown does.
  synResponseEvents_ = std::make_shared<Chan<Duration>>(64);
  supervise::GoRobust([hub = hub_, events = synResponseEvents_, samples = samples_,
                       host = o_.host_id, dry = o_.dry_run] {
    auto state = checkin::StartWithTimeout("SampleSynResponseEvents", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "SampleSynResponseEvents");
    queryagent::SampleSynResponseEvents(*events, ticks.C(), *samples, host, dry);
  });
}

void AgentRun::startLoginFailureEvents() {
  loginFailuresDone_ = std::make_shared<Signal>();
  loginEvents_ = std::make_shared<queryagent::LoginEventChan>(64);
  // The sampling task is not passed this queue as an argument, so it has to be registered before
  // the task starts.
  queryagent::SetLoginEvents(loginEvents_);
  supervise::GoRobust([hub = hub_, samples = samples_, host = o_.host_id, dry = o_.dry_run,
                       done = loginFailuresDone_] {
    auto state = checkin::StartWithTimeout("SampleLoginFailureEvents", Duration::zero());
    checkin::ExitGuard exited(*state);
    Subscription ticks(*hub, "SampleLoginFailureEvents");
    queryagent::SampleLoginFailureEvents(ticks.C(), *samples, host, dry, done.get());
  });
}

void AgentRun::startAggregatorSender() {
  // An empty aggr-uri sends no metrics, as a dry run does not.
  if (o_.dry_run || o_.aggr_uri.Items().empty()) {
    supervise::GoPlain("samples drain", [samples = samples_] { drain(*samples); });
    return;
  }
  aggregatorSends_ = true;
  const aggregator::Encoding encoding = o_.aggr_statsd_proto ? aggregator::Encoding::kStatsd
                                        : o_.aggr_bin_proto  ? aggregator::Encoding::kBinary
                                                             : aggregator::Encoding::kText;
  supervise::GoRobust([uris = o_.aggr_uri.Items(), encoding, name = cfg_.Name, samples = samples_,
                       done = aggregatorDone_] {
    aggregator::agent::SendToAggregator(uris, encoding, name, *samples, done.get());
  });
}

void AgentRun::ShutDown() {
  log::Println(redis::LossSummary(redis::Losses()));  // 0: every capture has ended
  QueryEvents()->Close();                                // 1: the fan-out closes its outputs
  watchdogStop_->Close();                                // 2
  connectionEvents_->Close();                            // 3
  sampleStatsDone_->Recv();                              // 4
  digestStates_->Close();                                // 5
  if (querySamples_) querySamples_->Close();             // 6
  if (metricsLinkStop_) metricsLinkStop_->Close();       // 7
  if (sampleConsumerDone_) sampleConsumerDone_->Recv();  // 8
  loginEvents_->Close();                                 // 9
  loginFailuresDone_->Recv();                            // 10
  hub_->Stop();                                          // 11
  startForcedExitWatcher();                              // 12
  hub_->FinishCh().Recv();                               // 13
  samples_->Close();                                     // 14
  if (aggregatorSends_) aggregatorDone_->Recv();         // 15
  log::Printf("%s version %s exiting main", agentName_, version_);  // 16
  if (synResponseEvents_) synResponseEvents_->Close();              // 17
  if (queryLogOpen_) queryagent::CloseQueryLog();
}

// Ends the process if the shutdown stalls: something still holds the hub, or
// the aggregator sender does not finish.
void AgentRun::startForcedExitWatcher() {
  supervise::GoPlain("forced exit", [hub = hub_, name = agentName_, version = version_] {
    std::this_thread::sleep_for(4s);
    std::vector<std::string> left;
    for (const auto& [sub, dropped] : hub->DroppedDetails())
      if (sub != "ticker") left.push_back(sub);
    if (!left.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, left);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    log::internal::FlushStdio();
    _exit(0);
  });
}

}  // namespace twa::app::snifferagent
