// The entry point of de-ravaz-uziva.
#include <unistd.h>

#include <cstdio>

#include "api/paramstore.h"
#include "app/agent.h"
#include "app/options.h"
#include "config/config.h"
#include "host/scheduling.h"
#include "log/log.h"
#include "redis/conn.h"
#include "supervise/supervise.h"

#ifdef TWA_PGO_GENERATE
extern "C" void __gcov_dump();
#endif

int main(int argc, char** argv) {
  twa::supervise::ExitOnAllocationFailure(1, "de-ravaz-uziva");
  twa::host::UseBatchScheduling();  // before any thread starts: all inherit it
  // Interrupt and termination signals keep their default action (ending the
  // process) until the agent's run installs its handler.
  twa::supervise::RunCatchingPanic([&] {
    // All live until the process ends: the registry points into the options,
    // and tasks read both.
    static twa::config::Config cfg;
    static twa::app::Options opts;
    static twa::app::Settings settings;
    cfg.ProcessArgs.assign(argv, argv + argc);
    cfg.NewParameterStore = twa::api::NewParameterStore;
    twa::app::configInit(cfg, opts, settings);
    twa::app::snifferagent::RunSnifferAgent(cfg, opts, settings, false,
                                            twa::redis::NewRedisConnectionStateFactory(
                                                twa::app::QueryEvents().get(), settings.queryText,
                                                !opts.prometheus_listen.empty()));
    return 0;
  });
  // Tasks may still be running: end without running static destructors
  // under them.
  twa::log::internal::FlushStdio();
#ifdef TWA_PGO_GENERATE
  __gcov_dump();  // _exit skips the handler that writes the training profile
#endif
  _exit(0);
}
