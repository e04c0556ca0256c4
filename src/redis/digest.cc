#include "redis/digest.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fault.h"
#include "redis/internal/cmdtable.h"
#include "redis/internal/text.h"
#include "redis/redact.h"

namespace twa::redis {

namespace internal {
namespace {

struct Group {
  uint32_t min, max;
  std::vector<int> keep;
  std::vector<std::string_view> names;
};

constexpr uint32_t A = kAnyArgs;

CommandTable BuildCommands() {
  static const std::vector<int> kAll = {-1};
  // clang-format off
  const std::vector<Group> groups = {
      {0, 0, {}, {"bgrewriteaof", "bgsave", "dbsize", "discard", "exec", "flushall", "flushdb",
                  "lastsave", "monitor", "multi", "ping", "quit", "randomkey", "role", "save",
                  "time", "unwatch"}},
      {0, A, {}, {"punsubscribe", "sync"}},
      {1, 1, {}, {"auth", "echo", "keys", "select"}},
      {1, A, {}, {"psubscribe"}},
      {2, A, {}, {"eval"}},
      {0, 1, kAll, {"info", "shutdown"}},
      {1, 1, kAll, {"decr", "dump", "exists", "get", "hgetall", "hkeys", "hlen", "hvals", "incr",
                    "llen", "lpop", "persist", "pttl", "rpop", "scard", "smembers", "spop",
                    "strlen", "ttl", "type", "zcard"}},
      {2, 2, kAll, {"hexists", "hget", "move", "rename", "renamenx", "rpoplpush", "slaveof"}},
      {2, 4, kAll, {"bitpos"}},
      {3, 3, kAll, {"brpoplpush", "hincrbyfloat"}},
      {5, 7, kAll, {"migrate"}},
      {1, A, {0}, {"sort"}},
      {1, 2, {0}, {"slowlog", "srandmember"}},
      {1, 3, {0}, {"bitcount"}},
      {2, 2, {0}, {"append", "decrby", "expire", "expireat", "getbit", "getset", "incrby",
                   "incrbyfloat", "lindex", "lpushx", "pexpire", "pexpireat", "publish", "rpushx",
                   "setnx", "sismember", "zrank", "zrevrank", "zscore"}},
      {2, A, {0}, {"evalsha", "lpush", "pfadd", "rpush", "sadd", "srem", "zrem"}},
      {3, 3, {0}, {"getrange", "lrange", "lrem", "lset", "ltrim", "psetex", "restore", "setbit",
                   "setex", "setrange", "substr", "zcount", "zincrby", "zlexcount",
                   "zremrangebylex", "zremrangebyrank", "zremrangebyscore"}},
      {3, A, {0}, {"zadd"}},
      {3, 3, {0, 1}, {"hincrby", "hset", "hsetnx", "smove"}},
      {0, A, {0, 1, 2}, {"unsubscribe"}},
      {1, A, {0, 1, 2}, {"del", "mget", "pfcount", "sdiff", "sinter", "subscribe", "sunion",
                         "watch"}},
      {2, A, {0, 1, 2}, {"blpop", "brpop", "hdel", "hmget", "pfmerge"}},
      {4, 4, {0, 1, 2}, {"linsert"}},
      {2, A, {0, 1, 2, 3}, {"sdiffstore", "sinterstore", "sunionstore"}},
      {3, A, {0, 1, 2, 3}, {"bitop"}},
      {3, A, {0, 1, 3, 5}, {"hmset"}},
      {3, A, {0, 2, 3}, {"zinterstore", "zunionstore"}},
      {2, A, {0, 2, 4}, {"mset", "msetnx"}},
      {2, 5, {0, 2, 4}, {"set"}},
      {2, 6, {0, 2, 4}, {"hscan", "sscan", "zscan"}},
      {3, 4, {0, 3}, {"zrange", "zrevrange"}},
      {3, 6, {0, 3}, {"zrangebylex", "zrevrangebylex"}},
      {3, 7, {0, 3, 4}, {"zrangebyscore", "zrevrangebyscore"}},
      {1, 5, {1, 3}, {"scan"}},
  };
  // clang-format on
  static const SubCmdSet kClient = {"getname", "kill", "list", "pause", "setname"};
  static const SubCmdSet kCluster = {"slots"};
  static const SubCmdSet kCommand = {"count", "getkeys", "info", ""};
  static const SubCmdSet kConfig = {"get", "resetstat", "rewrite", "set"};
  static const SubCmdSet kDebug = {"object", "segfault"};
  static const SubCmdSet kObject = {"refcount", "encoding", "idletime"};
  static const SubCmdSet kPubsub = {"channels", "numsub", "numpat"};
  static const SubCmdSet kScript = {"exists", "flush", "kill", "load"};

  CommandTable t;
  for (const auto& g : groups) {
    for (auto name : g.names) t.emplace(name, redisCmdType{nullptr, g.min, g.max, g.keep});
  }
  t.emplace("client", redisCmdType{&kClient, 0, A, {0}});
  t.emplace("cluster", redisCmdType{&kCluster, 0, 0, {}});
  t.emplace("command", redisCmdType{&kCommand, 0, A, {}});
  t.emplace("config", redisCmdType{&kConfig, 0, A, {0}});
  t.emplace("debug", redisCmdType{&kDebug, 0, 1, kAll});
  t.emplace("object", redisCmdType{&kObject, 1, 1, kAll});
  t.emplace("pubsub", redisCmdType{&kPubsub, 0, A, {}});
  t.emplace("script", redisCmdType{&kScript, 0, A, {0}});
  return t;
}

// Open addressing over the table's entries, under a quarter full: a name's slot
// comes from its length and three of its bytes, so any name costs the same
// few loads, and the free slots end every probe.
class CommandIndex {
 public:
  explicit CommandIndex(const CommandTable& t) {
    if (t.size() * 4 > kSlots) Panicf("command index too small for %d commands", t.size());
    for (const auto& e : t) {
      size_t i = Slot(e.first);
      while (slots_[i] != nullptr) i = (i + 1) & kMask;
      slots_[i] = &e;
    }
  }

