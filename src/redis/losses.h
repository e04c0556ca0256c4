// Every way the agent loses traffic or commands, one figure each: the
// agent's metrics, its INFO summary line and the report all read this one
// list, so a new kind of loss is one entry in losses.cc. It lives here, the
// first module that sees both the capture's and the decoder's counters.
//
// Threads: Losses reads process-wide counters and takes the sniffers' table
// lock once; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twa::redis {

struct Loss {
  std::string_view label;   // words of the summary line and the report
  std::string_view metric;  // name component under agents.<prefix>.loss.
  uint64_t value = 0;       // total since the process started
};

// The figures now, in a fixed order.
std::vector<Loss> Losses();
// The figures gained since start, an earlier Losses() (a run in a process
// that ran others before, as tests do).
std::vector<Loss> LossesSince(const std::vector<Loss>& start);

// "Losses since start: <label> <value>, <label> <value>, ...".
std::string LossSummary(const std::vector<Loss>& l);
// "<label> <value>, ..." of the non-zero figures; empty when nothing was lost.
std::string LossesSeen(const std::vector<Loss>& l);

// The summary line is logged this often, and once at shutdown.
inline constexpr int kLossSummaryTicks = 600;

}  // namespace twa::redis
