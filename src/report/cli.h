// de-ravaz-uziva-report: what is slow and what is hot on a Redis server,
// from capture files or a live capture, as text for a person or as JSON.
//
//   de-ravaz-uziva-report -binding HOST:PORT[,HOST:PORT...] [-json] [-top N]
//                         [-digest-mode M] [-hide-keys] [-interval D] FILE.pcap...
//   de-ravaz-uziva-report -binding HOST:PORT -device lo [-duration 60s] ...
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace twa::report {

// The program, arguments without the program name. Writes the report to out
// and errors (and, when err is a terminal, a progress line) to err. Returns
// the exit status: 0 done, 1 the capture failed, 2 a usage error.
// SIGINT and SIGTERM end the capture early and the report is still written;
// they must be blocked in every thread before this runs (it blocks them in
// the calling thread and the threads it starts).
int ReportMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace twa::report
