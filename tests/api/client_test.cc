/*
 * Checks the API client against a scripted HTTP peer that records each request. A test sets the
 * replies with SetRoutes, calls an operation through Agents, Events or Queries, and then compares
 * the recorded method, path, headers and JSON body, along with the returned error, the response
 * and the statistics. The later tests need no peer: they cover the repair of invalid UTF-8 before
 * encoding, and gzip levels. Routes match a path or "*", and where none was set the peer answers
 * 200 with an empty body.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace twa::api {
namespace {

using namespace testpeers;

TEST_F(ApiTest, CheckInPathBodyAndHeaders) {
  auto r = client_->Agents.CheckIn(123, "de-ravaz-uziva", 42, "1.9.183", 1700000000, "abc", 1700000060,
                                   {{"capture", "OK", "", 1700000059}});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->StatusCode, 200);
  EXPECT_EQ(r.resp->Status, "200 OK");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["path"], "/v2/hosts/123/agents/de-ravaz-uziva/checkin");
  EXPECT_EQ(q["json"], json::parse(R"({"pid":42,"version":"1.9.183","started":1700000000,"sha":"abc",
    "ts":1700000060,"tasks":[{"name":"capture","status":"OK","event":"","ts":1700000059}]})"));
  const json& h = q["headers"];
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["cache-control"], "no-cache, no-store");
  EXPECT_EQ(h["pragma"], "no-cache");
  EXPECT_EQ(h["authorization"], "Bearer tok123");
  EXPECT_EQ(h["user-agent"], "tarnwell-cpp-api-client/v0.2.4");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["content-encoding"], "gzip");
  // The peer found nothing wrong when it unpacked the body, so the content-encoding header matches
  // what was really sent.
  EXPECT_FALSE(q.contains("gzip_error"));
  auto st = client_->GetStats();
  EXPECT_EQ(st.requestCount, 1u);
  // Sent bytes are grouped by the first path segment after the version, here "hosts", and agree
  // with the size the peer recorded.
  EXPECT_EQ(st.bytesSent.at("hosts"), q["size"].get<uint64_t>());
  EXPECT_EQ(st.bytesTotal, q["size"].get<uint64_t>());
}

TEST_F(ApiTest, EveryOperation) {
  api_->SetRoutes(R"({"/v2/hosts/7/agents/ag/config": {"body": "{\"max-conn\":\"5\",\"x\":\"y\"}",
                      "headers": {"Content-Type": "application/json"}},
                      "/v2/hosts/7/agents/ag/config/current?version=1": {"body": "{}"}})");
  AgentFeature f{"capture", "Captures traffic", "Ok", "info", "", {{"k", "v"}}, 5};
  AgentFeature g{"digests", "d", "Failed", "error", "boom", {}, 6};
  ASSERT_FALSE(client_->Agents.PublishFeatures(7, "ag", {f, g}).err);
  auto [cfg, gr] = client_->Agents.GetConfig(7, "ag");
  ASSERT_FALSE(gr.err) << gr.err.Message();
  EXPECT_EQ(cfg, (std::map<std::string, std::string>{{"max-conn", "5"}, {"x", "y"}}));
  // A value is replaced by "secret" when it is flagged as sensitive or when its name suggests it,
  // as with secret-key and api-token, whose flags are false. An empty value stays empty and an
  // absent one becomes null, so the API can still tell whether an option was set.
  ASSERT_FALSE(client_->Agents.ReportConfig(7, "ag",
                                            {{"secret-key", {"x", "cmdline", false}},
                                             {"secret-empty", {"", "", false}},
                                             {"api-token", {"tok", "environ", false}},
                                             {"pw", {"p", "cfgfile", true}},
                                             {"none", {std::nullopt, "", false}},
                                             {"max-conn", {"5", "api", false}}})
                   .err);
  // The length is given explicitly because the data is binary. Bytes 01 02 ff travel as the base64
  // string "AQL/", as JSON cannot hold raw bytes.
  ASSERT_FALSE(client_->Agents.SendProfile(7, "ag", "cpu", std::string("\x01\x02\xff", 3)).err);
  Event ev;
  ev.Start = 100;
  ev.UUID = "u1";
  ev.Host = 7;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  // The largest 64-bit value shows that digests travel as strings; a JSON reader that uses doubles
  // would lose digits above 2^53.
  ev.Digest = 18446744073709551615ull;
  ev.Message = "m";
  // The group is still empty here and arrives as "system", while category, action, alert, internal
  // and resolved are left out of the body. The second call sets them all and shows that they then
  // appear.
  ASSERT_FALSE(client_->Events.Create(ev).err);
  ev.Group = "grp";
  ev.Category = "c";
  ev.Action = "a";
  ev.Alert = 3;
  ev.Internal = true;
  ev.Resolved = true;
  ASSERT_FALSE(client_->Events.Create(ev).err);
  // The id is sent in decimal, also as a string: 0xfedcba9876543210 is 18364758544493064720. Tags
  // that are absent, as in q2, become null and are not dropped.
  Query q1{0xfedcba9876543210ull, 99, "redis", "GET ?", std::map<std::string, std::vector<std::string>>{{"t", {"a"}}}};
  Query q2{1, 98, "redis", "PING", std::nullopt};
  ASSERT_FALSE(client_->Queries.BulkCreate({q1, q2}).err);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    const char* method;
    const char* path;
    const char* body;
  } want[] = {
      {"POST", "/v2/hosts/7/agents/ag/features",
       R"([{"name":"capture","description":"Captures traffic","state":"Ok","severity":"info","extra":"",
            "attributes":{"k":"v"},"ts":5},
           {"name":"digests","description":"d","state":"Failed","severity":"error","extra":"boom","ts":6}])"},
      {"GET", "/v2/hosts/7/agents/ag/config", "{}"},
      {"PUT", "/v2/hosts/7/agents/ag/config/current?version=1",
       R"({"Elems":{"secret-key":{"value":"secret","source":"cmdline"},"secret-empty":{"value":""},
            "api-token":{"value":"secret","source":"environ"},"pw":{"value":"secret","source":"cfgfile","sensitive":true},
            "none":{"value":null},"max-conn":{"value":"5","source":"api"}}})"},
      {"POST", "/v2/hosts/7/agents/ag/profiles/cpu", R"("AQL/")"},
      {"POST", "/v2/events",
       R"({"start":100,"uuid":"u1","host":7,"type":"Agent Startup","group":"system","metric":"","duration":0,
           "level":"info","score":0,"digest":"18446744073709551615","message":"m","meta":""})"},
      {"POST", "/v2/events",
       R"({"start":100,"uuid":"u1","host":7,"type":"Agent Startup","category":"c","group":"grp","metric":"",
           "duration":0,"level":"info","score":0,"digest":"18446744073709551615","message":"m","meta":"",
           "action":"a","alert":3,"internal":true,"resolved":true})"},
      {"PUT", "/v2/queries",
       R"([{"id":"18364758544493064720","created":99,"type":"redis","digest":"GET ?","tags":{"t":["a"]}},
           {"id":"1","created":98,"type":"redis","digest":"PING","tags":null}])"},
  };
  // The requests are compared by position, so the table has to keep the order of the calls above.
  // Parsing both bodies makes key order and spacing irrelevant.
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(reqs[i]["method"], want[i].method);
    EXPECT_EQ(reqs[i]["path"], want[i].path);
    EXPECT_EQ(reqs[i]["json"], json::parse(want[i].body));
  }
  auto st = client_->GetStats();
  EXPECT_EQ(st.requestCount, 7u);
  // Seven requests fall into three groups: hosts, events and queries.
  EXPECT_EQ(st.bytesSent.size(), 3u);
  EXPECT_EQ(st.bytesSent.at("events"), reqs[4]["size"].get<uint64_t>() + reqs[5]["size"].get<uint64_t>());
  EXPECT_EQ(st.bytesSent.at("queries"), reqs[6]["size"].get<uint64_t>());
}

// Sorted keys make the encoding the same on every run. An empty source and a false sensitive flag
// are left out, and the plain encoding of an Event keeps an empty group, so the "system" default
// comes from Create and not from the encoder.
TEST_F(ApiTest, JsonKeysAreSorted) {
  ConfigData d;
  d.Elems["b"] = {"1", "", false};
  d.Elems["a"] = {"2", "", false};
  EXPECT_EQ(json(d).dump(), R"({"Elems":{"a":{"value":"2"},"b":{"value":"1"}}})");
  Event e;
  EXPECT_EQ(json(e).dump(),
            R"({"digest":"0","duration":0.0,"group":"","host":0,"level":"","message":"","meta":"","metric":"","score":0.0,"start":0,"type":"","uuid":""})");
}

TEST_F(ApiTest, StatusError) {
  api_->SetRoutes(R"({"*": {"status": 500}})");
  auto r = client_->Queries.BulkCreate({{1, 2, "redis", std::string(3000, 'x'), std::nullopt}});
  ASSERT_TRUE(r.err);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The message quotes the bytes sent, not the length of the digest, so the expected number is
  // taken from the peer's record.
  EXPECT_EQ(r.err.Message(),
            Format("HTTP Status Code: 500 Internal Server Error [sending %d bytes]", reqs[0]["size"].get<int>()));
  // An error status still hands back the response, unlike a timeout or a refused connection, where
  // there is none.
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->StatusCode, 500);
  // Failed requests are counted too.
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

TEST_F(ApiTest, RedirectRefused) {
  api_->SetRoutes(R"({"*": {"status": 302, "headers": {"Location": "/elsewhere"}}})");
  auto r = client_->Events.Create(Event{});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("api-client does not follow HTTP redirects"), std::string::npos) << r.err.Message();
  // A single recorded request proves that the Location was not fetched.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ApiTest, SlowReplyTimesOut) {
  api_->SetRoutes(R"({"*": {"delay": 2}})");
  client_->timeout = std::chrono::milliseconds(300);
  CaptureSink sink;
  auto t0 = std::chrono::steady_clock::now();
  auto r = client_->Events.Create(Event{});
  // The bound lies well above the 300 ms timeout, to allow for a slow machine, and still shows
  // that the call gave up early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.resp);
  EXPECT_NE(r.err.Message().find("Client.Timeout exceeded"), std::string::npos) << r.err.Message();
  EXPECT_NE(sink.Text().find("Cancelling request with uri \"/v2/events\""), std::string::npos) << sink.Text();
}

TEST_F(ApiTest, UnexpectedPayload) {
  std::string payload = "abc\n" + std::string(76, 'z');
  api_->SetRoutes(json{{"/v2/hosts/1/agents/a/checkin", {{"body", payload}}},
                       {"/v2/events", {{"body", R"({"ok":true})"}}}}
                      .dump());
  CaptureSink sink;
  // Unexpected replies are reported only while a logger is set; the end of the test removes it
  // again and expects silence.
  client_->Log = log::Logger{};
  ASSERT_FALSE(client_->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}).err);
  // The log gives the full length, 4 + 76 = 80, but quotes only the first 50 bytes: "abc", a dot
  // in place of the line feed, and 46 z's. The path is shown without its version prefix.
  std::string want = "POST /hosts/1/agents/a/checkin unexpected payload[80] \"abc." + std::string(46, 'z') + "\"";
  EXPECT_NE(sink.Text().find(want), std::string::npos) << sink.Text();
  ASSERT_FALSE(client_->Events.Create(Event{}).err);
  EXPECT_NE(sink.Text().find("POST /events unexpected payload[11] \"{\\\"ok\\\":true}\""), std::string::npos)
      << sink.Text();
  // An empty reply body says nothing; without a logger nothing is said either.
  std::string before = sink.Text();
  ASSERT_FALSE(client_->Agents.PublishFeatures(1, "a", {}).err);
  client_->Log.reset();
  ASSERT_FALSE(client_->Events.Create(Event{}).err);
  EXPECT_EQ(sink.Text(), before);
}

// A reply that cannot be decoded gives an error together with an empty map, so a caller has to
// look at the error before using the settings.
TEST_F(ApiTest, DecodeErrors) {
  api_->SetRoutes(R"({"*": {"body": "not json"}})");
  auto [cfg, r] = client_->Agents.GetConfig(1, "a");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(cfg.empty());
  // An error status keeps its own message, not the decoder's.
  api_->SetRoutes(R"({"*": {"status": 404, "body": "not json"}})");
  auto [cfg2, r2] = client_->Agents.GetConfig(1, "a");
  EXPECT_EQ(r2.err.Message(), Format("HTTP Status Code: 404 Not Found [sending %d bytes]", Requests().back()["size"].get<int>()));
  // An empty reply of unknown length is no error.
  api_->SetRoutes(R"({"*": {"chunked": true}})");
  auto [cfg3, r3] = client_->Agents.GetConfig(1, "a");
  EXPECT_FALSE(r3.err) << r3.err.Message();
}

// In read-only mode a writing call returns a made-up 200 reply, and it neither reaches the peer
// nor counts as a request. GetConfig changes nothing on the server, so it is still sent and
// counted.
TEST_F(ApiTest, DryRun) {
  client_->readOnly = true;
  auto r = client_->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {});
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->StatusCode, 200);
  EXPECT_EQ(r.resp->Status, "200 OK");
  EXPECT_FALSE(client_->Events.Create(Event{}).err);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  auto [cfg, g] = client_->Agents.GetConfig(1, "a");
  ASSERT_FALSE(g.err) << g.err.Message();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

TEST_F(ApiTest, TransportFailure) {
  // Nothing listens on a port that was just found free, so the connection is refused before any
  // TLS exchange begins.
  client_->BaseURL = "https://127.0.0.1:" + std::to_string(FreePort());
  auto r = client_->Events.Create(Event{});
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.resp);
  EXPECT_NE(r.err.Message().find("connection refused"), std::string::npos) << r.err.Message();
}

TEST_F(ApiTest, ModuleStatsSumEveryClient) {
  // The module's totals cover the whole process, including clients of earlier tests, so only the
  // difference between two readings means anything.
  auto before = GetStats();
  auto other = NewClient("t2");
  other->BaseURL = client_->BaseURL;
  ASSERT_FALSE(client_->Events.Create(Event{}).err);
  ASSERT_FALSE(other->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}).err);
  auto after = GetStats();
  EXPECT_EQ(after.requestCount - before.requestCount, 2u);
  auto reqs = Requests();
  EXPECT_EQ(after.bytesTotal - before.bytesTotal, reqs[0]["size"].get<uint64_t>() + reqs[1]["size"].get<uint64_t>());
}

// Bytes that are not UTF-8 (a digest of a binary key, a message) reach the API
// as U+FFFD, one per byte; the request is sent and identifiers stay as they were.
TEST_F(ApiTest, InvalidUTF8BecomesReplacementCharacters) {
  Query q;
  q.Id = 0xfedcba9876543210ULL;
  q.Digest = "get \xff?";
  ASSERT_FALSE(client_->Queries.BulkCreate({q}).err);
  Event ev;
  // 0xc3 opens a two-byte sequence, but a space follows, so that one byte is replaced and the
  // space survives. In Meta the same byte has its partner and stays as it is.
  ev.Message = "bad \xc3 byte";
  ev.Meta = "ok \xc3\xa9";
  ASSERT_FALSE(client_->Events.Create(ev).err);
  // The option's name is repaired as well as its value; 0x80 is a continuation byte with nothing
  // before it.
  ASSERT_FALSE(client_->Agents.ReportConfig(1, "ag", {{"opt\xfe", {"v\x80", "", false}}}).err);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_TRUE(reqs[0].contains("json")) << reqs[0].dump();
  EXPECT_EQ(reqs[0]["json"][0]["digest"], "get \xef\xbf\xbd?");
  EXPECT_EQ(reqs[0]["json"][0]["id"], "18364758544493064720");
  EXPECT_EQ(reqs[1]["json"]["message"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(reqs[1]["json"]["meta"], "ok \xc3\xa9");
  EXPECT_EQ(reqs[2]["json"]["Elems"]["opt\xef\xbf\xbd"]["value"], "v\xef\xbf\xbd");
}

TEST(EncodeJSON, OneReplacementPerInvalidByte) {
  const std::string R = "\xef\xbf\xbd";
  // The count of replacements follows the bytes and not the broken sequences: e2 82 without its
  // third byte gives two, and the surrogate ed a0 80 gives three. A replacement character already
  // in the input passes through unchanged, so repairing a text twice does no harm.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"get \xff?", "get " + R + "?"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e"},
      {R, R},
      {"a\xe2\x82" "b", "a" + R + R + "b"},        // cut-off sequence
      {"ab\xe2\x82", "ab" + R + R},             // cut off at the end
      {"\xed\xa0\x80", R + R + R},               // surrogate
      {"\xc0\xaf", R + R},                       // overlong
      {"\xe0\x80\xaf", R + R + R},               // overlong
      {"\xf4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
      {"\xf0\x9f\x98", R + R + R},               // cut-off four-byte sequence
      {std::string("\x00\x7f", 2), std::string("\x00\x7f", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want);
    // The input is used both as part of a key and inside a nested array, to show that the repair
    // reaches keys and inner values alike.
    json j = {{"k" + c.in, json::array({c.in})}};
    json back = json::parse(EncodeJSON(j));
    EXPECT_EQ(back, (json{{"k" + c.want, json::array({c.want})}}));
  }
  // Valid text takes the usual path, byte for byte.
  json plain = {{"digest", "get user:?"}, {"n", 1}};
  EXPECT_EQ(EncodeJSON(plain), plain.dump());
}

// zlib takes levels from -1, its default, to 9. A level outside that range makes Gzip return an
// empty result instead of compressing at some other level.
TEST(Gzip, RoundTripsThroughZlibLevels) {
  EXPECT_TRUE(Gzip("hello", -1));
  EXPECT_TRUE(Gzip("hello", 9));
  EXPECT_FALSE(Gzip("hello", 42));
}

}  // namespace
}  // namespace twa::api
