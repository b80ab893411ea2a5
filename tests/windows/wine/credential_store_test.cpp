// The Windows Credential Manager store, run under Wine (whose advapi32 keeps credentials in
// the prefix's registry).

#include <gtest/gtest.h>

#include "credential_store/credential_store_windows.hpp"

namespace tavrel::agent {
namespace {

TEST(WineCredentials, TokenStoredReadBackReplacedAndDeleted) {
  auto store = credential_manager_store("com.morvandel.tavrel.agent.test");
  const std::string id = "c0a80001-4e1f/odd:id_x";
  const std::string other = "c0a80001-4e1fodd:idx";  // the same letters, another computer id
  ASSERT_TRUE(store->remove(id));
  ASSERT_TRUE(store->remove(other));

  auto none = store->get(id);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(none->has_value());

  const std::string token = "dt_7f3a.Ω-token with spaces ";  // kept exactly, not trimmed
  ASSERT_TRUE(store->set(id, token));
  ASSERT_TRUE(store->set(other, "other-token"));
  auto read = store->get(id);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->value_or("<none>"), token);

  ASSERT_TRUE(store->set(id, "renewed"));
  EXPECT_EQ(store->get(id)->value_or("<none>"), "renewed");

  ASSERT_TRUE(store->remove(id));
  EXPECT_FALSE(store->get(id)->has_value());
  EXPECT_EQ(store->get(other)->value_or("<none>"), "other-token") << "only that pair is removed";
  EXPECT_TRUE(store->remove(id)) << "nothing stored is no failure";

  // Another service's entry of the same computer id is its own.
  auto app = credential_manager_store();
  EXPECT_FALSE(app->get(other)->has_value());
  ASSERT_TRUE(store->remove(other));
}

TEST(WineCredentials, ASecretTooLargeIsRefusedSoTheCallerFallsBack) {
  auto store = credential_manager_store("com.morvandel.tavrel.agent.test");
  EXPECT_FALSE(store->set("big", std::string(6000, 'x')));
  EXPECT_FALSE(store->get("big")->has_value());
}

}  // namespace
}  // namespace tavrel::agent
