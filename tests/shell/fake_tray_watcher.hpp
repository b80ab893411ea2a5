#pragma once

// A StatusNotifier watcher on the test's session bus, as a desktop with a tray has one: it owns
// org.kde.StatusNotifierWatcher, says whether a host is registered and takes the tray icons'
// registrations. It answers from a thread of its own over a connection of its own, so a test
// that waits without spinning its loop still gets answers; the destructor gives the name up.

#include <atomic>
#include <memory>

namespace tavrel::test {

class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(bool host_registered = true);
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  // Whether the name was taken (the constructor waits for it, within a bound).
  bool running() const;
  // How many tray icons registered themselves.
  int items() const;
  // How many times it was asked whether a host is registered.
  int host_reads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::test
