// bounded_ring.h: a bounded first-in first-out ring for any number of
// producer and consumer threads, which hands items over without the kernel
// unless a thread has to wait, and then wakes exactly the threads waiting
// for the slot that changed.
//
// The ring is an array of slots. Every push and every pop has a ticket: the
// n-th push and the n-th pop meet in slot n % capacity, in turn n /
// capacity. Each slot has a 32-bit word with a stamp that says whose turn
// it is:
//
//   stamp           the slot is                       next
//   4 * turn        free for the push of `turn`       that push claims it
//   4 * turn + 1    being written by that push        full
//   4 * turn + 2    full, for the pop of `turn`       that pop claims it
//   4 * turn + 3    being emptied by that pop         4 * (turn + 1)
//
// (stamps are kept modulo 2^31). Push and pop claim their slot with one
// compare-and-swap before they touch the item, and try that first, before
// they look: a slot that is ready then changes hands in one transfer of its
// cache line instead of a read and then a write.
//
// The top bit of the word says that a thread sleeps on it: whoever changes
// the stamp then wakes the sleepers of that word, and nobody else pays
// anything.
//
// push() and pop() without a time limit take their ticket with one
// fetch-and-add on the tail (or head) and then wait for their own slot, so
// threads on the same end never retry against each other. tryPush(),
// tryPop() and the timed calls take a ticket only when its slot is ready,
// with a compare-and-swap, so that they never hold a ticket they might give
// up; when they must wait they sleep on the word of the slot they would
// take next.
//
// A thread that must wait spins on its slot for a few microseconds and then
// sleeps on the slot's word.
//
//   state    tryPush/push          tryPop/pop                left by
//   open     add, or wait/kFull    take, or wait/kEmpty      close(), end()
//   closed   kEnded (a push that   take what was pushed      end()
//            had its ticket        before the close, then
//            before completes)     kEnded
//   ended    kEnded                kEnded (items stay)       -
//
// close() lets consumers drain what was pushed (a worker pool that finishes
// its queue); end() fails everything at once (a queue destroyed). A push
// that had its slot before the end may still complete, and its item stays
// in the ring (see takeLeftOver). Both wake every sleeper.
//
// Thread safety: every operation from any number of threads at once, close()
// and end() too, except takeLeftOver(). The ring must outlive every call
// into it.
//
// Memory ordering: a stamp is set with release (an exchange) and claimed
// or read with acquire, so whatever a push did before it happens-before
// what the pop of its item does after. Each such hand-over is also told to
// a race detector in the program (HandOverRelease/HandOverAcquire on the
// slot), which cannot see the atomics of an uninstrumented library.
//
// Two layouts. The default packs the slots, and every push and pop claims
// its slot before it touches the item: right for producers and consumers
// that meet on the slot now and then. With kLineSlots each slot has a cache
// line of its own, and push() and pop() without a time limit, whose ticket
// alone gives them the slot, fill and empty it without the claim: right for
// consumers that already wait on their slot while the producer writes it,
// where a claim would pull the line over and back once more per item.
#ifndef ZOLVI_SRC_THREAD_BOUNDED_RING_H
#define ZOLVI_SRC_THREAD_BOUNDED_RING_H

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "thread/thread_platform.h"

namespace zolvi {
namespace base {
namespace detail {

enum class RingResult { kDone, kFull, kEmpty, kEnded, kTimedOut };

template <class T, bool kLineSlots = false>
class BoundedRing {
  public:
    // A ring of `capacity` slots, or null when memory runs out. A ring of
    // capacity 0 holds nothing: pushes find it full until it closes.
    static std::unique_ptr<BoundedRing> Create(unsigned int capacity) noexcept {
        std::unique_ptr<BoundedRing> ring(new (std::nothrow) BoundedRing(capacity));
        if (!ring) return nullptr;
        if (capacity > 0) {
            ring->_slots.reset(new (std::nothrow) Slot[capacity]);
            if (!ring->_slots) return nullptr;
        }
        return ring;
    }

    BoundedRing(const BoundedRing&) = delete;
    BoundedRing& operator=(const BoundedRing&) = delete;

    unsigned int capacity() const noexcept { return _capacity; }

