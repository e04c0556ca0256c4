#include "report/decode.h"

#include "redis/conn.h"
#include "report/keys.h"

namespace twa::report {
namespace {

// The decoder's mark for a time it cannot tell.
constexpr Duration kUnknownTime = std::chrono::microseconds(1);

}  // namespace

void KeysOfText(std::string_view verb, std::string_view text,
                std::vector<std::string_view>* keys) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t b = text.find_first_not_of(" \t", i);
    if (b == std::string_view::npos) break;
    size_t e = text.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = text.size();
    words.push_back(text.substr(b, e - b));
    i = e;
  }
  if (words.empty()) return;
  std::span<const std::string_view> args(words.begin() + 1, words.end());
  std::vector<size_t> at;
  KeyPositions(verb, args, &at);
  for (size_t k : at) keys->push_back(args[k]);
}

Decoders::Decoders(Collector* collector) : collector_(collector) {
  consumer_ = std::thread([this] { consume(); });
}

Decoders::~Decoders() { Finish(); }

sniffer::TcpConnectionHandlerFactory Decoders::Factory() {
  return redis::NewRedisConnectionStateFactory(&events_, true);
}

void Decoders::Finish() {
  events_.Close();
  if (consumer_.joinable()) consumer_.join();
}

void Decoders::consume() {
  std::vector<std::string_view> keys;
  while (auto ev = events_.Recv()) {
    const redis::QueryEvent& e = **ev;
    keys.clear();
    KeysOfText(e.Verb(), e.Text(), &keys);
    CommandRecord c;
    c.id = e.QueryID();
    c.verb = e.Verb();
    c.digest = e.Digest();
    c.client = e.Origin();
    if (e.Duration() != kUnknownTime) c.time = e.Duration();
    c.keys = keys;
    collector_->Add(c);
  }
}

}  // namespace twa::report
