/*
 * Drives the status functions against a fixture with a fake app, a fake tray and a temporary
 * directory. Changes go into the shared state under its lock; refresh_status, on_account_revoked
 * and set_update then carry them to the tray, the state events, the desktop notices and the files,
 * and the tests read back what arrived there. Notices and the version file of an update are waited
 * for, because they are not there yet when set_update returns.
 */
#include "state/status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/platform.hpp"
#include "commands_fixture.hpp"
#include "common/log.hpp"
#include "state/registry.hpp"
#include "state/snapshot.hpp"
#include "state_fixtures.hpp"
#include "wait_until.hpp"

namespace tavrel::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

const api::Release kRelease{"linux", "0.3.0", "https://dl.example/tavrel.deb", "notes", false};

// Adds a connected account with a chosen engine id but no running engine, enough for tests that
// only look at which slots remain.
void add_slot(CommandsFixture& f, std::string id, std::optional<std::string> email,
              std::uint64_t engine_id, std::string name = "PC") {
  engine::AccountStatus status;
  status.connected = true;
  f.shared->guarded.lock()->accounts.push_back(agent::test::make_slot(
      std::move(id), std::move(name), std::move(email), status, {}, engine_id));
}

TEST(StatusRefresh, TrayAndEventShowOneSnapshot) {
  CommandsFixture f;
  agent::refresh_status(f.shared, f.app);  // before the tray exists: the event only
  EXPECT_EQ(f.state_events(), 1u);
  EXPECT_TRUE(f.tray.calls().empty());

  agent::set_tray_handles(*f.shared, f.tray.handles());
  engine::AccountStatus status;
  status.connected = true;
  status.printers = {agent::test::printer("Ofis", printing::PrinterState::Idle,
                                          {{"paper_out", printing::AlertSeverity::Error}})};
  f.shared->guarded.lock()->accounts.push_back(
      agent::test::make_slot("c1", "PC", std::nullopt, status, {}));
  agent::refresh_status(f.shared, f.app);
  // The fake backend's plain-HTTP address is not a usable configuration.
  EXPECT_EQ(f.tray.calls(),
            (std::vector<std::string>{"status:Kurulum eksik", "tooltip:Tavrel – Kurulum eksik",
                                      "picture:alert"}));
  // Both sides go through the same parser and writer, so only the content is compared, not the key
  // order of the event's text.
  EXPECT_EQ(
      json::write(f.last_state()),
      json::write(Json::parse(agent::write_snapshot(agent::build_snapshot(*f.shared, *f.app)))));
}

// Refreshes racing with changes: the snapshot left on screen is always the newest.
TEST(StatusRefresh, ConcurrentRefreshesLeaveTheNewestSnapshot) {
  CommandsFixture f;
  agent::set_tray_handles(*f.shared, f.tray.handles());
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // The lock is held by a temporary that ends with this statement, so it is free again
          // before refresh_status runs and other threads can slip in between.
          f.shared->guarded.lock()->notice =
              std::to_string(round) + "/" + std::to_string(t) + "/" + std::to_string(i);
          agent::refresh_status(f.shared, f.app);
        }
      });
    }
    // After the join no change is pending, so the snapshot built next is the final one. If an
    // older refresh could publish after a newer one, the last event would differ from it.
    for (auto& th : threads) th.join();
    const std::string newest = agent::write_snapshot(agent::build_snapshot(*f.shared, *f.app));
    // ASSERT rather than EXPECT: the first bad round stops the test and prints its number.
    ASSERT_EQ(f.app->events().back().payload, newest) << round;
  }
}

