/*
 * Keeps a two-way link to the metrics agent: query samples go out and server variables come in,
 * both as gob messages on a pipe. ConnectToMetrics hands the two directions to xnet as handlers,
 * whose exit codes ask for a reconnect after an error or restart, or for a shutdown once the
 * sample queue is closed. Values are matched to their gob types by position, so a type and its
 * conversion function must change together. LinkStop lets the link be stopped from outside, even
 * before its stop signal exists.
 */
#include "queryagent/metricslink.h"

#include <filesystem>
#include <optional>

#include "base/format.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace twa::queryagent {

void LinkStop::Publish(std::shared_ptr<Signal> stop) {
  std::lock_guard<std::mutex> l(mu_);
  stop_ = std::move(stop);
  // A Close that came before the link existed is made good here: closed_ remembers it, and the new
  // signal is closed at once. The shared mutex ensures that neither order of the two calls loses
  // the stop.
  if (closed_ && stop_) stop_->Close();
}

void LinkStop::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  if (stop_) stop_->Close();
}

bool LinkStop::Published() {
  std::lock_guard<std::mutex> l(mu_);
  return stop_ != nullptr;
}

std::string MetricsLinkName(const std::string& runDir, const std::string& metricsAgentName,
                            uint64_t hostId) {
  // For example, "/run/x/" with name "agent" and host 7 gives "/run/x/agent_7/ipc".
  std::filesystem::path p(runDir);
  p /= Format("%s_%d", metricsAgentName, hostId);
  p /= "ipc";
  return p.lexically_normal().string();
}

namespace {

// Members are initialised in declaration order and later ones are built from earlier ones, some by
// address. The nested types therefore have to stay above sample, and the object must not be copied
// or moved.
struct sampleTypes {
  gob::Type rule =
      gob::StructType("RuleResult", {{"Id", &gob::StringType()}, {"Message", &gob::StringType()}});
  gob::Type rules = gob::SliceType("[]RuleResult", rule);
  gob::Type explain = gob::StructType("ExplainError", {{"Code", &gob::IntType()},
                                                       {"CodeStr", &gob::StringType()},
                                                       {"Message", &gob::StringType()}});
  gob::Type internal = gob::MapType("map[string][]uint8", gob::StringType(), gob::BytesType());
  gob::Type sample = gob::StructType("QuerySample", {{"Query", &gob::UintType()},
                                                     {"Database", &gob::StringType()},
                                                     {"User", &gob::StringType()},
                                                     {"Origin", &gob::StringType()},
                                                     {"ApplicationName", &gob::StringType()},
                                                     {"Host", &gob::UintType()},
                                                     {"Ts", &gob::UintType(32)},
                                                     {"Latency", &gob::FloatType()},
                                                     {"Text", &gob::BytesType()},
                                                     {"Truncated", &gob::BoolType()},
                                                     {"SampleError", &gob::StringType()},
                                                     {"SampleWarnings", &gob::UintType(32)},
                                                     {"Plan", &gob::InterfaceType()},
                                                     {"FailedRules", &rules},
                                                     {"ExplainError", &explain},
                                                     {"ConnectionId", &gob::StringType()},
                                                     {"Internal", &internal},
                                                     {"TextEmptyReason", &gob::StringType()}});
};

}  // namespace

const gob::Type& QuerySampleGobType() {
  // Allocated once and never freed, so the returned reference and the addresses inside it stay
  // valid even while the program exits.
  static const sampleTypes* t = new sampleTypes;
  return t->sample;
}

const gob::Type& MetricAgentDataGobType() {
  static const gob::Type t = gob::StructType(
      "MetricAgentData",
      {{"Type", &gob::UintType(8)}, {"Name", &gob::StringType()}, {"Value", &gob::StringType()}});
  return t;
}

gob::Value ToGob(const api::QuerySample& s) {
  using gob::Value;
  std::vector<Value> rules;
  for (const auto& r : s.FailedRules)
    rules.push_back(Value::Struct({Value::String(r.Id), Value::String(r.Message)}));
  std::vector<Value> internal;
  // A map value is one flat list of alternating keys and values: two entries a and b become a,
  // value of a, b, value of b.
  for (const auto& [k, v] : s.Internal) {
    internal.push_back(Value::String(k));
    internal.push_back(Value::Bytes(v));
  }
  // Carries no field names: the 18 values must stand in the order of the fields in
  // sampleTypes::sample. A missing plan or explain error still takes its place as a nil value, or
  // the fields after it would shift. A plan travels as its dumped text, labelled "string".
  return Value::Struct({
      Value::Uint(s.Query),
      Value::String(s.Database),
      Value::String(s.User),
      Value::String(s.Origin),
      Value::String(s.ApplicationName),
      Value::Uint(s.Host),
      Value::Uint(s.Ts),
      Value::Float(s.Latency),
      Value::Bytes(s.Text),
      Value::Bool(s.Truncated),
      Value::String(s.SampleError),
      Value::Uint(s.SampleWarnings),
      s.Plan ? Value::Interface("string", Value::String(s.Plan->dump())) : Value::NilInterface(),
      Value::Slice(std::move(rules)),
      s.ExplainErr
          ? Value::Struct({Value::Int(s.ExplainErr->Code), Value::String(s.ExplainErr->CodeStr),
                           Value::String(s.ExplainErr->Message)})
          : Value::NilStruct(),
      Value::String(s.ConnectionId),
      Value::Map(std::move(internal)),
      Value::String(s.TextEmptyReason),
  });
}

