#include "host/scheduling.h"

#include <sched.h>

namespace twa::host {

bool UseBatchScheduling() {
  // A policy chosen for the agent (idle, real-time) is the administrator's.
  if (sched_getscheduler(0) != SCHED_OTHER) return false;
  const sched_param none{};
  return sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

}  // namespace twa::host