// The slot runs engine 2 while the revocation names engine 1, as when an old engine reports late
// after its account was started again. Both the computer id and the engine id must match before
// anything is removed.
TEST(AccountRevoked, StaleEngineIdChangesNothing) {
  CommandsFixture f;
  add_slot(f, "c1", "a@example.com", 2);
  f.run(agent::on_account_revoked(f.shared, f.app, "c1", 1));
  EXPECT_EQ(f.engine_ids(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(f.state_events(), 0u);
  EXPECT_TRUE(f.app->notices().empty());
  EXPECT_EQ(f.app->windows_shown(), 0);
  EXPECT_EQ(f.shared->guarded.lock()->notice, std::nullopt);
}

// The label is the email if there is one with text in it, else the computer name: both "" and a
// missing email give "Mutfak PC".
TEST(AccountRevoked, LabelsTheAccountWhileOthersRemain) {
  struct Case {
    std::optional<std::string> email;
    std::string label;
  };
  for (const auto& c : {Case{"a@example.com", "a@example.com"}, Case{"", "Mutfak PC"},
                        Case{std::nullopt, "Mutfak PC"}}) {
    CommandsFixture f;
    add_slot(f, "c1", c.email, 1, "Mutfak PC");
    add_slot(f, "c2", "b@example.com", 2);
    f.run(agent::on_account_revoked(f.shared, f.app, "c1", 1));
    EXPECT_EQ(f.engine_ids(), std::vector<std::uint64_t>{2});
    // The stored notice adds a sentence on pairing again; the desktop notice below carries only
    // the first sentence.
    const std::string notice =
        c.label + " hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.";
    EXPECT_EQ(f.shared->guarded.lock()->notice, notice);
    ASSERT_EQ(f.app->notices().size(), 1u);
    EXPECT_EQ(f.app->notices()[0].title, "Tavrel");
    EXPECT_EQ(f.app->notices()[0].body, c.label + " hesabı bu bilgisayardan kaldırıldı.");
    EXPECT_EQ(f.app->windows_shown(), 1);
    EXPECT_EQ(f.last_state().at("notice"), notice);
  }
}

// With no account left the texts name the product instead of an email or computer, and the
// accounts file goes away rather than staying as an empty list.
TEST(AccountRevoked, LastAccountNamesTheProduct) {
  CommandsFixture f;
  agent::start_engine(f.shared, f.app, f.registration("c1"));
  // Waits until the engine has really started, so the revocation meets a running one.
  ASSERT_TRUE(f.wait([&] { return f.probe->start_count() == 1; }));
  // Puts the file on disk first; without it the check that accounts.json is gone would prove
  // nothing.
  ASSERT_TRUE(agent::save_accounts(f.shared->store, {f.registration("c1")}));
  // The id was given out by start_engine, so it is read back rather than assumed.
  const auto id = f.engine_ids().at(0);
  f.run(agent::on_account_revoked(f.shared, f.app, "c1", id));
  EXPECT_TRUE(f.engine_ids().empty());
  EXPECT_FALSE(f.dir.exists("accounts.json"));
  ASSERT_EQ(f.app->notices().size(), 1u);
  EXPECT_EQ(f.app->notices()[0].body, "Bu bilgisayar Tavrel hesabından kaldırıldı.");
  EXPECT_EQ(
      f.last_state().at("notice"),
      "Bu bilgisayar Tavrel hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.");
  EXPECT_EQ(f.last_state().at("paired"), false);
  EXPECT_EQ(f.app->windows_shown(), 1);
}

TEST(UpdateNotice, EachVersionIsAnnouncedOnce) {
  CommandsFixture f;
  agent::set_tray_handles(*f.shared, f.tray.handles());
  // Waits for the notice and the file together, as either may land first. A count that overshoots
  // never matches and ends in a timeout.
  auto notified = [&](std::size_t notices) {
    return wait_until(
        [&] {
          return f.app->notices().size() == notices && f.dir.read("notified_version") == "0.3.0";
        },
        5s);
  };
  agent::set_update(f.shared, f.app, kRelease);
  // The repeat redraws the tray but is not announced again, hence four tray calls below and one
  // notice.
  agent::set_update(f.shared, f.app, kRelease);
  ASSERT_TRUE(notified(1));
  EXPECT_EQ(f.app->notices()[0].title, "Tavrel");
  EXPECT_EQ(f.app->notices()[0].body, "Tavrel Agent'ın yeni sürümü hazır.");
  EXPECT_EQ(f.tray.calls(), (std::vector<std::string>{
                                "update:enabled", "update:Yeni sürüm hazır (0.3.0) – İndir",
                                "update:enabled", "update:Yeni sürüm hazır (0.3.0) – İndir"}));
  EXPECT_EQ(f.shared->guarded.lock()->update, kRelease);

  // After a restart (the process's memory of it gone), the file decides: one that differs by a
  // line end counts as another version, the same version stays quiet.
  f.dir.write("notified_version", "0.3.0\n");
  f.shared->guarded.lock()->announced.reset();
  agent::set_update(f.shared, f.app, kRelease);
  ASSERT_TRUE(notified(2));
  // Only the file can keep this one quiet, since the remembered version is cleared and the file
  // now holds exactly "0.3.0".
  f.shared->guarded.lock()->announced.reset();
  agent::set_update(f.shared, f.app, kRelease);
  // Something that must not happen can only be watched for a while: a second repeat notice would
  // have to show up within 100 ms to be caught.
  EXPECT_FALSE(f.wait([&] { return f.app->notices().size() > 2; }, 100ms));

  f.tray.clear();
  // No release disables the menu entry and puts the running version back in its text, without a
  // notice.
  agent::set_update(f.shared, f.app, std::nullopt);
  EXPECT_EQ(f.tray.calls(),
            (std::vector<std::string>{"update:disabled",
                                      "update:Sürüm " + std::string(api::kAgentVersion)}));
  EXPECT_EQ(f.app->notices().size(), 2u);
  agent::refresh_status(f.shared, f.app);
  EXPECT_TRUE(f.last_state().at("update").is_null());
}

// A version longer than a version can be (64 bytes) is neither stored nor shown: it would not
// read back from the version file and so be announced at every start. One WARN gives its
// length; a notice shown before is withdrawn, as for a version that does not parse.
TEST(UpdateNotice, AnOverLongVersionIsNotStoredNorShown) {
  // "1.0.0-" is 6 bytes, so 58 more make exactly 64, the longest accepted.
  const std::string longest = "1.0.0-" + std::string(58, 'a');
  ASSERT_EQ(longest.size(), 64u);
  // One byte over the limit, and a size far beyond it. The log line must give only the length, so
  // it stays short even for three million bytes.
  for (const std::size_t bytes : {std::size_t{65}, std::size_t{3'000'006}}) {
    SCOPED_TRACE(bytes);
    CommandsFixture f;
    agent::set_tray_handles(*f.shared, f.tray.handles());
    agent::set_update(f.shared, f.app, kRelease);
    // Lets the first announcement finish, so that its file write cannot land in the middle of the
    // checks below.
    ASSERT_TRUE(wait_until([&] { return f.dir.read("notified_version") == "0.3.0"; }, 5s));
    f.tray.clear();
    api::Release release = kRelease;
    release.version = "1.0.0-" + std::string(bytes - 6, 'a');
    log::Capture capture;
    agent::set_update(f.shared, f.app, release);
    EXPECT_EQ(capture.lines("WARN", log::kState),
              std::vector<std::string>{"WARN tavrel_agent::state: session: release version of " +
                                       std::to_string(bytes) + " bytes refused (at most 64)"});
    EXPECT_EQ(f.shared->guarded.lock()->update, std::nullopt);
    EXPECT_EQ(f.tray.calls(),
              (std::vector<std::string>{"update:disabled",
                                        "update:Sürüm " + std::string(api::kAgentVersion)}));
    // The refused version leaves the file at the last accepted one.
    EXPECT_EQ(f.dir.read("notified_version"), "0.3.0");
    EXPECT_EQ(f.app->notices().size(), 1u);

    // The longest a version may be is taken as any other.
    release.version = longest;
    agent::set_update(f.shared, f.app, release);
    EXPECT_TRUE(wait_until(
        [&] { return f.dir.read("notified_version") == longest && f.app->notices().size() == 2; },
        5s));
  }
}

// A FIFO or a link planted at the version file neither holds a worker nor is written through:
// the notice goes out and the file is replaced by a regular one.
TEST(UpdateNotice, APlantedVersionFileIsReplaced) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    CommandsFixture f;
    const std::filesystem::path file = f.dir.path() / "notified_version";
    const std::filesystem::path outside = f.dir.path() / "outside";
    f.dir.write("outside", "0.1.0");
    if (fifo) {
      // Opening a FIFO blocks until the other end is opened too, so a plain open of the version
      // file would hang here.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, file);
    }
    agent::set_update(f.shared, f.app, kRelease);
    ASSERT_TRUE(wait_until(
        [&] {
          // The type is tested first and without following links: reading while the FIFO is still
          // there would block the test itself, and a link's target would look like a regular file.
          return std::filesystem::symlink_status(file).type() ==
                     std::filesystem::file_type::regular &&
                 f.dir.read("notified_version") == "0.3.0";
        },
        5s));
    EXPECT_EQ(f.app->notices().size(), 1u);
    // A write that followed the link would have changed this file to 0.3.0.
    EXPECT_EQ(f.dir.read("outside"), "0.1.0");
  }
}

}  // namespace
}  // namespace tavrel::test