    // Adds `value` (moved from on success) unless the ring is full or
    // closed. Does not wait for room (only, for a moment, for a pop that is
    // taking the item out of the slot wanted).
    RingResult tryPush(T& value) noexcept {
        if (_capacity == 0) return closed() ? RingResult::kEnded : RingResult::kFull;
        std::uint64_t ticket;
        const RingResult result = claimPush(&ticket, nullptr);
        if (result != RingResult::kDone) return result;
        claimSeen(ticket, stampOf(ticket));
        write(ticket, value);
        return RingResult::kDone;
    }

    // Takes the oldest item into *out unless the ring is empty or ended.
    RingResult tryPop(T* out) noexcept {
        if (ended()) return RingResult::kEnded;
        if (_capacity == 0) return closed() ? RingResult::kEnded : RingResult::kEmpty;
        std::uint64_t ticket;
        const RingResult result = claimPop(&ticket, nullptr);
        if (result != RingResult::kDone) return result;
        claimSeen(ticket, fullStampOf(ticket));
        read(ticket, out);
        return RingResult::kDone;
    }

    // As tryPush, waiting while the ring is full, until the monotonic time
    // `deadline` (0: no limit): kDone, kEnded or kTimedOut.
    RingResult push(T& value, std::int64_t deadline) noexcept {
        if (_capacity == 0) return waitForClose(deadline);
        if (deadline != 0) return timedPush(value, deadline);
        const std::uint64_t ticket = _tail.fetch_add(1, std::memory_order_seq_cst);
        // A ticket taken after the close has no item to meet: nobody waits
        // for it.
        if (ticket & kClosed) return RingResult::kEnded;
        if (kLineSlots) {
            if (!awaitStamp(slotOf(ticket), stampOf(ticket), [this] { return ended(); })) {
                return RingResult::kEnded;
            }
        } else if (!claimSlot(slotOf(ticket), stampOf(ticket), [this] { return ended(); })) {
            return RingResult::kEnded;
        }
        write(ticket, value);
        return RingResult::kDone;
    }

    // As tryPop, waiting while the ring is empty.
    RingResult pop(T* out, std::int64_t deadline) noexcept {
        if (ended()) return RingResult::kEnded;
        if (_capacity == 0) return waitForClose(deadline);
        if (deadline != 0) return timedPop(out, deadline);
        const std::uint64_t ticket = _head.fetch_add(1, std::memory_order_seq_cst);
        const auto stop = [this, ticket] { return ended() || closedAt() <= ticket; };
        if (kLineSlots) {
            if (!awaitStamp(slotOf(ticket), fullStampOf(ticket), stop)) return RingResult::kEnded;
        } else if (!claimSlot(slotOf(ticket), fullStampOf(ticket), stop)) {
            return RingResult::kEnded;
        }
        read(ticket, out);
        return RingResult::kDone;
    }

    // The number of items in the ring at about the moment of the call (a
    // push that has its ticket counts).
    unsigned int size() const noexcept {
        std::uint64_t tail = _tail.load(std::memory_order_acquire) & ~kClosed;
        const std::uint64_t end = closedAt();
        if (tail > end) tail = end;
        const std::uint64_t head = _head.load(std::memory_order_acquire);
        if (head >= tail) return 0;
        const std::uint64_t items = tail - head;
        return items < _capacity ? static_cast<unsigned int>(items) : _capacity;
    }

    // No more pushes; pops take what was pushed, then answer kEnded.
    void close() noexcept {
        const std::uint64_t tail = _tail.fetch_or(kClosed, std::memory_order_seq_cst);
        if (!(tail & kClosed)) _closedAt.store(tail, std::memory_order_seq_cst);
        _state.fetch_or(kClosedState, std::memory_order_seq_cst);
        wakeEveryone();
    }

    // Everything answers kEnded from now on; the items left stay in their
    // slots (see takeLeftOver).
    void end() noexcept {
        _state.fetch_or(kClosedState | kEndedState, std::memory_order_seq_cst);
        close();
    }

    // After end(), once no other thread pushes or pops any more: hands every
    // item still in the ring to `take`, which may let it go.
    template <class Take>
    void takeLeftOver(Take take) noexcept {
        for (unsigned int i = 0; i < _capacity; ++i) {
            Slot& slot = _slots[i];
            const std::uint32_t stamp = slot.word.load(std::memory_order_acquire) & kStampMask;
            if ((stamp & 3) != 2) continue;  // not full
            HandOverAcquire(&slot);
            T value = std::move(slot.value);
            slot.value = T();
            setStamp(slot, (stamp + 2) & kStampMask);
            take(value);
        }
    }

