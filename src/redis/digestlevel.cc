/*
 * Steps digest coarseness up or back to the start under each object's lock; only the Redis level
 * also changes the process-wide digest mode.
 */
#include "redis/digestlevel.h"

#include <mutex>

#include "redis/digest.h"

namespace twa::redis {

bool Level::Increase() {
  std::unique_lock l(mu_);
  if (level_ >= 1) return false;
  level_ = 1;
  // Set while mu_ is held, so a concurrent Reset cannot leave level_ and the mode disagreeing.
  SetDigestMode(kDigestModeCmdonly);
  return true;
}

void Level::Reset() {
  std::unique_lock l(mu_);
  level_ = 0;
  SetDigestMode(kDigestModeAggressive);
}

int Level::Get() const {
  std::shared_lock l(mu_);
  return level_;
}

bool SettingsLevel::Increase() {
  std::unique_lock l(mu_);
  // Adding to level_ instead of subtracting from size() avoids wrap-around on an empty list: 0 + 1
  // >= 0 returns false.
  if (level_ + 1 >= steps_.size()) return false;
  ++level_;
  return true;
}

void SettingsLevel::Reset() {
  std::unique_lock l(mu_);
  level_ = 0;
}

std::vector<int> SettingsLevel::Values() const {
  std::shared_lock l(mu_);
  return steps_.empty() ? std::vector<int>{} : steps_[level_];
}

Level& RedisDigestLevel() {
  static Level level;
  return level;
}

// Results point to function-local statics: callers share them and must not delete them.
DigestLevel* DigestLevelByAgent(std::string_view agentName) {
  // Document-store digester: two settings per step.
  static SettingsLevel mongo({{2, 2}, {3, 2}, {3, 3}});
  // SQL digesters: one setting, 0 or 672.
  static SettingsLevel pgsql({{0}, {672}});
  static SettingsLevel mysql({{0}, {672}});
  if (agentName == "tw_redis_query") return &RedisDigestLevel();
  if (agentName == "tw_mongo_query") return &mongo;
  if (agentName == "tw_pgsql_query") return &pgsql;
  if (agentName == "tw_mysql_query") return &mysql;
  return nullptr;
}

}  // namespace twa::redis
