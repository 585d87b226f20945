// event_count.h: sleeping until another thread says that what one waits
// for may have come, with nothing to pay on the signalling side while
// nobody sleeps.
//
// The state waited for lives elsewhere (a ring's head and tail, a counter);
// the event count only lets a waiter sleep without missing a signal that
// comes between its last test of the state and its sleep:
//
//   waiter                                     signaller
//   if (ready()) return;                       make ready() true;
//   Key key = events.prepareWait();            events.notifyAll();
//   if (ready()) { events.cancelWait(key); return; }
//   events.wait(key, deadline);   // then test ready() again
//
// prepareWait() registers the waiter; notifyAll() wakes every registered
// waiter and clears the registrations, or does nothing but read one word
// when there are none. A signal after prepareWait() makes wait() return at
// once, whether it came before the waiter fell asleep or after.
//
// Memory ordering: the signaller's change of the state must be a seq_cst
// read-modify-write, or be followed by a seq_cst fence, before notifyAll();
// prepareWait() ends with a seq_cst fence. Then either the waiter's test
// after prepareWait() sees the change, or notifyAll() sees the waiter.
//
// The word: the epoch in the upper 32 bits, which the kernel sleeps on, and
// the number of registered waiters in the lower 32 bits. Every notifyAll()
// that finds waiters moves the epoch on and sets the count to 0.
#ifndef ZOLVI_SRC_THREAD_EVENT_COUNT_H
#define ZOLVI_SRC_THREAD_EVENT_COUNT_H

#include <atomic>
#include <cstdint>

#include "thread/thread_platform.h"

namespace zolvi {
namespace base {
namespace detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the epoch is the upper half of the word, at its second 32-bit half");

class EventCount {
  public:
    using Key = std::uint32_t;

    EventCount() = default;
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;

    // Registers the calling thread as a waiter; the key names the epoch it
    // waits to see end.
    Key prepareWait() noexcept {
        const std::uint64_t before = _word.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return static_cast<Key>(before >> 32);
    }

    // Withdraws the registration of prepareWait() (the state came after
    // all). Nothing to withdraw when a notifyAll() has ended the epoch.
    void cancelWait(Key key) noexcept {
        std::uint64_t word = _word.load(std::memory_order_relaxed);
        while (static_cast<Key>(word >> 32) == key && (word & kWaiters) != 0) {
            if (_word.compare_exchange_weak(word, word - 1, std::memory_order_relaxed)) return;
        }
    }

    // Sleeps until a notifyAll() ends the epoch of `key`, or until the
    // monotonic time `deadline` (0: no limit). True when notified; false
    // when the time ran out, with the registration withdrawn.
    bool wait(Key key, std::int64_t deadline) noexcept {
        for (;;) {
            if (epoch() != key) return true;
            std::int64_t timeout = -1;
            if (deadline != 0) {
                const std::int64_t now = MonotonicNanos();
                if (now >= deadline) {
                    cancelWait(key);
                    return epoch() != key;
                }
                timeout = deadline - now;
            }
            // Woken, interrupted by a signal, or the epoch moved on before
            // the call: the loop tells them apart.
            FutexWait(epochWord(), key, timeout);
        }
    }

    // Wakes every registered waiter; when there is none, reads the word and
    // returns.
    void notifyAll() noexcept {
        std::uint64_t word = _word.load(std::memory_order_seq_cst);
        while ((word & kWaiters) != 0) {
            const std::uint64_t next = ((word >> 32) + 1) << 32;
            if (_word.compare_exchange_weak(word, next, std::memory_order_seq_cst)) {
                FutexWakeAll(epochWord());
                return;
            }
        }
    }

    // Whether a waiter is registered now; a signaller that must not wake
    // waiters for nothing may ask first, under the same ordering rule as
    // notifyAll().
    bool hasWaiters() const noexcept {
        return (_word.load(std::memory_order_seq_cst) & kWaiters) != 0;
    }

  private:
    static constexpr std::uint64_t kWaiters = 0xffffffffu;

    Key epoch() const noexcept {
        return static_cast<Key>(_word.load(std::memory_order_acquire) >> 32);
    }
    // The upper half of the word, as the kernel sees it. Only the kernel
    // reads it through this address; the code here always uses _word.
    std::atomic<std::uint32_t>* epochWord() noexcept {
        return reinterpret_cast<std::atomic<std::uint32_t>*>(reinterpret_cast<char*>(&_word) + 4);
    }

    std::atomic<std::uint64_t> _word{0};
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_EVENT_COUNT_H