  private:
    // Packed: the alignment of the larger of the two fields.
    static constexpr std::size_t kSlotAlign =
        kLineSlots ? 64
                   : (alignof(T) > alignof(std::atomic<std::uint32_t>)
                          ? alignof(T)
                          : alignof(std::atomic<std::uint32_t>));
    struct alignas(kSlotAlign) Slot {
        std::atomic<std::uint32_t> word{0};
        T value{};
    };

    static constexpr std::uint32_t kWaiting = 0x80000000u;
    static constexpr std::uint32_t kStampMask = kWaiting - 1;
    // The mark of a closed ring in the tail: tickets taken with it are void,
    // and a compare-and-swap from an unmarked tail fails.
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
    static constexpr std::uint32_t kClosedState = 1;
    static constexpr std::uint32_t kEndedState = 2;

    // Spins on a slot before sleeping on it: some microseconds, long enough
    // to catch the other side of a busy hand-over.
    static constexpr unsigned int kSpins = 1024;

    explicit BoundedRing(unsigned int capacity) noexcept
        : _capacity(capacity),
          _mask((capacity & (capacity - 1)) == 0 && capacity != 0 ? capacity - 1 : 0),
          _shift(shiftFor(capacity)) {}

    static unsigned int shiftFor(unsigned int capacity) noexcept {
        unsigned int shift = 0;
        while (shift < 32 && (std::uint64_t{1} << shift) < capacity) ++shift;
        return shift;
    }

    bool ended() const noexcept { return _state.load(std::memory_order_seq_cst) & kEndedState; }
    bool closed() const noexcept { return _state.load(std::memory_order_seq_cst) & kClosedState; }
    std::uint64_t closedAt() const noexcept { return _closedAt.load(std::memory_order_seq_cst); }

    // The slot and the free stamp of a ticket's turn; powers of two are
    // spared the division.
    Slot& slotOf(std::uint64_t ticket) const noexcept {
        return _slots[_mask ? (ticket & _mask) : (ticket % _capacity)];
    }
    std::uint32_t stampOf(std::uint64_t ticket) const noexcept {
        const std::uint64_t turn = _mask ? (ticket >> _shift) : (ticket / _capacity);
        return static_cast<std::uint32_t>(turn * 4) & kStampMask;
    }
    std::uint32_t fullStampOf(std::uint64_t ticket) const noexcept {
        return (stampOf(ticket) + 2) & kStampMask;
    }

    // Sets the stamp and wakes whoever sleeps on the word.
    static void setStamp(Slot& slot, std::uint32_t stamp) noexcept {
        if (slot.word.exchange(stamp, std::memory_order_seq_cst) & kWaiting) {
            FutexWakeAll(&slot.word);
        }
    }

    // Moves the slot from `ready` (free, or full) to the next stamp (being
    // written, or being emptied), waiting until it is `ready` if need be.
    // Only the holder of the ticket ever makes that move, so the one
    // compare-and-swap that finds `ready` succeeds but for a sleeper's bit.
    // False when `stop` ended the wait.
    template <class Stop>
    bool claimSlot(Slot& slot, std::uint32_t ready, Stop stop) noexcept {
        std::uint32_t word = ready;
        for (;;) {
            const std::uint32_t claimed = ((ready + 1) & kStampMask) | (word & kWaiting);
            if (slot.word.compare_exchange_strong(word, claimed, std::memory_order_acq_rel)) {
                return true;
            }
            if ((word & kStampMask) == ready) continue;  // only the bit differed
            if (!await(slot, [ready](std::uint32_t stamp) { return stamp == ready; }, stop, 0)) {
                return false;
            }
            word = slot.word.load(std::memory_order_relaxed);
        }
    }

    // Waits until the slot's stamp is `ready`, for a ticket whose holder
    // alone may move it on from there: kLineSlots' blocking calls. False
    // when `stop` ended the wait.
    template <class Stop>
    bool awaitStamp(Slot& slot, std::uint32_t ready, Stop stop) noexcept {
        if ((slot.word.load(std::memory_order_acquire) & kStampMask) == ready) return true;
        return await(slot, [ready](std::uint32_t stamp) { return stamp == ready; }, stop, 0);
    }

    // Writes the item of `ticket` into its slot, which the ticket has
    // claimed (or, with kLineSlots, owns), and stamps it full.
    void write(std::uint64_t ticket, T& value) noexcept {
        Slot& slot = slotOf(ticket);
        slot.value = std::move(value);
        HandOverRelease(&slot);
        setStamp(slot, fullStampOf(ticket));
    }

