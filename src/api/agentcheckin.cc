/*
 * Reports the agent's state and its start and stop to the API. Setup must run first, since it
 * fills the shared identity that Send copies under the lock before making its request. SendLoop
 * calls Send when a tick reaches the scheduled second, then picks the next one from a seed derived
 * from token and host. Failed requests are logged and not retried here.
 */
#include "api/agentcheckin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <mutex>

#include "base/rand.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace twa::agentcheckin {

namespace {

struct Identity {
  std::mutex mu;
  api::AgentStatus status;  // guarded by mu
  std::string agentName;    // guarded by mu
  std::shared_ptr<api::Client> client;  // guarded by mu
};

Identity& Ident() {
  static Identity id;
  return id;
}

uint32_t SecondsOf(polytick::Tick t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string ShaOf(std::string_view d) {
  // The search starts at index 1, so a lone leading blank does not count as a separator. "v2
  // abc123" gives "abc123", while "abc123" and " abc123" give an empty string.
  if (d.size() < 2 || d.find(' ', 1) == std::string_view::npos) return {};
  return std::string(d.substr(d.rfind(' ') + 1));
}

void Setup(const std::string& agentName, const std::string& version, const std::string& buildDescription,
           std::shared_ptr<api::Client> client) {
  Identity& id = Ident();
  std::lock_guard<std::mutex> l(id.mu);
  telemetry::Ts now = telemetry::Now();
  id.status = api::AgentStatus{static_cast<int>(getpid()), version, now.sec, ShaOf(buildDescription), now.sec, {}};
  id.agentName = agentName;
  id.client = std::move(client);
}

void Send(uint64_t host) {
  Identity& id = Ident();
  api::AgentStatus st;
  std::string agent;
  std::shared_ptr<api::Client> client;
  {
    std::lock_guard<std::mutex> l(id.mu);
    id.status.Ts = telemetry::Now().sec;
    st = id.status;
    agent = id.agentName;
    client = id.client;
  }
  // Tasks are added to the local copy, so the shared status does not collect them from one
  // check-in to the next.
  for (auto& t : checkin::Snapshot()) st.Tasks.push_back({t.Name, t.Status, t.Event, t.Ts.sec});
  if (!client) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  auto r = client->Agents.CheckIn(host, agent, st.Pid, st.Version, st.Started, st.Sha, st.Ts, st.Tasks);
  if (r.err) {
    log::Warnln("checkin failed:", r.err);
  } else if (r.resp && r.resp->StatusCode != 200) {
    log::Warnln("checkin failed with http status", r.resp->StatusCode, r.resp->Status);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t Seed(std::string_view token, uint64_t host) {
  std::string text = Format("%s:%d", token, host);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  // Widening each byte first matters for the shift by 24, which could overflow a signed int for
  // values of 0x80 and above.
  return (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
}

telemetry::Ts NextCheckin(telemetry::Ts now, uint32_t seed) {
  // Rounds up to a full minute: 130 becomes 180, so the next check-in falls within the minute from
  // 180. Exactly 120 stays 120.
  uint32_t m = (now.sec + 59) / 60 * 60;
  return telemetry::Ts(m).RandomlyWithinNext(60, seed);
}

void SendLoop(const std::string& token, uint64_t host, polytick::TickChan& ticks, const Clock& now) {
  uint32_t seed = Seed(token, host);
  telemetry::Ts next;
  while (auto tick = ticks.Recv()) {
    telemetry::Ts t(SecondsOf(*tick));
    // A zero next marks the first tick, which checks in at once. Later ticks are dropped until the
    // chosen second is reached.
    if (next.sec != 0 && t < next) continue;
    Send(host);
    // The clock is read after Send returns. A request begun at 119 and finished at 121 is
    // therefore followed by one in the minute from 180, not from 120.
    next = NextCheckin(now(), seed);
    log::Debugln("\tCheckin done! Go again at", next);
  }
}

void SendStartupEvent(api::Client& client, uint64_t host, const std::string& agentName,
                      const std::string& version) {
  api::Event e;
  e.Start = telemetry::Now().sec;
  e.UUID = Rand();
  e.Host = host;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = Format("%s starting version %s", agentName, version);
  // A failure is just logged, so the agent can start without the event being recorded.
  if (client.Events.Create(e).err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message) {
  log::Println("sending shutdown event");
  api::Event e;
  e.Start = telemetry::Now().sec;
  e.UUID = Rand();
  e.Host = host;
  e.Type = "Agent Shutdown";
  e.Level = "info";
  e.Message = message;
  if (auto r = client.Events.Create(e); r.err) log::Warnln("could not send shutdown event:", r.err);
}

}  // namespace twa::agentcheckin
