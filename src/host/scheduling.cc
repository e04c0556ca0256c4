#include "host/scheduling.h"

#include <sched.h>

namespace twa::host {

bool UseBatchScheduling() {
  const sched_param none{};
  return sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

}  // namespace twa::host
