// The end of a run time while requests of its coroutines are still out: the HTTP threads of the
// clients that outlive it post nothing into its destroyed contexts, whether the reply comes
// later or the client ends later.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "support/fake_backend.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;

async::Task<void> go_offline(api::ApiClient api) {
  (void)co_await api.offline("quit");
}

enum class Then { ReplyArrives, ClientEnds };

TEST(HttpTeardown, ARunTimeEndsWhileItsRequestsAreOut) {
  for (Then then : {Then::ReplyArrives, Then::ClientEnds}) {
    SCOPED_TRACE(then == Then::ReplyArrives ? "the reply arrives" : "the client ends");
    FakeBackend backend;
    const std::string path = std::string(FakeBackend::kApiPrefix) + "/offline";
    backend.hold("POST", path);
    // Held apart from the run time, as the agent's shared state holds its clients.
    auto api = std::make_unique<api::ApiClient>(
        api::ApiClient::create(backend.backend_config("anon-key"), "device-token", {}));
    {
      async::Runtime runtime(2, 1);
      for (int i = 0; i < 2; ++i) {
        runtime.spawn(go_offline(*api));
      }
      ASSERT_TRUE(backend.wait_for_api_request("POST", "/offline", 2, 10s));
    }
    // Released, the replies race the client's end below: each transfer completes either with
    // its reply or with the client's close, and both used to post into the gone contexts.
    if (then == Then::ReplyArrives) backend.release("POST", path);
    api.reset();
  }
}

}  // namespace
}  // namespace tavrel