    // Takes the item of `ticket` out of its slot, which the ticket has
    // claimed (or owns), and frees the slot for the next turn.
    void read(std::uint64_t ticket, T* out) noexcept {
        Slot& slot = slotOf(ticket);
        HandOverAcquire(&slot);
        *out = std::move(slot.value);
        slot.value = T();
        setStamp(slot, (fullStampOf(ticket) + 2) & kStampMask);
    }

    // For a ticket won by compare-and-swap on the tail (or head) after its
    // slot was seen ready: the claim cannot wait, since nobody else holds
    // the ticket.
    void claimSeen(std::uint64_t ticket, std::uint32_t ready) noexcept {
        claimSlot(slotOf(ticket), ready, [] { return false; });
    }

    // Takes the tail ticket if its slot is free: kDone, kFull or kEnded. On
    // kFull, *ticket is the tail and, with `seen`, *seen the word of its slot
    // that said so.
    RingResult claimPush(std::uint64_t* ticket, std::uint32_t* seen) noexcept {
        std::uint64_t tail = _tail.load(std::memory_order_seq_cst);
        for (unsigned int round = 0;; ++round) {
            if (tail & kClosed) return RingResult::kEnded;
            const std::uint32_t word = slotOf(tail).word.load(std::memory_order_acquire);
            if ((word & kStampMask) == stampOf(tail)) {
                if (_tail.compare_exchange_weak(tail, tail + 1, std::memory_order_seq_cst)) {
                    *ticket = tail;
                    return RingResult::kDone;
                }
                continue;
            }
            const std::uint64_t before = tail;
            tail = _tail.load(std::memory_order_seq_cst);
            if (tail != before) continue;  // another push took it: try the next
            // Full, unless the pop of the turn before has its ticket and is
            // taking the item out now.
            const std::uint64_t head = _head.load(std::memory_order_seq_cst);
            if (head + _capacity <= tail) {
                *ticket = tail;
                if (seen) *seen = word;
                return RingResult::kFull;
            }
            pause(round);
        }
    }

    // Takes the head ticket if its item is there: kDone, kEmpty or kEnded; on
    // kEmpty as claimPush on kFull.
    RingResult claimPop(std::uint64_t* ticket, std::uint32_t* seen) noexcept {
        std::uint64_t head = _head.load(std::memory_order_seq_cst);
        for (unsigned int round = 0;; ++round) {
            // After end(), the push of this turn may have given up: nothing
            // to wait for.
            if (closedAt() <= head || ended()) return RingResult::kEnded;
            const std::uint32_t word = slotOf(head).word.load(std::memory_order_acquire);
            if ((word & kStampMask) == fullStampOf(head)) {
                if (_head.compare_exchange_weak(head, head + 1, std::memory_order_seq_cst)) {
                    *ticket = head;
                    return RingResult::kDone;
                }
                continue;
            }
            const std::uint64_t before = head;
            head = _head.load(std::memory_order_seq_cst);
            if (head != before) continue;
            // Empty, unless the push of this turn has its ticket and is
            // writing now.
            const std::uint64_t tail = _tail.load(std::memory_order_seq_cst) & ~kClosed;
            if (tail <= head) {
                *ticket = head;
                if (seen) *seen = word;
                return RingResult::kEmpty;
            }
            pause(round);
        }
    }

    // Waiting for a thread between its ticket and its stamp: a few pauses,
    // then the processor is given up, since that thread may be preempted.
    static void pause(unsigned int round) noexcept {
        if (round < 8) {
            for (unsigned int i = 0; i < (2u << round); ++i) CpuRelax();
        } else {
            sched_yield();
        }
    }

    // Timed calls claim with compare-and-swap and sleep on the slot they
    // would take next, until its word changes.
    RingResult timedPush(T& value, std::int64_t deadline) noexcept {
        for (;;) {
            std::uint64_t ticket;
            std::uint32_t seen = 0;
            const RingResult result = claimPush(&ticket, &seen);
            if (result == RingResult::kDone) {
                claimSeen(ticket, stampOf(ticket));
                write(ticket, value);
                return result;
            }
            if (result != RingResult::kFull) return result;
            const std::uint32_t stamp = seen & kStampMask;
            if (!await(slotOf(ticket), [stamp](std::uint32_t now) { return now != stamp; },
                       [this] { return closed(); }, deadline)) {
                return closed() ? RingResult::kEnded : RingResult::kTimedOut;
            }
        }
    }

