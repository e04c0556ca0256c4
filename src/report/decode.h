// The decoding side of the report: every connection gets the agent's Redis
// decoder, watched through its observer, and what it finds becomes the
// collector's records: each command with its key arguments and response
// time, each reply with its size and the command it answers.
//
// Threads: a connection's handler runs on its capture thread; the collector
// takes the records under its own lock.
#pragma once

#include "report/collect.h"
#include "sniffer/reader.h"

namespace twa::report {

// Handlers for the sniffers. collector must outlive every handler made.
sniffer::TcpConnectionHandlerFactory ReportHandlerFactory(Collector* collector);

}  // namespace twa::report
