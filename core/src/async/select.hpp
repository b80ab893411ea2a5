#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

namespace detail {

template <class S>
std::optional<std::chrono::steady_clock::time_point> source_deadline(const S& s) {
  if constexpr (TimedSource<S>) {
    return s.deadline();
  } else {
    return std::nullopt;
  }
}

// The first ready source, checking from `start` round-robin.
template <std::size_t N>
std::optional<std::size_t> first_ready(const std::array<bool, N>& ready, std::size_t start) {
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t i = (start + k) % N;
    if (ready[i]) return i;
  }
  return std::nullopt;
}

template <class... S>
struct Subscriptions {
  std::tuple<const S&...> sources;
  std::shared_ptr<Waker> waker;
  ~Subscriptions() {
    std::apply([this](const auto&... s) { (s.remove_waker(waker), ...); }, sources);
  }
};

}  // namespace detail

// The cancel-safe wait on several sources: gives the index of a ready source, checking from
// `random % N` round-robin so that a flooded source cannot starve the others when the
// caller passes a fresh random number each time. Nothing is taken: the caller takes the
// item from the source it was given (try_recv, try_take, try_tick, borrow_and_mark), and
// every other source stays as it was. While none is ready it sleeps on one waker raised by
// every source, bounded by the earliest deadline of the timed sources.
//
// Sources are taken by reference (lvalues, or temporaries such as `when(...)` that live to
// the end of the `co_await` expression).
template <class... S>
requires(Source<std::remove_cvref_t<S>>&&...) Task<std::size_t> select(std::uint64_t random,
                                                                       S&&... sources) {
  constexpr std::size_t N = sizeof...(S);
  static_assert(N > 0, "select needs at least one source");
  const std::size_t start = static_cast<std::size_t>(random % N);
  auto waker = std::make_shared<Waker>();
  // Subscribed before the first check, so that a raise between a check and the sleep is kept;
  // unsubscribed however the wait ends (also when cancelled or destroyed).
  detail::Subscriptions<std::remove_cvref_t<S>...> subs{std::tie(sources...), waker};
  (sources.add_waker(waker), ...);
  for (;;) {
    std::array<bool, N> ready{static_cast<bool>(sources.ready())...};
    if (auto i = detail::first_ready(ready, start)) co_return *i;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (auto d : {detail::source_deadline(sources)...}) {
      if (d && (!deadline || *d < *deadline)) deadline = d;
    }
    co_await waker->wait(deadline);
  }
}

// A source that takes part only while `on` is true (otherwise it is never ready and has no
// deadline): it keeps the index of every source stable when one sits out a pass.
template <Source S>
class When {
 public:
  When(bool on, const S& s) : s_(s), on_(on) {}
  bool ready() const { return on_ && s_.ready(); }
  std::chrono::steady_clock::time_point deadline() const {
    if constexpr (TimedSource<S>) {
      if (on_) return s_.deadline();
    }
    return std::chrono::steady_clock::time_point::max();
  }
  void add_waker(std::shared_ptr<Waker> w) const {
    if (on_) s_.add_waker(std::move(w));
  }
  void remove_waker(const std::shared_ptr<Waker>& w) const {
    if (on_) s_.remove_waker(w);
  }

 private:
  const S& s_;
  bool on_;
};

template <Source S>
When<S> when(bool on, const S& s) {
  return When<S>(on, s);
}

// A source with a name of the caller's (one enumerator each), for `select_named`: the wait then
// gives the name of the ready source, so that reordering the sources cannot hand one source's
// turn to another's handler.
template <auto Name, Source S>
class Named {
 public:
  static constexpr auto name = Name;
  explicit Named(const S& s) : s_(s) {}
  bool ready() const { return s_.ready(); }
  std::chrono::steady_clock::time_point deadline() const requires TimedSource<S> {
    return s_.deadline();
  }
  void add_waker(std::shared_ptr<Waker> w) const { s_.add_waker(std::move(w)); }
  void remove_waker(const std::shared_ptr<Waker>& w) const { s_.remove_waker(w); }

 private:
  const S& s_;
};

template <auto Name, Source S>
Named<Name, S> named(const S& s) {
  return Named<Name, S>(s);
}

namespace detail {

template <class T>
struct IsNamed : std::false_type {};
template <auto Name, class S>
struct IsNamed<Named<Name, S>> : std::true_type {};

template <class T, std::size_t N>
constexpr bool all_distinct(const std::array<T, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

}  // namespace detail

template <class T>
concept NamedSource = detail::IsNamed<T>::value;

// `select` over named sources: gives the name of the ready source. The names are of one type
// and each is given once (checked when compiled).
template <NamedSource First, NamedSource... Rest>
Task<std::remove_cv_t<decltype(First::name)>> select_named(std::uint64_t random, const First& first,
                                                           const Rest&... rest) {
  using Name = std::remove_cv_t<decltype(First::name)>;
  static_assert((std::is_same_v<std::remove_cv_t<decltype(Rest::name)>, Name> && ...),
                "select_named needs names of one type");
  static constexpr std::array<Name, 1 + sizeof...(Rest)> names{First::name, Rest::name...};
  static_assert(detail::all_distinct(names), "select_named needs each name once");
  const std::size_t ready = co_await select(random, first, rest...);
  co_return names[ready];
}

}  // namespace tavrel::async
