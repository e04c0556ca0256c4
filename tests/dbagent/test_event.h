// A QueryEvent with public fields, for crafting events in tests of the query
// pipeline (filters, fan-out, families).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "redis/query_event.h"

namespace twa::testing {

// Tests change just the fields that matter to them; the defaults describe a successful GET.
// Accessors without a field behind them return fixed empty, zero or false values, so a test that
// needs, say, a database name must add a field and return it. The string accessors return views
// into this object's own strings: they dangle once the event is destroyed, and changing a string
// can invalidate a view taken earlier.
struct TestEvent : redis::QueryEvent {
  uint64_t id = 1;
  std::string origin = "10.1.2.3:5000";
  std::string action = "query";
  std::string verb = "get";
  std::string text = "GET k";
  std::string digest = "GET ?";
  std::string error;
  std::string user;
  redis::WallTime timestamp{};
  // The twa:: prefix is required, since the Duration() method hides the type of that name inside
  // this struct.
  twa::Duration duration{2'000'000};
  twa::Duration lockTime{0};
  bool blacklisted = false;
  bool cursorOp = false;
  bool truncated = false;
  uint32_t warnings = 0;
  uint64_t affectedRows = 0;
  std::vector<redis::Tag> tags;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  twa::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  twa::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<redis::Tag>& Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  // Derived from text, so clearing text is enough to make an event without text; TextEmptyReason()
  // still gives no reason.
  bool TextIsEmpty() const override { return text.empty(); }
  redis::WallTime Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// Set the fields before calling this, as the result is typed as the base event and does not expose
// them.
inline redis::QueryEventPtr Share(const TestEvent& e) { return redis::MakeEvent<TestEvent>(e); }

}  // namespace twa::testing
