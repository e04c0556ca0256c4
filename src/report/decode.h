// The decoding side of the report: every connection gets the agent's Redis
// decoder, and what it finds becomes the collector's records.
//
// Threads: the handlers run on the capture threads; completed events pass
// through one queue to a thread of their own, which feeds the collector.
// Finish, after the capture has ended, waits for that thread.
#pragma once

#include <memory>
#include <thread>

#include "redis/query_event.h"
#include "report/collect.h"
#include "sniffer/reader.h"

namespace twa::report {

class Decoders {
 public:
  // collector must outlive this.
  explicit Decoders(Collector* collector);
  ~Decoders();
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  // The handler factory for the sniffers.
  sniffer::TcpConnectionHandlerFactory Factory();
  // Call once the capture has ended (no handler runs any more).
  void Finish();

 private:
  void consume();

  Collector* collector_;
  redis::QueryEventChan events_{1024};
  std::thread consumer_;
};

// The key arguments of a command text as the decoder keeps it (the command
// and its arguments separated by blanks), per the key table.
void KeysOfText(std::string_view verb, std::string_view text, std::vector<std::string_view>* keys);

}  // namespace twa::report
