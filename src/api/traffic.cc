/*
 * Turns the API clients' running counters into one sample per tick, with totals under this agent's
 * name and increases under a name common to all agents.
 */
#include "api/traffic.h"

namespace twa::api {

void GetApiTraffic(telemetry::SampleChan& samples, uint64_t host, const std::string& agentName,
                   polytick::TickChan& ticks, checkin::State& state) {
  const std::string P = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  // Starting from zero makes the first tick report everything counted so far: totals of 500, 500
  // and 800 send counts of 500, none and 300.
  uint64_t lastBytes = 0, lastReqs = 0;
  while (auto tick = ticks.Recv()) {
    ClientStats st = GetStats();
    telemetry::Sample s;
    s.Host = host;
    s.Timestamp = telemetry::TsOf(*tick);
    s.Put(P + "total.req_count", static_cast<double>(st.requestCount), telemetry::kTypeTotal);
    s.Put(P + "total.bytes_sent", static_cast<double>(st.bytesTotal), telemetry::kTypeTotal);
    for (const auto& [seg, n] : st.bytesSent)
      s.Put(P + telemetry::ScrubMetricNameComponent(seg) + ".bytes_sent", static_cast<double>(n),
            telemetry::kTypeTotal);
    // The comparison also keeps the unsigned subtraction from wrapping.
    if (st.bytesTotal > lastBytes) {
      s.Put("agents.all.api.total.bytes_sent", static_cast<double>(st.bytesTotal - lastBytes),
            telemetry::kTypeCount);
      lastBytes = st.bytesTotal;
    }
    if (st.requestCount > lastReqs) {
      s.Put("agents.all.api.total.req_count", static_cast<double>(st.requestCount - lastReqs),
            telemetry::kTypeCount);
      lastReqs = st.requestCount;
    }
    samples.Send(std::move(s));
    state.Ok();
  }
}

}  // namespace twa::api