sniffer::MetricAgentData MetricAgentDataFromGob(const gob::Value& v) {
  sniffer::MetricAgentData d;
  // Expects a value decoded with MetricAgentDataGobType; the indexes follow its field order of
  // Type, Name, Value.
  d.Type = static_cast<uint8_t>(v.elems[0].u);
  d.Name = v.elems[1].s;
  d.Value = v.elems[2].s;
  return d;
}

xnet::CommFuncExitcode forwardSamples(QuerySampleQueue& samples, xnet::PipeConn& conn,
                                      xnet::multicloseChanType& restart) {
  auto state = checkin::StartWithTimeout("forwardSamples", Duration::zero());
  checkin::ExitGuard guard(*state);
  state->Warn("");
  // One encoder per call, because a gob stream describes each type once before its first value. A
  // new connection needs those descriptions again, and leaving this function on an error discards
  // the old state.
  gob::Encoder enc;
  std::string buf;
  for (;;) {
    std::optional<api::QuerySample> sample;
    // The restart first: by then the connection is closed and a write
    // could only fail and lose the sample.
    Select sel;
    sel.Recv(restart.Ch()).Recv(samples, &sample);
    // Wait gives the position in the order of registration, so 0 is the restart and 1 the sample
    // queue.
    if (sel.Wait() == 0) return xnet::kCommReconnect;
    // An empty optional means that the queue is closed, the one case that ends the link instead of
    // renewing it.
    if (!sample) return xnet::kCommShutdown;
    buf.clear();
    Error err = enc.Encode(QuerySampleGobType(), ToGob(*sample), &buf);
    if (!err) {
      xnet::IoResult w = conn.Write(buf.data(), buf.size());
      if (w.err) err = Error(w.err->msg);
    }
    // The sample has already left the queue and is not put back, so a failed encode or write loses
    // it.
    if (err) {
      state->Error("");
      log::Warnln("error encoding sample:", err);
      return xnet::kCommReconnect;
    }
    state->Ok();
  }
}

xnet::CommFuncExitcode collectServerVars(ConninfoQueue* conninfo, xnet::PipeConn& conn,
                                         xnet::multicloseChanType& restart) {
  auto state = checkin::StartWithTimeout("collectServerVars", Duration::zero());
  checkin::ExitGuard guard(*state);
  state->Warn("");
  gob::Decoder dec([&conn](char* p, size_t n) -> std::pair<size_t, Error> {
    xnet::IoResult r = conn.Read(p, n);
    // End of stream is passed on as zero bytes without an error, which leaves the decoder to judge
    // it; other failures keep their message.
    if (r.err && r.err->eof) return {0, Error()};
    if (r.err) return {0, Error(r.err->msg)};
    return {r.n, Error()};
  });
  for (;;) {
    gob::Value v;
    if (Error err = dec.Decode(MetricAgentDataGobType(), &v)) {
      state->Error("");
      log::Warnln("error reading server vars:", err);
      return xnet::kCommReconnect;
    }
    sniffer::MetricAgentData d = MetricAgentDataFromGob(v);
    // Records of type 0, and every record when there is no queue, are read and discarded so that
    // the stream keeps moving.
    if (d.Type != 0 && conninfo != nullptr) {
      // Waits until the record is taken, unless the link restarts first.
      Select sel;
      sel.Send(*conninfo, d).Recv(restart.Ch());
      // Position 1 is the restart; the record that was waiting for room is then lost.
      if (sel.Wait() == 1) return xnet::kCommReconnect;
    }
    state->Ok();
  }
}

void ConnectToMetrics(QuerySampleQueue* samples, Signal& done, const std::string& runDir,
                      uint64_t hostId, const std::string& metricsAgentName, ConninfoQueue* conninfo,
                      LinkStop* stop) {
  std::vector<xnet::CommFunc> handlers;
  // Installed even when conninfo is null, so that incoming records are still read. The handlers
  // capture plain pointers, so both queues must outlive the link.
  handlers.push_back([conninfo](xnet::PipeConn& c, xnet::multicloseChanType& r) {
    return collectServerVars(conninfo, c, r);
  });
  if (samples != nullptr) {
    handlers.push_back([samples](xnet::PipeConn& c, xnet::multicloseChanType& r) {
      return forwardSamples(*samples, c, r);
    });
  }
  xnet::AgentLink link = xnet::ConnectAgents(MetricsLinkName(runDir, metricsAgentName, hostId),
                                             "connectToMetrics", true, nullptr, handlers);
  // Possible only now that the link exists; a stop requested earlier takes effect inside this
  // call.
  if (stop != nullptr) stop->Publish(link.stop);
  // Blocks the calling thread until the link has ended, and only then reports through done.
  link.done->Recv();
  done.Send(Unit{});
}

}  // namespace twa::queryagent
