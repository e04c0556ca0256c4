// The entry point of de-ravaz-uziva.
#include "api/paramstore.h"
#include "app/identity.h"
#include "app/options.h"
#include "config/config.h"
#include "config/redact.h"
#include "log/log.h"
#include "supervise/signals.h"
#include "supervise/supervise.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only the
  // signal thread sees SIGINT and SIGTERM.
  twa::supervise::BlockStandardSignals();
  return twa::supervise::RunCatchingPanic([&] {
    // Both live until the process ends: the registry points into the options.
    static twa::config::Config cfg;
    static twa::app::Options opts;
    cfg.ProcessArgs.assign(argv, argv + argc);
    cfg.NewParameterStore = twa::api::NewParameterStore;
    twa::app::configInit(cfg, opts);

    // The agent run is not built yet: say what would run and stop here.
    twa::log::Printf(
        "%s version %s for host %d: options read; would capture on binding %q "
        "(capture-mode %s, proxy %q); the agent run is not available yet, exiting",
        twa::app::kAgentName, twa::app::kVersion, opts.host_id, opts.binding, opts.capture_mode,
        twa::config::RedactURL(opts.proxy_uri));
    return 0;
  });
}