    RingResult timedPop(T* out, std::int64_t deadline) noexcept {
        for (;;) {
            std::uint64_t ticket;
            std::uint32_t seen = 0;
            const RingResult result = claimPop(&ticket, &seen);
            if (result == RingResult::kDone) {
                claimSeen(ticket, fullStampOf(ticket));
                read(ticket, out);
                return result;
            }
            if (result != RingResult::kEmpty) return result;
            const std::uint64_t head = ticket;
            const std::uint32_t stamp = seen & kStampMask;
            if (!await(slotOf(head), [stamp](std::uint32_t now) { return now != stamp; },
                       [this, head] { return ended() || closedAt() <= head; }, deadline)) {
                if (ended() || closedAt() <= head) return RingResult::kEnded;
                return RingResult::kTimedOut;
            }
        }
    }

    // Waits until `ready` accepts the slot's stamp: true. False when `stop`
    // answers true (asked only before sleeping) or the deadline (0: none)
    // has passed.
    template <class Ready, class Stop>
    bool await(Slot& slot, Ready ready, Stop stop, std::int64_t deadline) noexcept {
        for (unsigned int i = 0; i < kSpins; ++i) {
            if (ready(slot.word.load(std::memory_order_acquire) & kStampMask)) return true;
            CpuRelax();
        }
        // Counted, so that close() and end() know there are sleepers to wake.
        _sleepers.fetch_add(1, std::memory_order_seq_cst);
        bool result = false;
        for (;;) {
            std::uint32_t word = slot.word.load(std::memory_order_seq_cst);
            if (ready(word & kStampMask)) {
                result = true;
                break;
            }
            // The bit first, then the test of stop(): a close() or end()
            // after the test finds the bit and wakes this thread.
            if (!(word & kWaiting)) {
                if (!slot.word.compare_exchange_weak(word, word | kWaiting,
                                                     std::memory_order_seq_cst)) {
                    continue;
                }
                word |= kWaiting;
            }
            if (stop()) break;
            std::int64_t timeout = -1;
            if (deadline != 0) {
                const std::int64_t now = MonotonicNanos();
                if (now >= deadline) break;
                timeout = deadline - now;
            }
            // Woken, interrupted, or the word changed before the call: the
            // loop tells them apart.
            FutexWait(&slot.word, word, timeout);
        }
        _sleepers.fetch_sub(1, std::memory_order_relaxed);
        return result;
    }

    // For a ring of capacity 0, where nothing ever arrives: waits for the
    // close, or the deadline.
    RingResult waitForClose(std::int64_t deadline) noexcept {
        for (;;) {
            const std::uint32_t state = _state.load(std::memory_order_seq_cst);
            if (state != 0) return RingResult::kEnded;
            std::int64_t timeout = -1;
            if (deadline != 0) {
                const std::int64_t now = MonotonicNanos();
                if (now >= deadline) return RingResult::kTimedOut;
                timeout = deadline - now;
            }
            FutexWait(&_state, state, timeout);
        }
    }

    // After a close or an end: every sleeper looks again at what it waits
    // for. Sleepers set their bit before they test the state, so a sleeper
    // this misses has seen the change itself.
    void wakeEveryone() noexcept {
        FutexWakeAll(&_state);
        if (_sleepers.load(std::memory_order_seq_cst) == 0) return;
        for (unsigned int i = 0; i < _capacity; ++i) {
            Slot& slot = _slots[i];
            if (slot.word.load(std::memory_order_seq_cst) & kWaiting) {
                slot.word.fetch_and(kStampMask, std::memory_order_seq_cst);
                FutexWakeAll(&slot.word);
            }
        }
    }

    // The consumers' end.
    alignas(64) std::atomic<std::uint64_t> _head{0};
    // The producers' end, with the closed mark.
    alignas(64) std::atomic<std::uint64_t> _tail{0};
    // Read on every pop and push, written once or twice.
    alignas(64) std::atomic<std::uint32_t> _state{0};
    std::atomic<std::uint64_t> _closedAt{std::numeric_limits<std::uint64_t>::max()};
    const unsigned int _capacity;
    const std::uint64_t _mask;
    const unsigned int _shift;
    std::unique_ptr<Slot[]> _slots;
    alignas(64) std::atomic<std::uint32_t> _sleepers{0};
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_THREAD_BOUNDED_RING_H
