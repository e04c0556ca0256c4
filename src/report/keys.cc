#include "report/keys.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>

namespace twa::report {
namespace {

enum class Rule : uint8_t {
  kRange,    // first..last by step (Redis's legacy first key, last key, step)
  kNumKeys,  // a numkeys argument at `last`, the keys after it; `first` a fixed key before it, or 0
  kStreams,  // the first half of the arguments after STREAMS
  kStore,    // the first argument, and the one after STORE or STOREDIST
  kMigrate,  // the third argument, or those after KEYS when it is empty
  kSub,      // the second argument, after one of the subcommands that take a key
};

// Positions count from 1 for the first argument after the command name, as
// Redis counts them; a negative last counts from the end (-1 the last).
struct Spec {
  Rule rule;
  int first = 1;
  int last = 1;
  int step = 1;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::unordered_map<std::string_view, Spec>& Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Spec>;
    // names: command names separated by blanks (views into the literal).
    auto add = [t](std::string_view names, Spec s) {
      while (!names.empty()) {
        size_t b = names.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        names.remove_prefix(b);
        size_t e = std::min(names.find(' '), names.size());
        t->emplace(names.substr(0, e), s);
        names.remove_prefix(e);
      }
    };
    add("get set setnx setex psetex append strlen incr decr incrby decrby incrbyfloat getset "
        "getdel getex getrange setrange substr getbit setbit bitcount bitpos bitfield "
        "bitfield_ro expire expireat pexpire pexpireat persist ttl pttl expiretime pexpiretime "
        "type dump restore restore-asking move "
        "lpush rpush lpushx rpushx lpop rpop llen lindex lset lrange ltrim lrem linsert lpos "
        "sadd srem scard sismember smismember smembers spop srandmember sscan "
        "hset hsetnx hget hmset hmget hdel hlen hstrlen hkeys hvals hgetall hexists hincrby "
        "hincrbyfloat hrandfield hscan hexpire hpexpire hexpireat hpexpireat httl hpttl "
        "hexpiretime hpexpiretime hpersist hgetdel hgetex hsetex "
        "zadd zincrby zrem zcard zcount zlexcount zscore zmscore zrank zrevrank zrange "
        "zrevrange zrangebyscore zrevrangebyscore zrangebylex zrevrangebylex zremrangebyrank "
        "zremrangebyscore zremrangebylex zpopmin zpopmax zrandmember zscan "
        "pfadd pfdebug xadd xrange xrevrange xlen xdel xtrim xack xpending xclaim xautoclaim "
        "xsetid geoadd geodist geohash geopos georadius_ro georadiusbymember_ro geosearch sort_ro",
        {Rule::kRange, 1, 1, 1});
    // Every argument is a key.
    add("del unlink exists touch mget watch pfcount pfmerge sdiff sinter sunion sdiffstore "
        "sinterstore sunionstore",
        {Rule::kRange, 1, -1, 1});
    add("mset msetnx", {Rule::kRange, 1, -1, 2});
    // Source and destination.
    add("rename renamenx copy smove rpoplpush brpoplpush lmove blmove geosearchstore zrangestore "
        "lcs",
        {Rule::kRange, 1, 2, 1});
    // Keys, then a timeout.
    add("blpop brpop bzpopmin bzpopmax", {Rule::kRange, 1, -2, 1});
    add("bitop", {Rule::kRange, 2, -1, 1});
    add("eval evalsha eval_ro evalsha_ro fcall fcall_ro", {Rule::kNumKeys, 0, 2});
    add("zunion zinter zdiff zintercard sintercard lmpop zmpop", {Rule::kNumKeys, 0, 1});
    add("blmpop bzmpop", {Rule::kNumKeys, 0, 2});
    add("zunionstore zinterstore zdiffstore", {Rule::kNumKeys, 1, 2});
    add("xread xreadgroup", {Rule::kStreams});
    add("sort georadius georadiusbymember", {Rule::kStore});
    add("migrate", {Rule::kMigrate});
    add("object memory xinfo xgroup", {Rule::kSub});
    return t;
  }();
  return *table;
}

bool SubcommandTakesKey(std::string_view verb, std::string_view sub) {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> subs = {
      {"object", {"encoding", "freq", "idletime", "refcount"}},
      {"memory", {"usage"}},
      {"xinfo", {"stream", "groups", "consumers"}},
      {"xgroup", {"create", "setid", "destroy", "createconsumer", "delconsumer"}},
  };
  auto it = subs.find(verb);
  if (it == subs.end()) return false;
  for (auto s : it->second) {
    if (EqualFold(s, sub)) return true;
  }
  return false;
}

// A non-negative decimal argument, or -1.
int64_t Count(std::string_view s) {
  int64_t v = -1;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return -1;
  return v;
}

}  // namespace

bool KnowsKeysOf(std::string_view verb) { return Table().contains(verb); }

void KeyPositions(std::string_view verb, std::span<const std::string_view> args,
                  std::vector<size_t>* out) {
  auto it = Table().find(verb);
  if (it == Table().end()) return;
  const Spec& s = it->second;
  const auto n = static_cast<int64_t>(args.size());
  switch (s.rule) {
    case Rule::kRange: {
      const int64_t last = s.last < 0 ? n + s.last : s.last - 1;
      for (int64_t i = s.first - 1; i <= last && i < n; i += s.step) {
        out->push_back(static_cast<size_t>(i));
      }
      return;
    }
    case Rule::kNumKeys: {
      if (s.first > 0 && s.first <= n) out->push_back(static_cast<size_t>(s.first - 1));
      const int64_t at = s.last - 1;
      if (at >= n) return;
      const int64_t k = Count(args[static_cast<size_t>(at)]);
      if (k < 0 || at + k >= n + 1) return;
      for (int64_t i = at + 1; i <= at + k && i < n; ++i) out->push_back(static_cast<size_t>(i));
      return;
    }
    case Rule::kStreams: {
      for (int64_t i = 0; i < n; ++i) {
        if (!EqualFold(args[static_cast<size_t>(i)], "streams")) continue;
        const int64_t rest = n - i - 1;
        if (rest <= 0 || rest % 2 != 0) return;
        for (int64_t k = 0; k < rest / 2; ++k) out->push_back(static_cast<size_t>(i + 1 + k));
        return;
      }
      return;
    }
    case Rule::kStore: {
      if (n == 0) return;
      out->push_back(0);
      for (int64_t i = n - 2; i >= 1; --i) {
        const auto a = args[static_cast<size_t>(i)];
        if (EqualFold(a, "store") || EqualFold(a, "storedist")) {
          out->push_back(static_cast<size_t>(i + 1));
          return;
        }
      }
      return;
    }
    case Rule::kMigrate: {
      // host port key|"" destination-db timeout [COPY] [REPLACE]
      // [AUTH password | AUTH2 username password] [KEYS key...]
      if (n < 5) return;
      if (!args[2].empty()) {
        out->push_back(2);
        return;
      }
      for (int64_t i = 5; i < n; ++i) {
        const auto a = args[static_cast<size_t>(i)];
        if (EqualFold(a, "auth")) {
          i += 1;
        } else if (EqualFold(a, "auth2")) {
          i += 2;
        } else if (EqualFold(a, "keys")) {
          for (int64_t k = i + 1; k < n; ++k) out->push_back(static_cast<size_t>(k));
          return;
        }
      }
      return;
    }
    case Rule::kSub:
      if (n >= 2 && SubcommandTakesKey(verb, args[0])) out->push_back(1);
      return;
  }
}

}  // namespace twa::report
