// Settings of stream reassembly shared by every connection.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace twa::sniffer {

// The process-wide stream length limit in packets per direction; 0 or a
// negative value means no limit. Default 100.
void SetStreamLengthLimit(int n);
int StreamLengthLimit();

// Request or response bytes that reassembly gave up, over every connection
// of the process: holes are sequence ranges the capture never had (skipped
// once the peer acknowledged them, the stream waited too long or too much
// data queued behind them, or the connection ended); discarded bytes are
// buffered data given up unparsed (a message cut by a hole, or one larger
// than the stream can hold).
struct StreamLoss {
  uint64_t holes = 0;
  uint64_t holeBytes = 0;
  uint64_t discardedBytes = 0;
};
StreamLoss GetStreamLoss();

// Silence thresholds of the asynchronous workers. The defaults are the
// agent's; tests shrink them.
struct AsyncTimeouts {
  Duration first = std::chrono::milliseconds(200);  // wait after data is held back
  Duration force = std::chrono::seconds(5);         // longer waits deliver by force
};

}  // namespace twa::sniffer
