// The state of one agent run: the queues and signals its tasks meet through,
// shared by the start-up, the capture and the shutdown. Main thread only;
// the tasks hold their own references to the queues they use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/features.h"
#include "app/agent.h"
#include "base/chan.h"
#include "base/duration.h"
#include "checkin/checkin.h"
#include "config/config.h"
#include "dbagent/tags.h"
#include "expose/server.h"
#include "polytick/polytick.h"
#include "queryagent/capstats.h"
#include "queryagent/fanout.h"
#include "queryagent/metricslink.h"
#include "queryagent/sampler.h"
#include "sniffer/filter.h"
#include "sniffer/sniffer.h"
#include "telemetry/sample.h"

namespace twa::app::snifferagent {

// Waits until every capture in ended has signalled its end. A capture that
// began after the others were told to stop never heard it: while one is
// still running, stopAll tells them all again every period.
void WaitForCaptures(const std::vector<std::shared_ptr<Signal>>& ended, Duration period,
                     const std::function<void()>& stopAll);

// The watchdog's action after 61 minutes without traffic: an event, the
// Pcap state in error naming that event, and a check-in at once. A dry run,
// or a run without an API client, only watches: the action does nothing.
std::function<void()> NoTrafficAction(std::shared_ptr<api::Client> client,
                                      std::shared_ptr<checkin::State> pcapState, uint64_t host,
                                      std::string agentName, bool dryRun);

class AgentRun {
 public:
  AgentRun(const config::Config& cfg, const Options& o, Settings& s, bool synResponses,
           sniffer::TcpConnectionHandlerFactory factory);

  void StartUp();
  // Runs the capture (file, helper or devices) on this thread until it ends.
  void Capture();
  void ShutDown();

 private:
  // Start-up steps, in order.
  void takeLock();
  void startHub();
  void logStartLine();
  void startSignalHandler();
  void reportConfig();
  void startQueryLog();
  void startProfiling();
  void checkIn();
  void createSampleQueues();
  void startMetricsLink();
  void createDoneSignals();
  void startApiTasks();
  void initFeatures();
  void startFanOut();
  void createDigestStates();
  void startQueryTags();
  void startExposition();
  void startSampleMetrics();
  void startDigestTracking();
  void startSampleStats();
  void startSnifferEvents();
  void startSynResponseEvents();
  void startLoginFailureEvents();
  void startAggregatorSender();

  void startForcedExitWatcher();
  // No service API at all: no step talks to one.
  bool standalone() const { return !s_.client; }

  // Capture.
  void captureFile();
  void captureHelper();
  void captureDevices();
  sniffer::CaptureSettings captureSettings() const;
  void configureSniffer(sniffer::TcpConnectionSniffer& sn) const;
  void runOnThisThread(sniffer::TcpConnectionSniffer& sn);
  void startPacketStats(const std::string& device,
                        const std::shared_ptr<sniffer::TcpConnectionSniffer>& sn, bool first);
  void startWatchdog(const std::vector<std::string>& deviceFilter);
  void sendIPv6Event(const std::string& error);
  void waitForExtraCaptures();

  const config::Config& cfg_;
  const Options& o_;
  Settings& s_;
  const bool synResponses_;
  sniffer::TcpConnectionHandlerFactory factory_;
  const std::string agentName_;
  const std::string version_;

  std::shared_ptr<polytick::Ticker> hub_;
  std::shared_ptr<telemetry::SampleChan> samples_;
  std::shared_ptr<Chan<api::QuerySample>> querySamples_;   // absent with disable-sampling
  std::shared_ptr<Signal> sampleConsumerDone_;             // absent without a consumer
  std::shared_ptr<queryagent::LinkStop> metricsLinkStop_;  // absent in a dry run
  std::shared_ptr<Signal> aggregatorDone_;
  bool aggregatorSends_ = false;  // the sender runs (not drained: dry run, no aggr-uri)
  std::shared_ptr<Signal> watchdogStop_;
  std::shared_ptr<Signal> sampleStatsDone_;
  bool queryLogOpen_ = false;
  std::vector<queryagent::QueryEventChanPtr> fanOut_;
  std::shared_ptr<queryagent::SampleDigestStateChan> digestStates_;
  std::shared_ptr<twa::dbagent::QueryTagChan> queryTags_;  // with enable-query-tags
  std::shared_ptr<Chan<sniffer::ConnectionState>> connectionEvents_;
  std::shared_ptr<Chan<Duration>> synResponseEvents_;  // only when asked for
  std::shared_ptr<Signal> loginFailuresDone_;
  std::shared_ptr<queryagent::LoginEventChan> loginEvents_;
  std::shared_ptr<features::Feature> queryMetrics_;
  std::shared_ptr<checkin::State> pcapState_;
  // Closed when the capture of each device but the last has ended.
  std::vector<std::shared_ptr<Signal>> extraCapturesDone_;
  // The Prometheus endpoint (with prometheus-listen) and what it reads of
  // the capture: the sniffers (added as they are made) and the connection
  // events' totals.
  struct ExposedCapture {
    std::mutex mu;
    std::vector<std::weak_ptr<sniffer::TcpConnectionSniffer>> sniffers;  // guarded by mu
    queryagent::ConnectionEventTotals connectionEvents{};
  };
  std::shared_ptr<expose::Registry> exposition_;
  std::unique_ptr<expose::Server> exposeServer_;
  std::shared_ptr<ExposedCapture> exposedCapture_ = std::make_shared<ExposedCapture>();
};

}  // namespace twa::app::snifferagent
