// Work split by ranges over threads started for one call: a small fork-join helper for loops
// whose iterations write disjoint memory. Header-only; needs only the standard library.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace parallel {

namespace detail {

// The state shared by the threads of one ShareOut: [0, total) handed out `chunk` at a time.
struct Share {
  Share(std::size_t all, std::size_t size) : total(all), chunk(size) {}
  std::size_t total;
  std::size_t chunk;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandon{false};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;  // helper threads done, under `mutex`
};

// Thrown by a helper's checkpoint once its share is abandoned; caught in the helper.
struct Abandoned {};

}  // namespace detail

// What a body's long loops ask now and then: on the calling thread (part 0) the caller's
// `poll`, which may throw to stop; on a helper whether the work was abandoned (then the helper
// ends). Never copied out of the body it is given to.
template <class PollFn>
class Checkpoint {
 public:
  Checkpoint(const PollFn& poll, const detail::Share& share, std::size_t part)
      : poll_(poll), share_(share), part_(part) {}
  void operator()() const {
    if (part_ == 0) {
      poll_();
    } else if (share_.abandon.load()) {
      throw detail::Abandoned{};
    }
  }

 private:
  const PollFn& poll_;
  const detail::Share& share_;
  std::size_t part_;
};

// Runs body(begin, end, part, checkpoint) over [0, total) in chunks of `chunk` (>= 1) on up to
// `threads` threads: this one (part 0) and helpers started for the call, every one joined
// before it returns, whichever way. A chunk goes to whichever thread is free, so a thread the
// machine's load holds back delays no other; the body's arithmetic must not depend on the part
// that runs it (only its scratch may), and on a helper it may throw nothing but through its
// checkpoint (its memory is had beforehand). Where a thread cannot be started, those there are
// do it all. `poll()` is called on this thread between its chunks and every 2 ms while it waits
// for the helpers; when it throws, every helper ends at its next checkpoint or chunk and the
// exception goes on to the caller once they are joined.
template <class PollFn, class Body>
void ShareOut(std::size_t total, std::size_t chunk, std::size_t threads, const PollFn& poll,
              const Body& body) {
  detail::Share share(total, chunk);
  const auto take = [&share, &body, &poll](std::size_t part) {
    const Checkpoint<PollFn> checkpoint(poll, share, part);
    for (;;) {
      if (share.abandon.load()) {
        return;
      }
      const std::size_t begin = share.next.fetch_add(share.chunk);
      if (begin >= share.total) {
        return;
      }
      if (part == 0 && begin > 0) {
        poll();
      }
      body(begin, std::min(begin + share.chunk, share.total), part, checkpoint);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  // Joined on every way out; an exception thrown on this thread first tells the helpers to
  // take no more work.
  class Joiner {
   public:
    Joiner(std::vector<std::thread>& h, detail::Share& s) : helpers_(h), share_(s) {}
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    Joiner(Joiner&&) = delete;
    Joiner& operator=(Joiner&&) = delete;
    ~Joiner() {
      share_.abandon.store(true);
      for (std::thread& t : helpers_) {
        if (t.joinable()) {
          t.join();
        }
      }
    }

   private:
    std::vector<std::thread>& helpers_;
    detail::Share& share_;
  };
  const Joiner joiner(helpers, share);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&share, &take, t] {
        try {
          take(t);
        } catch (const detail::Abandoned&) {
        }
        const std::lock_guard<std::mutex> lock(share.mutex);
        ++share.finished;
        share.done.notify_one();
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had
    }
  }
  take(0);
  std::unique_lock<std::mutex> lock(share.mutex);
  while (share.finished < helpers.size()) {
    if (!share.done.wait_for(lock, std::chrono::milliseconds(2),
                             [&] { return share.finished == helpers.size(); })) {
      lock.unlock();
      poll();
      lock.lock();
    }
  }
}

}  // namespace parallel
