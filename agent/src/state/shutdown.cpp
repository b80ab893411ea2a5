#include "state/shutdown.hpp"

#include "state/forwarding.hpp"

namespace tavrel::agent {

using engine::EngineSignal;

async::Task<void> shutdown_and_exit(AppPtr app, SharedPtr shared) {
  // The fan-out runs on its own: an engine whose channel stays full must not hold the exit.
  app->runtime().spawn(fan_out(shared, EngineSignal{EngineSignal::Shutdown{}}));
  co_await async::sleep(shared->timings.shutdown_grace);
  app->exit(0);
}

}  // namespace tavrel::agent
