/*
 * Builds the shared record and implements the end marks by which a new engine learns that the
 * earlier ones of its computer are gone. The parts are moved through a public constructor, which
 * makes the power channel, into a private one that splits the channel's two ends into fields. End
 * marks form a chain: asking or awaiting one also asks or awaits the one it was still waiting for,
 * and no mark's lock is held while another's is taken.
 */
#include "state/shared.hpp"

#include <limits>

#include "host/print_backend.hpp"

namespace tavrel::agent {

void EngineDone::mark(std::shared_ptr<EngineDone> predecessor) {
  // Asked before this mark's own lock is taken. An end that has already come is not linked, so the
  // chain holds just the open ones.
  if (predecessor && predecessor->is_done()) predecessor.reset();
  {
    std::lock_guard lock(mu_);
    predecessor_ = std::move(predecessor);
    done_ = true;
  }
  changed_.notify_all();
}

bool EngineDone::is_done() const {
  std::shared_ptr<EngineDone> before;
  {
    std::lock_guard lock(mu_);
    if (!done_) return false;
    before = predecessor_;
  }
  if (before && !before->is_done()) return false;
  if (before) {
    std::lock_guard lock(mu_);
    // The lock was free while the predecessor was asked, so the field is cleared only if it still
    // holds the one that was checked.
    if (predecessor_ == before) predecessor_.reset();
  }
  return true;
}

async::Task<void> EngineDone::wait() {
  std::shared_ptr<EngineDone> before;
  for (;;) {
    // Taken before done_ is read, so a mark that lands between the check and the wait is not
    // missed.
    auto ticket = changed_.ticket();
    {
      std::lock_guard lock(mu_);
      if (done_) {
        before = predecessor_;
        break;
      }
    }
    co_await changed_.wait(ticket);
  }
  // Awaited outside the lock. If C was halted while waiting for B, and B while waiting for A, a
  // wait on C returns only after A has ended too.
  if (before) co_await before->wait();
}

Shared::Shared(SharedParts parts)
    : Shared(std::move(parts), async::channel<bool>(std::numeric_limits<std::size_t>::max())) {}

Shared::Shared(SharedParts parts, std::pair<async::Sender<bool>, async::Receiver<bool>> power)
    : data_dir(std::move(parts.data_dir)),
      spool_dir(std::move(parts.spool_dir)),
      config(std::move(parts.config)),
      device_info(std::move(parts.device_info)),
      store(std::move(parts.store)),
      pdfium_dir(std::move(parts.pdfium_dir)),
      timings(parts.timings),
      make_print_backend(parts.make_print_backend
                             ? std::move(parts.make_print_backend)
                             : PrintBackendFactory(make_platform_print_backend)),
      engine_loop(parts.engine_loop ? std::move(parts.engine_loop)
                                    : EngineLoop(engine::run_engine)),
      pending(std::move(parts.pending)),
      power_tx(std::move(power.first)),
      power_rx(std::optional<async::Receiver<bool>>(std::move(power.second))) {}

SharedPtr make_shared_state(SharedParts parts) {
  return std::make_shared<Shared>(std::move(parts));
}

void set_tray_handles(Shared& shared, TrayHandles handles) {
  // Locals are destroyed in reverse order: standing ahead of the guard is what lets the old
  // handles outlive it.
  std::optional<TrayHandles> old;  // released after the lock
  auto tray = shared.tray.lock();
  old = std::exchange(*tray, std::move(handles));
}

}  // namespace tavrel::agent
