#include <gtest/gtest.h>

#include <cstdlib>

#include "credential_store/credential_store.hpp"
#include "host/account_store.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

namespace tavrel::agent {
namespace {

// libsecret for real: a private session bus with an unlocked gnome-keyring.
TEST(Keyring, DeviceTokensLiveInTheSecretService) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().chain();
  auto keyring = test::PrivateKeyring::start(**bus);
  ASSERT_TRUE(keyring) << keyring.error().chain();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);

  auto store = secret_service_store();
  ASSERT_TRUE(store->set("acc/1", "tok-é ")) << store->set("acc/1", "x").error().chain();
  ASSERT_TRUE(store->set("acc_1", "other"));  // differs only in characters a file name drops
  auto got = store->get("acc/1");
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, std::optional<std::string>("tok-é "));
  ASSERT_TRUE(store->set("acc/1", "tok-2"));
  EXPECT_EQ(*store->get("acc/1"), std::optional<std::string>("tok-2"));
  EXPECT_EQ(*store->get("nobody"), std::nullopt);
  ASSERT_TRUE(store->remove("acc/1"));
  EXPECT_EQ(*store->get("acc/1"), std::nullopt);
  EXPECT_EQ(*store->get("acc_1"), std::optional<std::string>("other"));
  EXPECT_TRUE(store->remove("nobody"));

  // Through the account store: no token file when the credential store takes the token.
  test::TempDir dir;
  AccountStore accounts = make_account_store(dir.path(), dir / "spool");
  ASSERT_TRUE(store_device_token(accounts, "c-9", "device-token"));
  EXPECT_FALSE(dir.exists(".device_token-c-9"));
  EXPECT_EQ(lookup_device_token(accounts, "c-9", 1), "device-token");
  remove_account(accounts, "c-9");
  EXPECT_EQ(*store->get("c-9"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::agent
