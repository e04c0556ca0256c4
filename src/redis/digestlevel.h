// Digest levels: how coarse the digests of a query agent are. The digest
// tracker raises a level when too many distinct digests appear.
//
// Each level object is a process-wide singleton guarded by its own lock;
// Increase and Reset may be called from any thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace twa::redis {

class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Makes digests coarser by one step; false when already at the coarsest.
  virtual bool Increase() = 0;
  // Back to the finest level.
  virtual void Reset() = 0;
};

// The Redis level: 0 leaves the digest mode as the option set it; 1 is
// cmdonly. Reset sets level 0 and the aggressive mode.
class Level : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int Get() const;

 private:
  mutable std::shared_mutex mu_;
  int level_ = 0;
};

// A level of a digester this program does not run: it only records the
// setting values of its current step (step 0 at start).
class SettingsLevel : public DigestLevel {
 public:
  explicit SettingsLevel(std::vector<std::vector<int>> steps) : steps_(std::move(steps)) {}
  bool Increase() override;
  void Reset() override;
  std::vector<int> Values() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::vector<int>> steps_;
  size_t level_ = 0;
};

// The process-wide Redis level.
Level& RedisDigestLevel();

// The level selected by a query agent's name: "tw_redis_query" gives the
// Redis level; "tw_mongo_query", "tw_pgsql_query" and "tw_mysql_query" their
// own levels; any other name nullptr.
DigestLevel* DigestLevelByAgent(std::string_view agentName);

}  // namespace twa::redis