  const CommandTable::value_type* Find(std::string_view name) const {
    for (size_t i = Slot(name);; i = (i + 1) & kMask) {
      const CommandTable::value_type* e = slots_[i];
      if (e == nullptr || SameText(e->first, name)) return e;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMask = kSlots - 1;

  static size_t Slot(std::string_view s) {
    if (s.empty()) return 0;
    auto at = [&s](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
    return (s.size() * 97 + at(0) * 31 + at(s.size() / 2) * 7 + at(s.size() - 1)) & kMask;
  }

  std::array<const CommandTable::value_type*, kSlots> slots_{};
};

}  // namespace

const CommandTable& Commands() {
  static const CommandTable table = BuildCommands();
  return table;
}

const CommandTable::value_type* FindCommand(std::string_view name) {
  static const CommandIndex index(Commands());
  return index.Find(name);
}

}  // namespace internal

namespace {

using internal::LowerAscii;
using internal::TrimSpace;

std::atomic<int32_t> gDigestMode{kDigestModeAggressive};

// Collapsible prefixes by the separator byte that precedes a token (0 at the
// start of an argument).
struct PrefixTable {
  std::array<std::vector<std::string>, 256> bySep;
};
std::atomic<const PrefixTable*> gPrefixes{nullptr};

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Where an argument's aggressive digest cuts it: the bytes before its first
// non-letter, and that one too unless it is a digit. Everything after the
// cut becomes one "?".
size_t AggressiveCut(std::string_view a) {
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (!IsLetter(c)) return IsDigit(c) ? i : i + 1;
  }
  return a.size();
}

// Appends " " and the argument's aggressive digest in one growth of out.
void Aggressive(std::string& out, std::string_view a) {
  const size_t t = AggressiveCut(a);
  const std::string_view kept = t > 0 ? TrimSpace(a.substr(0, t)) : std::string_view();
  const bool mark = t < a.size();
  // (len, not the callback's second argument: libstdc++ 12 passes the
  // grown capacity there.)
  const size_t at = out.size();
  const size_t len = at + 1 + kept.size() + (mark ? 1 : 0);
  out.resize_and_overwrite(len, [&](char* b, size_t) {
    char* p = b + at;
    *p++ = ' ';
    for (char c : kept) *p++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (mark) *p = '?';
    return len;
  });
}

void Hexterminator(std::string& out, std::string_view arg, const PrefixTable* pfx) {
  // Lower-case into the output first, then rewrite that tail in place: the
  // result of each token is never longer than the token plus one "?", and a
  // token's "?" always replaces at least one byte, so writing never overtakes
  // reading.
  std::string_view trimmed = TrimSpace(arg);
  const size_t base = out.size();
  out.append(trimmed);
  char* s = out.data() + base;
  const size_t n = trimmed.size();
  LowerAscii(s, n);
  size_t wr = 0, pos = 0;
  unsigned char sep = 0;
  bool first = true;
  auto put = [&](const char* p, size_t len) {
    std::memmove(s + wr, p, len);
    wr += len;
  };
  while (pos < n) {
    size_t l = 0;
    long v = -1, w = -1;
    for (; pos + l < n; ++l) {
      unsigned char c = static_cast<unsigned char>(s[pos + l]);
      if (IsDigit(c)) {
        if (v < 0) v = static_cast<long>(l);
        if (w < 0) w = static_cast<long>(l);
      } else if (c >= 'a' && c <= 'f') {
        if (w < 0) w = static_cast<long>(l);
      } else if (c >= 'g' && c <= 'z') {
        w = -1;
      } else {
        break;
      }
    }
    if (l == 0) {
      sep = static_cast<unsigned char>(s[pos]);
      s[wr++] = s[pos];
      first = false;
      ++pos;
      continue;
    }
    const char* tok = s + pos;
    if (pfx != nullptr) {
      for (const auto& p : pfx->bySep[sep]) {
        if (l >= p.size() && std::string_view(tok, p.size()) == p) {
          put(tok, p.size());
          bool mark = l > p.size() || pos + l < n;
          out.resize(base + wr);
          if (mark) out += '?';
          return;
        }
      }
    }
    if (w == 0) {
      if (!first) {
        s[wr++] = '?';
      } else if (v < 0) {
        put(tok, l);
      } else {
        put(tok, static_cast<size_t>(v));
        s[wr++] = '?';
      }
    } else if (v < 0) {
      put(tok, l);
    } else if (0 < w && w < v) {
      put(tok, static_cast<size_t>(w));
      s[wr++] = '?';
    } else {
      put(tok, static_cast<size_t>(v));
      s[wr++] = '?';
    }
    first = false;
    pos += l;
  }
  out.resize(base + wr);
}

// Per-thread scratch so that digesting allocates only the result.
struct Scratch {
  std::string lowered;
  std::string sub;
  std::vector<std::string_view> words;  // of the command's name text
  std::vector<std::string_view> all;    // every word, for the credentials check
  CredentialScan scan;                  // of those words
  CredentialScan line;                  // of an inline line, split as the server does
};
Scratch& TlsScratch() {
  thread_local Scratch s;
  return s;
}

// A command's words: those of its name text, then its arguments as received.
template <class Str>
struct WordList {
  std::span<const std::string_view> head;
  std::span<const Str> args;
  size_t size() const { return head.size() + args.size(); }
  std::string_view operator[](size_t i) const {
    return i < head.size() ? head[i] : std::string_view(args[i - head.size()]);
  }
};

// Lower-cases a name that is one word as it stands (no byte that is or
// may start white space) into out; false for any other.
bool LowerPlainWord(std::string_view s, char* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u <= ' ' || u >= 0x80) return false;
    out[i] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
  }
  return true;
}

// What a thread remembers of the commands it digests, made once it has
// digested a few (a connection's own worker may digest only a handful):
// - the table entries of plain command names, by their bytes as received;
// - aggressive digests by the shape of their command: its table entry, its
//   argument count, and what each kept argument brings (its bytes up to the
//   cut, and whether more follow). That is all such a digest depends on,
//   and a server sees the same few shapes over and over with other keys and
//   values.
struct NameEntry {
  std::array<char, 16> bytes{};
  size_t size = 0;  // 0: unused
  const internal::CommandTable::value_type* it = nullptr;
};
struct ShapeEntry {
  const internal::redisCmdType* row = nullptr;
  size_t n = 0;
  std::string shape;
  std::string digest;
  uint64_t id = 0;
};
struct Memo {
  std::array<NameEntry, 32> names;
  std::array<ShapeEntry, 128> shapes;
};
constexpr uint32_t kUnmemoized = 64;
// Arguments cut further in, and commands of longer shapes, are not
// remembered.
constexpr size_t kMaxShapePart = 64;
constexpr size_t kMaxShape = 256;
constexpr size_t kMaxShapeParts = 8;

Memo* ThreadMemo() {
  thread_local std::unique_ptr<Memo> memo;
  thread_local uint32_t calls = 0;
  if (!memo) [[unlikely]] {
    if (++calls <= kUnmemoized) return nullptr;
    memo = std::make_unique<Memo>();
  }
  return memo.get();
}

// The table entry of a plain command name (see LowerPlainWord); nullptr
// when it names no command. *plain is false for a name that is not plain.
const internal::CommandTable::value_type* FindPlainCommand(std::string_view command, Memo* memo,
                                                           bool* plain) {
  NameEntry* e = nullptr;
  if (memo != nullptr && command.size() <= sizeof(NameEntry::bytes) && !command.empty()) {
    e = &memo->names[HashBytes(command) % memo->names.size()];
    if (SameText(std::string_view(e->bytes.data(), e->size), command)) {
      *plain = true;
      return e->it;
    }
  }
  char name[32];
  *plain = command.size() - 1 < sizeof name && LowerPlainWord(command, name);
  if (!*plain) return nullptr;
  const auto* it = internal::FindCommand(std::string_view(name, command.size()));
  if (e != nullptr) {
    std::memcpy(e->bytes.data(), command.data(), command.size());
    e->size = command.size();
    e->it = it;
  }
  return it;
}

// serverSplit: the command is already split as the server splits an inline
// line (it holds no line to split again).
template <class Str>
std::string_view DigestImpl(std::string_view command, std::span<const Str> args, std::string& out,
                            uint64_t* id, bool* idKnown, int32_t mode, bool serverSplit = false) {
  Scratch& sc = TlsScratch();

  // Nearly every command is a RESP array whose name is one plain word: its
  // entry is found from the name as it stands. Inline commands and names
  // with spaces are split into lower-cased words.
  Memo* memo = id != nullptr ? ThreadMemo() : nullptr;
  bool plain = false;
  const auto* it = FindPlainCommand(command, memo, &plain);
  std::string_view lowered[1];
  std::span<const std::string_view> head;
  if (plain) {
    if (it != nullptr) lowered[0] = it->first;
    head = lowered;
  } else {
    sc.lowered.assign(command);
    LowerAscii(sc.lowered.data(), sc.lowered.size());
    auto& hw = sc.words;
    hw.clear();
    std::string_view rest = sc.lowered;
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view piece = TrimSpace(rest.substr(0, sp));
      if (!piece.empty()) hw.push_back(piece);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    head = hw;
    if (hw.empty() && args.empty()) return {};
    it = internal::FindCommand(hw.empty() ? std::string_view(args[0]) : hw[0]);
  }
  if (it == nullptr) return {};
  const WordList<Str> w{head, args};
  const std::string_view verb = it->first;
  const internal::redisCmdType& row = it->second;

  // Credentials are told from the words the server reads. An inline line
  // that carries some is digested as those words, so quotes or tabs hide
  // no password; one the server refuses keeps none of its arguments.
  bool masked = false;
  bool maskAll = false;
  if (IsCredentialVerb(verb)) {
    if (!plain && !serverSplit) {
      sc.all.assign(args.begin(), args.end());
      if (ScanCredentials(command, sc.all, &sc.line)) {
        if (!sc.line.unbalanced) {
          // The words stay in sc.line, which nothing below touches.
          const std::span<const std::string_view> argv = sc.line.argv;
          return DigestImpl(argv[0], argv.subspan(1), out, id, idKnown, mode, true);
        }
        maskAll = true;
      }
    }
    // The digest's own words too, should they read as credentials.
    sc.all.clear();
    for (size_t i = 0; i < w.size(); ++i) sc.all.push_back(w[i]);
    masked = ScanCredentials(sc.all[0], std::span<const std::string_view>(sc.all).subspan(1),
                             &sc.scan);
  }

  // The digest starts with the verb (a command with subcommands goes on
  // from there at once); a remembered one is copied whole.
  auto start = [&] {
    if (row.subCmd == nullptr) out.assign(verb);
  };
  size_t s = 1;
  size_t n = w.size() - 1;

  if (row.subCmd != nullptr) {
    out.assign(verb);
    if (w.size() == 1) return verb;
    sc.sub.assign(TrimSpace(w[1]));
    LowerAscii(sc.sub.data(), sc.sub.size());
    // The empty entry is a marker, not a subcommand an empty argument could name.
    if (!sc.sub.empty() && row.subCmd->contains(sc.sub)) {
      out += ' ';
      out += sc.sub;
      s = 2;
      n = w.size() - 2;
    } else if (!row.subCmd->contains(std::string_view())) {
      out += " unknown";
      return verb;
    }
  }

  if (n < row.minArgs || n > row.maxArgs) {
    start();
    out += " invalidargcount";
    return verb;
  }
  if (row.digest.empty() || (mode & kDigestModeCmdonly) != 0) {
    start();
    if (n > 0) out += " ?";
    return verb;
  }

  const bool all = row.digest.size() == 1 && row.digest[0] == -1;
  const bool aggressive = (mode & kDigestModeAggressive) != 0;
  const PrefixTable* pfx = aggressive ? nullptr : gPrefixes.load(std::memory_order_acquire);
  ShapeEntry* known = nullptr;
  if (memo != nullptr && aggressive && !masked && !maskAll && row.subCmd == nullptr) {
    // The shape: for each kept argument, the length before its cut, those
    // bytes as received, and whether more follow. The kept parts are found
    // once, then hashed and compared where they lie (built as bytes on the
    // stack and read back as words, each lookup waited for those stores to
    // land); only a new entry spells the shape out.
    struct Part {
      std::string_view bytes;
      bool more;
    };
    std::array<Part, kMaxShapeParts> parts;
    size_t np = 0;
    size_t shapeLen = 0;
    uint64_t h = n;
    bool fits = true;
    for (size_t k = 0, j = 0; k < n && fits; ++k) {
      if (!all) {
        if (j == row.digest.size()) break;
        if (static_cast<int>(k) != row.digest[j]) continue;
        ++j;
      }
      const std::string_view a = w[s + k];
      const size_t t = AggressiveCut(a);
      shapeLen += t + 2;
      fits = np < parts.size() && t <= kMaxShapePart && shapeLen <= kMaxShape;
      if (!fits) break;
      const Part& p = parts[np++] = {a.substr(0, t), t < a.size()};
      h = hash_internal::Mix(h ^ HashBytes(p.bytes) ^ hash_internal::kP0,
                             (t * 2 + (p.more ? 1 : 0)) ^ hash_internal::kP1);
    }
    if (fits) {
      known = &memo->shapes[hash_internal::Mix(h, reinterpret_cast<uintptr_t>(&row)) %
                            memo->shapes.size()];
      if (known->row == &row && known->n == n && known->shape.size() == shapeLen) {
        const char* at = known->shape.data();
        bool same = true;
        for (size_t i = 0; i < np && same; ++i) {
          const Part& p = parts[i];
          same = static_cast<unsigned char>(at[0]) == p.bytes.size() &&
                 SameText(std::string_view(at + 1, p.bytes.size()), p.bytes) &&
                 at[1 + p.bytes.size()] == (p.more ? '?' : '.');
          at += p.bytes.size() + 2;
        }
        if (same) {
          out.assign(known->digest);
          *id = known->id;
          *idKnown = true;
          return verb;
        }
      }
      known->shape.clear();
      for (size_t i = 0; i < np; ++i) {
        known->shape += static_cast<char>(parts[i].bytes.size());
        known->shape += parts[i].bytes;
        known->shape += parts[i].more ? '?' : '.';
      }
    }
  }
  start();
  size_t j = 0;
  bool replaced = false;
  for (size_t k = 0; k < n; ++k) {
    std::string_view a = w[s + k];
    if (maskAll || (masked && sc.scan.secret[sc.scan.fromText - 1 + s + k])) {
      ++j;
      replaced = false;
      out += " ?";
      continue;
    }
    if (!all) {
      if (j == row.digest.size() && replaced) break;
      if (j == row.digest.size() || static_cast<int>(k) != row.digest[j]) {
        out += " ?";
        replaced = true;
        continue;
      }
    }
    ++j;
    replaced = false;
    if (a.empty()) {
      out += " \"\"";
      continue;
    }
    if (aggressive) {
      Aggressive(out, a);
    } else {
      out += ' ';
      Hexterminator(out, a, pfx);
    }
  }
  while (out.size() >= 4 && out.ends_with(" ? ?")) out.resize(out.size() - 2);
  if (known != nullptr) {
    known->row = &row;
    known->n = n;
    known->digest = out;
    known->id = QueryIdOf(out);
    *id = known->id;
    *idKnown = true;
  }
  return verb;
}

}  // namespace

int32_t GetDigestMode() { return gDigestMode.load(std::memory_order_relaxed); }
void SetDigestMode(int32_t mode) { gDigestMode.store(mode, std::memory_order_relaxed); }

std::optional<int32_t> ParseDigestMode(std::string_view text) {
  if (text == "default" || text == "aggressive") return kDigestModeAggressive;
  if (text == "hexterminator") return kDigestModeHexterminator;
  if (text == "cmdonly") return kDigestModeCmdonly;
  return std::nullopt;
}

void ProcessCollapsibleSubpartPrefixes(const std::vector<std::string>& prefixes) {
  // Replaced tables stay allocated: a reader may still hold one, and only
  // tests ever build the table twice.
  static std::mutex mu;
  static std::vector<std::unique_ptr<PrefixTable>> built;
  std::unique_ptr<PrefixTable> t;
  if (!prefixes.empty()) {
    t = std::make_unique<PrefixTable>();
    for (const auto& p : prefixes) {
      if (p.empty()) continue;
      std::string low = p;
      LowerAscii(low.data(), low.size());
      unsigned char c0 = static_cast<unsigned char>(low[0]);
      if (c0 >= 'a' && c0 <= 'z') {
        t->bySep[0].push_back(low);
      } else {
        t->bySep[c0].push_back(low.substr(1));
      }
    }
  }
  std::lock_guard<std::mutex> l(mu);
  gPrefixes.store(t.get(), std::memory_order_release);
  if (t) built.push_back(std::move(t));
}

DigestResult Digest(std::string_view command, std::span<const std::string_view> args) {
  DigestResult r;
  r.verb = DigestImpl(command, args, r.digest, nullptr, nullptr, GetDigestMode());
  if (r.verb.empty()) r.digest.clear();
  return r;
}
DigestResult Digest(std::string_view command, std::span<const std::string> args) {
  DigestResult r;
  r.verb = DigestImpl(command, args, r.digest, nullptr, nullptr, GetDigestMode());
  if (r.verb.empty()) r.digest.clear();
  return r;
}
std::string_view DigestTo(std::string_view command, std::span<const std::string_view> args,
                          std::string* digest, uint64_t* id) {
  bool known = false;
  const std::string_view verb = DigestImpl(command, args, *digest, id, &known, GetDigestMode());
  if (!verb.empty() && !known) *id = QueryIdOf(*digest);
  return verb;
}

namespace {

uint64_t md5Prefix(std::string_view digest) {
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md5 == nullptr || ctx.c == nullptr || EVP_DigestInit_ex2(ctx.c, md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.c, digest.data(), digest.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.c, sum, &len) != 1 || len < 8) {
    Panicf("MD5 unavailable from libcrypto");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[i];
  return id;
}

// Busy servers repeat a few digests over and over: a small per-thread cache
// saves most MD5 computations. A thread builds it only after its first few
// identifiers: a connection's own worker thread, which sees a handful of
// commands, would otherwise hold 24 KB for nothing, and thousands of them
// can run at once.
struct IdCacheEntry {
  std::string digest;
  uint64_t id = 0;
  bool used = false;
};
constexpr size_t kIdCacheSize = 512;
constexpr uint32_t kUncachedIds = 64;

}  // namespace

uint64_t QueryIdOf(std::string_view digest) {
  thread_local std::vector<IdCacheEntry> cache;
  thread_local uint32_t uncached = 0;
  if (cache.empty()) [[unlikely]] {
    if (uncached < kUncachedIds) {
      ++uncached;
      return md5Prefix(digest);
    }
    cache.resize(kIdCacheSize);
  }
  IdCacheEntry& e = cache[HashBytes(digest) % kIdCacheSize];
  if (e.used && SameText(e.digest, digest)) return e.id;
  e.id = md5Prefix(digest);
  e.digest.assign(digest);
  e.used = true;
  return e.id;
}

}  // namespace twa::redis
