// The end of the run time at a quit while journal writes are under way: the one that runs and
// the one queued behind it both reach the disk, so the file holds the newest state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/runtime.hpp"
#include "common/files.hpp"
#include "engine/engine.hpp"
#include "engine/file_names.hpp"
#include "engine/journal/journal.hpp"
#include "engine/journal/write_hold.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;
using json::Json;

async::Task<void> save(boost::asio::thread_pool& pool, std::shared_ptr<JournalFile> file,
                       JournalText text, std::atomic<int>& queued) {
  // Counted before the call: the write is queued on the pool in the same step of the worker.
  ++queued;
  (void)co_await save_journal(pool, file, text);
}

TEST(JournalAtQuit, WritesRunningAndQueuedReachTheDisk) {
  const test::TempDir temp("tavrel-journal-quit");
  const auto path = journal_path(temp.path(), "comp-1");
  Journal journal = Journal::load(path);
  journal.apply_upsert("J1", "t", "P", Phase::claimed(), Json::object());
  const JournalText older = journal.text();
  journal.apply_upsert("J1", "t", "P", Phase::submitted("7"), Json::object());
  const JournalText newest = journal.text();

  // One blocking thread: the held write takes it, the newer one waits in the queue.
  async::Runtime runtime(1, 1);
  std::atomic<int> queued{0};
  test_hooks::JournalWriteHold hold;
  runtime.spawn(save(runtime.blocking_pool(), journal.file(), older, queued));
  ASSERT_TRUE(hold.wait_until_held(10s));
  runtime.spawn(save(runtime.blocking_pool(), journal.file(), newest, queued));
  ASSERT_TRUE(test::wait_until([&] { return queued.load() == 2; }, 10s));

  // As the program's end does after the quit's wait; the held write goes on meanwhile.
  runtime.stop();
  std::thread releaser([&] { hold.release(); });
  runtime.join();
  releaser.join();
  EXPECT_EQ(Journal::load(path).phase("J1"), Phase::submitted("7"));
}

}  // namespace
}  // namespace tavrel::engine
