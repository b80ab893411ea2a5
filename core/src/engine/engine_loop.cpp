#include "engine/engine_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <random>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "common/log.hpp"
#include "engine/claim.hpp"
#include "engine/heartbeat.hpp"
#include "engine/printers_report.hpp"
#include "engine/stale_spool.hpp"
#include "engine/sync.hpp"

namespace tavrel::engine {
namespace {

enum class After { Next, End, EndRevoked, EndShutdown };

// The six sources of a pass; each handler is found by its source's name, whatever the order.
enum class LoopSource {
  Revoked,
  Signals,
  Wake,
  HeartbeatTick,
  OfflineTick,
  PrintersTick,
};

void set_connected(Engine& engine, bool connected) {
  engine.update_status([&](AccountStatus& s) { s.connected = connected; });
}

async::Task<After> handle_realtime(const std::shared_ptr<Engine>& engine,
                                   const realtime::RealtimeSignal& signal) {
  switch (signal.kind) {
    case realtime::RealtimeSignal::Kind::Connected:
      set_connected(*engine, true);
      co_await sync(engine);
      break;
    case realtime::RealtimeSignal::Kind::Disconnected:
      set_connected(*engine, false);
      break;
    case realtime::RealtimeSignal::Kind::Jobs:
      co_await claim_jobs(engine);
      break;
    case realtime::RealtimeSignal::Kind::Cancel:
      // The listener refused an over-long id already, with its own WARN.
      request_cancel(*engine, signal.job_id);
      break;
    case realtime::RealtimeSignal::Kind::Revoked:
      // Anyone may broadcast on the public channel: only the backend's own answer to an
      // authenticated heartbeat may end the account (it raises the revoked signal).
      log::get(log::kEngine)->info("realtime says this computer was removed; asking the backend");
      co_await run_heartbeat(engine);
      break;
  }
  co_return After::Next;
}

async::Task<After> handle_signal(const std::shared_ptr<Engine>& engine, EngineSignal signal) {
  if (auto* realtime = std::get_if<EngineSignal::Realtime>(&signal.value)) {
    co_return co_await handle_realtime(engine, realtime->signal);
  }
  if (auto* power = std::get_if<EngineSignal::Power>(&signal.value)) {
    if (power->event == PowerEvent::Suspend) {
      (void)co_await engine->api->offline("sleep");
    } else {
      co_await sync(engine);
    }
    co_return After::Next;
  }
  if (signal.is<EngineSignal::Shutdown>()) {
    (void)co_await engine->api->offline("shutdown");
    co_return After::EndShutdown;
  }
  if (signal.is<EngineSignal::Stop>()) co_return After::End;
  // RefreshPrinters: the report and the claim follow whatever the refresh gives.
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  auto refresh = [backend = engine->backend] { return backend->refresh(); };
  Status refreshed = co_await async::run_blocking(engine->blocking_pool, std::move(refresh));
  (void)refreshed;
  (void)co_await report_printers(engine, true);
  co_await claim_jobs(engine);
  co_return After::Next;
}

// The loop proper; it ends with End, EndRevoked or EndShutdown.
async::Task<After> run_loop(std::shared_ptr<Engine> engine, SignalReceiver signals) {
  auto sweep = [dir = engine->spool_dir] { remove_stale_spool_files(dir); };
  (void)co_await async::run_blocking(engine->blocking_pool, std::move(sweep));
  co_await sync(engine);

  const auto executor = co_await boost::asio::this_coro::executor;
  std::mt19937_64 random(std::random_device{}());
  After after = After::Next;
  {
    async::Interval heartbeat(executor, engine->timings.heartbeat_interval,
                              async::MissedTicks::Burst);
    async::Interval offline(executor, engine->timings.offline_heartbeat_interval,
                            async::MissedTicks::Delay);
    async::Interval printers(executor, engine->timings.printers_check_interval,
                             async::MissedTicks::Burst);
    // The first ticks are due at once; taking them puts the first of each a period ahead.
    heartbeat.try_tick();
    offline.try_tick();
    printers.try_tick();

    while (after == After::Next) {
      const bool connected = engine->status().connected;
      using enum LoopSource;
      const LoopSource ready = co_await async::select_named(
          random(), async::named<Revoked>(engine->revoked_signal), async::named<Signals>(signals),
          async::named<Wake>(engine->wake_signal), async::named<HeartbeatTick>(heartbeat),
          async::named<OfflineTick>(async::when(!connected, offline)),
          async::named<PrintersTick>(printers));
      switch (ready) {
        case Revoked:
          if (engine->revoked_signal.try_take()) {
            mark_revoked(*engine);
            after = After::EndRevoked;
          }
          break;
        case Signals:
          if (auto signal = signals.try_recv()) {
            after = co_await handle_signal(engine, std::move(*signal));
          } else if (signals.is_finished()) {
            // Every sender is gone: nobody can stop the account any more, so end it as a stop
            // would rather than spin on an ended channel.
            after = After::End;
          }
          break;
        case Wake:
          if (engine->wake_signal.try_take()) co_await claim_jobs(engine);
          break;
        case HeartbeatTick:
          if (heartbeat.try_tick()) co_await run_heartbeat(engine);
          break;
        case OfflineTick:
          if (offline.try_tick()) co_await run_heartbeat(engine);
          break;
        case PrintersTick:
          if (printers.try_tick() && co_await report_printers(engine, false)) {
            co_await claim_jobs(engine);
          }
          break;
      }
    }
  }
  co_return after;
}

}  // namespace

async::Task<bool> run_engine(std::shared_ptr<Engine> engine, SignalReceiver signals) {
  const std::shared_ptr<async::Latch> halt = engine->halt;
  // A halt ends the loop in whatever step it is (a request, a reconciliation), not only when
  // the loop next reads its channel.
  auto loop = run_loop(engine, std::move(signals));
  std::optional<After> after = co_await async::until_set(halt, std::move(loop));
  // The loop's frame, with its timers, its channel end and its hold on the engine, is gone.
  // An account that stops for good takes its job tasks along; at a quit they go on until the
  // process ends, so that a print under way can still reach the spooler.
  if (after != After::EndShutdown) halt->set();
  engine.reset();
  co_return after == After::EndRevoked;
}

}  // namespace tavrel::engine
