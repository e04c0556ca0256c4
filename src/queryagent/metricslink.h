// The link to the metrics agent on this host: this agent streams its
// full-text query samples to it and reads its records about the server
// back, each direction a gob record stream over the local link.
//
// Threads: ConnectToMetrics runs on its caller's thread (a robust task of the
// agent's run) and waits there until the link has ended. The link runs
// forwardSamples and collectServerVars on threads of their own, afresh on
// every connection; forwardSamples only writes to the connection and
// collectServerVars only reads from it. The queues are owned by the caller
// and must outlive ConnectToMetrics.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "base/chan.h"
#include "base/error.h"
#include "gob/gob.h"
#include "sniffer/reader.h"
#include "xnet/link.h"

namespace twa::queryagent {

using QuerySampleQueue = Chan<api::QuerySample>;
using ConninfoQueue = Chan<sniffer::MetricAgentData>;

// Where ConnectToMetrics publishes the link's stop signal for the agent's
// run, which closes it at shutdown. Safe from any thread.
class LinkStop {
 public:
  // Takes the link's stop signal; closes it at once if Close came first.
  void Publish(std::shared_ptr<Signal> stop);
  // Closes the published signal, or, when none is published yet, makes the
  // link that publishes next stop at once.
  void Close();
  bool Published();

 private:
  std::mutex mu_;
  std::shared_ptr<Signal> stop_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

// The link name: runDir/<metricsAgentName>_<hostId>/ipc, cleaned.
std::string MetricsLinkName(const std::string& runDir, const std::string& metricsAgentName,
                            uint64_t hostId);

// Runs the link to the metrics agent (check-in "connectToMetrics") with
// collectServerVars and, when samples is given, forwardSamples; publishes its
// stop signal to *stop (when given) and returns when the link has ended, after
// sending one value on done. samples and conninfo may be null: without
// samples only the server records are read, without conninfo they are
// dropped after decoding. The link ends when stop is closed or the samples
// queue is closed.
void ConnectToMetrics(QuerySampleQueue* samples, Signal& done, const std::string& runDir,
                      uint64_t hostId, const std::string& metricsAgentName, ConninfoQueue* conninfo,
                      LinkStop* stop);

// Writes every sample of the queue to the connection as one QuerySample
// record (check-in "forwardSamples"): 0 on the restart signal or a write
// error (the sample in hand is lost), 2 when the queue is closed.
xnet::CommFuncExitcode forwardSamples(QuerySampleQueue& samples, xnet::PipeConn& conn,
                                      xnet::multicloseChanType& restart);

// Reads MetricAgentData records from the connection (check-in
// "collectServerVars") and hands those of a non-zero Type to conninfo, if
// given; 0 when the connection ends, breaks or carries garbage.
xnet::CommFuncExitcode collectServerVars(ConninfoQueue* conninfo, xnet::PipeConn& conn,
                                         xnet::multicloseChanType& restart);

// The two records as they travel. Plan goes as its JSON text in an
// interface holding a Go string.
const gob::Type& QuerySampleGobType();
const gob::Type& MetricAgentDataGobType();
gob::Value ToGob(const api::QuerySample& s);
sniffer::MetricAgentData MetricAgentDataFromGob(const gob::Value& v);

}  // namespace twa::queryagent
