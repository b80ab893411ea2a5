/*
 * Runs an endless loop that copies the first account's device token, fetches that account's
 * session and passes the release it names to set_update, then refreshes the status.
 */
#include "state/update_check.hpp"

#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "host/versions.hpp"
#include "state/status.hpp"

namespace tavrel::agent {

async::Task<void> check_for_updates(AppPtr app, SharedPtr shared) {
  for (;;) {
    // The wait comes first, so every `continue` below also costs a full period instead of
    // spinning.
    co_await async::sleep(shared->timings.update_check_period);
    std::optional<std::string> token;
    {
      auto state = shared->guarded.lock();
      if (!state->accounts.empty()) token = state->accounts.front().registration.device_token;
    }
    if (!token) continue;
    auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api)
                      .with_token(std::move(*token));
    auto session = co_await client.session();
    // A failed call leaves the present notice alone.
    if (!session) continue;
    std::optional<api::Release> release = std::move(session->latest_release);
    if (release && !is_newer_version(release->version)) release.reset();
    set_update(shared, app, std::move(release));
    refresh_status(shared, app);
  }
}

}  // namespace tavrel::agent
