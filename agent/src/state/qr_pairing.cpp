#include "state/qr_pairing.hpp"

#include "api/error_text.hpp"
#include "api/pairing.hpp"
#include "i18n/translate.hpp"
#include "state/qr_svg.hpp"
#include "state/registration.hpp"
#include "state/status.hpp"

namespace tavrel::agent {

namespace {

// True while the pairing shown is the one this poll serves.
bool is_current(Shared& shared, const std::string& poll_secret) {
  auto state = shared.guarded.lock();
  return state->reverse && state->reverse->poll_secret == poll_secret;
}

}  // namespace

async::Task<TextResult> begin_reverse_pairing(AppPtr app, SharedPtr shared) {
  api::PairingStart start;
  {
    // A QR pairing never sends a device token, whatever accounts are paired.
    auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api);
    auto reply = co_await api::pair_start(client, shared->device_info);
    if (!reply) co_return reject(api::api_error_message(reply.error()));
    start = std::move(reply).value();
  }
  auto svg = render_qr_svg(start.qr);
  if (!svg) co_return reject(svg.error().message());

  const std::string poll_secret = start.poll_secret;
  shared->guarded.lock()->reverse =
      ReversePairing{start.code, std::move(svg).value(), start.expires_at, start.poll_secret};
  refresh_status(shared, app);
  app->runtime().spawn(poll_reverse_pairing(app, shared, poll_secret));
  co_return TextResult();
}

async::Task<void> poll_reverse_pairing(AppPtr app, SharedPtr shared, std::string poll_secret) {
  for (;;) {
    co_await async::sleep(shared->timings.qr_poll_period);
    if (!is_current(*shared, poll_secret)) co_return;

    auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api);
    auto poll = co_await api::pair_collect(client, poll_secret);
    if (!poll) continue;

    switch (poll->state) {
      case api::PairingPoll::State::kWaiting:
        continue;
      case api::PairingPoll::State::kPaired: {
        // The phone has completed the pairing: register it even if the user left the view.
        auto registering = register_account(shared, app, std::move(*poll->result));
        Status registered = co_await std::move(registering);
        if (!registered) shared->guarded.lock()->notice = registered.error().message();
        refresh_status(shared, app);
        co_return;
      }
      case api::PairingPoll::State::kExpired:
      case api::PairingPoll::State::kUnknown:
      case api::PairingPoll::State::kCollected: {
        // Only the pairing still shown may be cleared: a newer one started meanwhile keeps its
        // code and its own poll.
        const std::string notice = i18n::translate("Kodun süresi doldu. Yeni kod oluşturun.");
        bool cleared = false;
        {
          auto state = shared->guarded.lock();
          if (state->reverse && state->reverse->poll_secret == poll_secret) {
            state->reverse.reset();
            state->notice = notice;
            cleared = true;
          }
        }
        if (cleared) refresh_status(shared, app);
        co_return;
      }
    }
  }
}

}  // namespace tavrel::agent
