// The query log: an optional CSV file with one row per first-seen query
// (time, identifier, digest, text), written through a buffer.
//
// Threads. There is one process-wide query log, guarded by one lock: the
// sampler writes rows (WriteQueryLog) and the flusher task (QueryLogFlusher)
// writes the buffer out on every tick; the agent's run opens and closes it.
// QueryLog itself is a plain value without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "redis/query_event.h"

namespace twa::queryagent {

using TickChan = Chan<std::chrono::system_clock::time_point>;

// A buffered CSV writer over an open file descriptor, which it owns.
class QueryLog {
 public:
  // bufferSize below 1 means 4096.
  QueryLog(int fd, std::string path, int64_t bufferSize);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Buffers the event's row; an error when the buffer could not be written out.
  Error Write(const redis::QueryEvent& e);
  // Writes the buffer out. What a failed write could not take is dropped.
  Error Flush();
  // Flushes and closes the file.
  Error Close();

 private:
  Error writeOut(std::string_view data);

  int fd_;
  std::string path_;
  size_t cap_;
  std::string buf_;
};

// One CSV row ending in a line feed: fields separated by commas; a field is
// quoted (inner quotes doubled) when it holds a comma, a quote, CR or LF, when
// it begins with a white-space character, or when it is exactly "\.".
std::string CSVRow(std::initializer_list<std::string_view> fields);

// t in the host's local zone: "2006-01-02 15:04:05.999999999 -0700 MST"
// (trailing zeros of the fraction dropped, no fraction when it is zero).
std::string LocalTimeString(redis::WallTime t);

// Opens path for reading and writing (created with mode 0640, appended to)
// and makes it the process-wide query log, replacing (and closing) an earlier
// one.
Error OpenQueryLog(const std::string& path, int64_t bufferSize);
// Writes the event's row to the process-wide query log; nil when none is open.
Error WriteQueryLog(const redis::QueryEvent& e);
// Whether a process-wide query log is open.
bool QueryLogOpen();
// The flusher task: flushes the process-wide query log on every tick; ends
// when ticks close.
void QueryLogFlusher(TickChan& ticks);
// Flushes and closes the process-wide query log, if any.
Error CloseQueryLog();

}  // namespace twa::queryagent
