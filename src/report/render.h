// The report as a person reads it (aligned text, 80 columns, units) and as
// scripts read it (one JSON object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/collect.h"

namespace twa::report {

// The text report. Key and command texts from the traffic are shown with
// every byte outside printable ASCII (and the backslash) escaped as \xNN
// (\\), so nothing in the traffic can drive the terminal.
std::string RenderText(const Report& r, size_t width = 80);

// The timeline's rows as the text report writes them (head: the column
// heads line too); for a live capture's running output.
std::string RenderIntervals(const std::vector<IntervalRow>& rows, Duration interval, bool head);

// The JSON report: {"start", "end", "span_s", "time_is", "commands",
// "connections", "verbs", "digests", "blocking", "errors", "errors_by_class",
// "errors_by_digest", "slowest", "largest_replies", "clients", "keys", "histogram", "unaccounted"},
// and "timeline" with -interval; times in microseconds.
// Texts that are not UTF-8 have their stray bytes written as \xNN.
std::string RenderJSON(const Report& r, bool indent = true);

// Units as the text report writes them.
std::string FormatDuration(int64_t ns);  // 812ns, 153µs, 1.52ms, 12.3ms, 1.52s, 2m5s
std::string FormatBytes(uint64_t n);     // 512 B, 1.5 KiB, 152 KiB, 1.5 MiB
std::string FormatCount(uint64_t n);     // 1,234,567
// Traffic bytes for a terminal: printable ASCII stays, the rest is \xNN.
std::string Printable(std::string_view s);

}  // namespace twa::report
