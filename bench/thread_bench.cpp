// Costs of the thread classes against the runtime and the C library doing the
// same job directly.
#include <apr_pools.h>
#include <apr_queue.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifdef ZOLVI_BENCH_HAVE_TBB
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif
#ifdef ZOLVI_BENCH_HAVE_ASIO
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#endif

#include "support/compare.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Condition.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;

namespace {

// A pool for the raw baselines (the library has started the runtime).
apr_pool_t* benchPool() {
    // The lambda runs once, on the first call, and each later call returns the same pool. Passing
    // a null parent hangs the pool off the runtime's global pool, so it stays valid for as long as
    // the runtime is up.
    static apr_pool_t* pool = [] {
        apr_pool_t* p = nullptr;
        apr_pool_create(&p, nullptr);
        return p;
    }();
    return pool;
}

// --- Mutex lock + unlock, uncontended ---------------------------------------

void BM_MutexLockUnlock(benchmark::State& state) {
    // Created outside the loop, so the figure holds the lock and unlock pair and not the
    // allocation. The two baselines below are laid out the same way.
    zb::ref_ptr<zb::Mutex> mutex = new zb::Mutex;
    for (auto _ : state) {
        mutex->lock();
        mutex->unlock();
    }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_AprMutexLockUnlock(benchmark::State& state) {
    apr_thread_mutex_t* mutex = nullptr;
    // APR_THREAD_MUTEX_UNNESTED asks for a mutex without re-entry counting, which keeps the
    // comparison with a plain mutex like for like.
    apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_UNNESTED, benchPool());
    for (auto _ : state) {
        apr_thread_mutex_lock(mutex);
        apr_thread_mutex_unlock(mutex);
    }
    // The pool outlives this benchmark, so the mutex is destroyed here instead of being left to
    // the pool's cleanup.
    apr_thread_mutex_destroy(mutex);
}
BENCHMARK(BM_AprMutexLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
    // The static initialiser gives a mutex with default attributes, with no init call whose result
    // would need checking.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// --- RecursiveMutex re-entry -------------------------------------------------

void BM_RecursiveMutexReentry(benchmark::State& state) {
    zb::ref_ptr<zb::RecursiveMutex> mutex = new zb::RecursiveMutex;
    // This outer lock is held through the whole loop, so each lock inside finds the calling thread
    // already the owner. The depth goes from 1 to 2 and back to 1, and the mutex is not released
    // between iterations.
    mutex->lock();
    for (auto _ : state) {
        mutex->lock();
        mutex->unlock();
    }
    // Pairs with the lock taken before the loop and brings the depth back to 0 before the
    // reference is dropped.
    mutex->unlock();
}
BENCHMARK(BM_RecursiveMutexReentry);

void BM_PthreadRecursiveReentry(benchmark::State& state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The type has to be set before pthread_mutex_init reads the attributes. With a non-recursive
    // type, the second lock by the same thread in the loop could block on itself forever.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    pthread_mutex_lock(&mutex);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}
BENCHMARK(BM_PthreadRecursiveReentry);

// --- Condition ping-pong between two threads ---------------------------------
// One iteration is a round trip: the main thread hands the turn over and waits
// until the partner hands it back. The figure depends mostly on where the
// scheduler puts the two threads, so both variants run pinned to the same two
// processors.

// Pins the calling thread, for the guard's lifetime, to the `index`-th of the
// processors it may run on (when there are that many), so that a run under
// taskset pins within the processors it was given.
class Pinned {
  public:
    // Walks the thread's current mask and counts only the processors in it. With processors 4, 5
    // and 6 allowed and an index of 1, `seen` becomes 0 at processor 4 and 1 at processor 5, so
    // the thread is pinned to 5. On a failure at any step `_pinned` stays false and the thread
    // keeps the mask it had.
    explicit Pinned(int index) {
        // The pthread affinity calls return an error number, with 0 for success, and do not report
        // through errno.
        if (pthread_getaffinity_np(pthread_self(), sizeof _before, &_before) != 0) return;
        int cpu = 0;
        for (int seen = -1; cpu < CPU_SETSIZE; ++cpu) {
            // The order of the operands matters: `++seen` is evaluated only for a processor in the
            // mask, so absent ones do not use up an index.
            if (CPU_ISSET(cpu, &_before) && ++seen == index) break;
        }
        // The loop ran out without a break, so the mask holds no more than `index` processors; the
        // thread is left as it was.
        if (cpu == CPU_SETSIZE) return;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        _pinned = pthread_setaffinity_np(pthread_self(), sizeof only, &only) == 0;
    }
    ~Pinned() {
        // Acts on the calling thread, so the guard has to be destroyed on the thread that built
        // it, as a local variable is.
        if (_pinned) pthread_setaffinity_np(pthread_self(), sizeof _before, &_before);
    }
    // A copy would restore the mask a second time, possibly while another guard still relies on
    // the pinning.
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

  private:
    // The mask as it was before pinning. The destructor reads it only when `_pinned` is true,
    // which implies that it was filled in.
    cpu_set_t _before;
    bool _pinned = false;
};

// Both threads read and write `turn` under the condition's mutex, and each holds that mutex except
// while it waits. Main sets 1 and waits for 0; the partner waits for something other than 0, sets
// 0 and signals. One condition serves both directions, since at most one of the two threads is
// waiting for the other's change at a time.
void BM_ConditionPingPong(benchmark::State& state) {
    zb::ref_ptr<zb::Condition> cond = new zb::Condition;
    // wait() takes no mutex argument, so the lock held around it has to be the condition's own.
    // The raw pointer is used only while `cond` holds the object.
    zb::Mutex* mutex = cond->getMutex();
    int turn = 0;  // 0: main, 1: partner, 2: partner stops
    Pinned pinned(0);
    std::thread partner([&] {
        Pinned partnerPinned(1);
        // Main may set the turn and signal before the partner gets here. No wake-up is lost by
        // that, because the partner tests `turn` before its first wait.
        mutex->lock();
        for (;;) {
            while (turn == 0) cond->wait();
            // Leaves with the mutex held; the unlock after the loop releases it.
            if (turn == 2) break;
            turn = 0;
            cond->signal();
        }
        mutex->unlock();
    });
    mutex->lock();
    for (auto _ : state) {
        turn = 1;
        cond->signal();
        while (turn != 0) cond->wait();
    }
    // The turn is 0 here, whether the loop ran or not, so no round trip is pending when 2
    // overwrites it.
    turn = 2;
    cond->signal();
    // Has to come before the join: the partner needs the mutex to return from its wait and see the
    // 2, so joining with it held would never end.
    mutex->unlock();
    partner.join();
}
// Main sleeps while the partner runs, so its processor time would miss part of the round trip;
// wall time covers it. UseRealTime also adds "/real_time" to the benchmark's name, which the
// comparison at the end of the file has to spell out.
BENCHMARK(BM_ConditionPingPong)->UseRealTime();

// The same turn protocol as BM_ConditionPingPong, step for step, so that the difference between
// the two is the cost of the wrapper.
void BM_PthreadCondPingPong(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int turn = 0;
    Pinned pinned(0);
    std::thread partner([&] {
        Pinned partnerPinned(1);
        pthread_mutex_lock(&mutex);
        for (;;) {
            while (turn == 0) pthread_cond_wait(&cond, &mutex);
            if (turn == 2) break;
            turn = 0;
            pthread_cond_signal(&cond);
        }
        pthread_mutex_unlock(&mutex);
    });
    pthread_mutex_lock(&mutex);
    for (auto _ : state) {
        turn = 1;
        pthread_cond_signal(&cond);
        while (turn != 0) pthread_cond_wait(&cond, &mutex);
    }
    turn = 2;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    partner.join();
    // The condition and the mutex may be destroyed only after the join, since the partner uses
    // both up to its last unlock.
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PthreadCondPingPong)->UseRealTime();

// --- Thread start + join ------------------------------------------------------

class Nothing : public zb::Runnable {
  public:
    void run() override {}
};

void BM_ThreadStartJoin(benchmark::State& state) {
    // One object serves every iteration: each thread is joined before the next is created, and
    // before `nothing` goes out of scope.
    Nothing nothing;
    for (auto _ : state) {
        // The reference is dropped at the end of each iteration, so the figure includes creating
        // and releasing the thread object as well as start and join.
        zb::ref_ptr<zb::Thread> thread = zb::Thread::Create(&nothing);
        thread->start();
        thread->join();
    }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

// APR_THREAD_FUNC gives the function the calling convention that apr_thread_create expects of an
// entry point.
void* APR_THREAD_FUNC doNothing(apr_thread_t*, void*) { return nullptr; }

void BM_AprThreadCreateJoin(benchmark::State& state) {
    // Default attributes, which leave the threads joinable, made once so that only creation and
    // join are timed.
    apr_threadattr_t* attr = nullptr;
    apr_threadattr_create(&attr, benchPool());
    for (auto _ : state) {
        apr_thread_t* thread = nullptr;
        apr_thread_create(&thread, attr, &doNothing, nullptr, benchPool());
        apr_status_t status;
        apr_thread_join(&status, thread);
    }
}
BENCHMARK(BM_AprThreadCreateJoin)->UseRealTime();

// --- Bounded queues: 10 million pointers through a capacity of 1024 ---------

constexpr std::uint64_t kItems = 10000000;
// Tiny beside the 10 million items, so a producer that gets ahead meets a full queue and has to
// block.
constexpr unsigned int kCapacity = 1024;

// Runs `producers` producers and as many consumers; each producer pushes its
// share of kItems, each consumer pops the same number. Unpinned, as users run
// them: where the scheduler puts the threads is part of the figure, which is
// why the repetitions are interleaved and the medians compared.
template <class Push, class Pop>
void moveItems(int producers, Push push, Pop pop) {
    // Integer division, exact for the counts used here: 1 gives 10,000,000 and 4 gives 2,500,000
    // each. With 3 producers only 9,999,999 items would move while the callers still report
    // kItems.
    const std::uint64_t share = kItems / producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // The threads capture `share`, `push` and `pop` by reference, which holds because they are
        // joined before the function returns. Several threads call the same `push` and `pop` at
        // once, so these must not keep unguarded state of their own.
        threads.emplace_back([&] {
            // The items are plain numbers cast to pointers and are not dereferenced. Counting from
            // 1 keeps null out of the queue.
            for (std::uint64_t i = 1; i <= share; ++i) push(reinterpret_cast<void*>(i));
        });
        // Pops match pushes in total, so each pop eventually gets an item, all threads finish and
        // the queue ends empty.
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < share; ++i) pop();
        });
    }
    for (std::thread& thread : threads) thread.join();
}

void BM_SafeFIFO(benchmark::State& state) {
    for (auto _ : state) {
        zb::ref_ptr<zb::SafeFIFO> fifo = new zb::SafeFIFO;
        fifo->create(kCapacity);
        moveItems(
            static_cast<int>(state.range(0)), [&](void* item) { fifo->push(item); },
            [&] {
                // Local to the call, so that consumers running at once do not write to the same
                // slot.
                void* item;
                fifo->pop(&item);
            });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
// Arg gives the number of producers, so the runs use 2 and 8 threads. The argument, iterations and
// repetitions become part of the name, as in "BM_SafeFIFO/1/iterations:1/repeats:9/real_time"; a
// change here needs the same change in the comparisons below.
BENCHMARK(BM_SafeFIFO)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(9)->UseRealTime();

void BM_AprQueue(benchmark::State& state) {
    for (auto _ : state) {
        apr_pool_t* pool = nullptr;
        // A subpool for each iteration, so that destroying it gives back the queue's memory
        // instead of letting it pile up in the shared pool.
        apr_pool_create(&pool, benchPool());
        apr_queue_t* queue = nullptr;
        apr_queue_create(&queue, kCapacity, pool);
        moveItems(
            static_cast<int>(state.range(0)),
            [&](void* item) {
                // apr_queue_push reports EINTR when it was woken and still found the queue full.
                // Without the retry the item would be lost, and a consumer would wait for it
                // forever.
                while (APR_STATUS_IS_EINTR(apr_queue_push(queue, item))) {
                }
            },
            [&] {
                void* item;
                // The same for a pop that was woken and still found the queue empty: without the
                // retry it would count towards the consumer's share with nothing taken, leaving
                // items behind.
                while (APR_STATUS_IS_EINTR(apr_queue_pop(queue, &item))) {
                }
            });
        // moveItems has joined its threads by now, so nothing uses the queue when its pool goes.
        apr_pool_destroy(pool);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AprQueue)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(9)->UseRealTime();

// The same ring over std::mutex and std::condition_variable, for reference.
class StdRing {
  public:
    // Allocates every slot up front; the vector is not resized later, so `_items.size()` is the
    // capacity. It has to be above zero, or push would wait forever.
    explicit StdRing(std::size_t capacity) : _items(capacity) {}
    void push(void* item) {
        std::unique_lock<std::mutex> lock(_mutex);
        _notFull.wait(lock, [&] { return _size < _items.size(); });
        // The free slot lies `_size` places after the head, wrapping at the end. With a capacity
        // of 1024, a head of 1020 and 6 items, the item goes to 1026 % 1024 = 2, and `_size`
        // becomes 7.
        _items[(_head + _size++) % _items.size()] = item;
        // One new item can satisfy one consumer, so waking one is enough. Producers wait on the
        // other condition, so the wake-up cannot go to the wrong side.
        _notEmpty.notify_one();
    }
    void* pop() {
        std::unique_lock<std::mutex> lock(_mutex);
        _notEmpty.wait(lock, [&] { return _size > 0; });
        void* item = _items[_head];
        // Wraps from the last slot to the first: with 1024 slots, 1023 is followed by 0.
        _head = (_head + 1) % _items.size();
        --_size;
        _notFull.notify_one();
        return item;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _notFull, _notEmpty;
    std::vector<void*> _items;
    // Guarded by `_mutex`. `_head` stays below the capacity and `_size` between 0 and the
    // capacity, which the two wait conditions ensure.
    std::size_t _head = 0, _size = 0;
};

void BM_StdMutexRing(benchmark::State& state) {
    for (auto _ : state) {
        StdRing ring(kCapacity);
        moveItems(
            static_cast<int>(state.range(0)), [&](void* item) { ring.push(item); },
            [&] { benchmark::DoNotOptimize(ring.pop()); });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_StdMutexRing)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(9)->UseRealTime();

// --- Worker pools: 1 million empty tasks on 4 workers ----------------------
// One iteration starts the pool, submits the tasks from one thread, waits
// until they have run and stops the pool.

constexpr int kTasks = 1000000;
constexpr unsigned int kWorkers = 4;

void BM_ThreadPool(benchmark::State& state) {
    for (auto _ : state) {
        zb::ref_ptr<zb::ThreadPool> pool = new zb::ThreadPool;
        zb::ThreadPool::Options options;
        options.threads = kWorkers;
        pool->create(options);
        for (int i = 0; i < kTasks; ++i) pool->submit([] {});
        // Creating, draining and stopping the pool are all timed. BM_StdThreadPool times the same
        // steps, with its destructor in the place of shutdown().
        pool->waitIdle();
        pool->shutdown();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ThreadPool)->Iterations(1)->Repetitions(9)->UseRealTime();

// The pool as it is usually written by hand: std::thread workers, one
// mutex, a condition for work and one for idle, an unbounded deque.
class StdThreadPool {
  public:
    explicit StdThreadPool(unsigned int threads) {
        // The workers keep `this`, so the pool has to stay at its address until they are joined.
        for (unsigned int i = 0; i < threads; ++i) _workers.emplace_back([this] { work(); });
    }
    ~StdThreadPool() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Set under the mutex so that a worker cannot test its wait condition, miss the flag
            // and then sleep through the notification. The block ends before the joins, because
            // the workers need the mutex to wake up and return.
            _stop = true;
        }
        _ready.notify_all();
        for (std::thread& worker : _workers) worker.join();
    }
    void submit(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        // Notifies after the mutex is released, so the woken worker does not at once block on it.
        _ready.notify_one();
    }
    void waitIdle() {
        std::unique_lock<std::mutex> lock(_mutex);
        // An empty deque is not enough: once the last task has been taken the deque is empty while
        // `_active` is still 1 and the task is running.
        _idle.wait(lock, [&] { return _tasks.empty() && _active == 0; });
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _ready.wait(lock, [&] { return _stop || !_tasks.empty(); });
            // The wait ends with an empty deque only when `_stop` is set. Tasks still queued at
            // that point are therefore run before the workers return.
            if (_tasks.empty()) return;
            std::function<void()> task = std::move(_tasks.front());
            _tasks.pop_front();
            // Counted under the same lock as the pop, so waitIdle() cannot see the deque empty and
            // no task active while this one is about to run.
            ++_active;
            lock.unlock();
            // Runs without the lock, so that tasks can overlap and submit() is not held up. An
            // exception from a task would leave the thread's function and end the program through
            // std::terminate.
            task();
            lock.lock();
            --_active;
            // Only the worker that finishes the last outstanding task notifies; while others are
            // queued or running, a later one will get here.
            if (_tasks.empty() && _active == 0) _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _ready, _idle;
    std::deque<std::function<void()>> _tasks;
    int _active = 0;
    bool _stop = false;
    std::vector<std::thread> _workers;
};

void BM_StdThreadPool(benchmark::State& state) {
    for (auto _ : state) {
        // Declared inside the loop, so its destructor, which stops and joins the workers, is part
        // of each timed iteration.
        StdThreadPool pool(kWorkers);
        for (int i = 0; i < kTasks; ++i) pool.submit([] {});
        pool.waitIdle();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_StdThreadPool)->Iterations(1)->Repetitions(9)->UseRealTime();

// The same work on the peers' pools, when the benchmark was built with them.
// TBB gets an arena of four worker slots beside the submitting thread's own
// (which also runs tasks while it waits in wait()); asio's thread_pool has
// four threads, and join() waits for the work and the threads.
#ifdef ZOLVI_BENCH_HAVE_TBB
void BM_TbbTaskGroup(benchmark::State& state) {
    for (auto _ : state) {
        tbb::task_arena arena(static_cast<int>(kWorkers) + 1, 1);
        // Running the submission inside the arena puts the group's tasks there too, and so under
        // its limit on threads.
        arena.execute([] {
            tbb::task_group group;
            for (int i = 0; i < kTasks; ++i) group.run([] {});
            // A task_group has to be waited for before it is destroyed.
            group.wait();
        });
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TbbTaskGroup)->Iterations(1)->Repetitions(9)->UseRealTime();
#endif

#ifdef ZOLVI_BENCH_HAVE_ASIO
void BM_AsioThreadPool(benchmark::State& state) {
    for (auto _ : state) {
        boost::asio::thread_pool pool(kWorkers);
        for (int i = 0; i < kTasks; ++i) boost::asio::post(pool, [] {});
        pool.join();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AsioThreadPool)->Iterations(1)->Repetitions(9)->UseRealTime();
#endif

// --- Worker pools: 100,000 tasks of 1 us each on 4 workers ------------------
// Tasks that do something: the pool's own cost shows as the time above the
// 25 ms that the work takes on four workers.

constexpr int kShortTasks = 100000;

// Spins for about a microsecond.
void oneMicrosecond() {
    // The deadline is wall time on a clock that does not go back, so time during which the thread
    // is descheduled counts towards the microsecond as well.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void BM_ThreadPool1us(benchmark::State& state) {
    for (auto _ : state) {
        zb::ref_ptr<zb::ThreadPool> pool = new zb::ThreadPool;
        zb::ThreadPool::Options options;
        options.threads = kWorkers;
        pool->create(options);
        for (int i = 0; i < kShortTasks; ++i) pool->submit(&oneMicrosecond);
        pool->waitIdle();
        pool->shutdown();
    }
    state.SetItemsProcessed(state.iterations() * kShortTasks);
}
BENCHMARK(BM_ThreadPool1us)->Iterations(1)->Repetitions(9)->UseRealTime();

void BM_StdThreadPool1us(benchmark::State& state) {
    for (auto _ : state) {
        StdThreadPool pool(kWorkers);
        for (int i = 0; i < kShortTasks; ++i) pool.submit(&oneMicrosecond);
        pool.waitIdle();
    }
    state.SetItemsProcessed(state.iterations() * kShortTasks);
}
BENCHMARK(BM_StdThreadPool1us)->Iterations(1)->Repetitions(9)->UseRealTime();

#ifdef ZOLVI_BENCH_HAVE_TBB
void BM_TbbTaskGroup1us(benchmark::State& state) {
    for (auto _ : state) {
        tbb::task_arena arena(static_cast<int>(kWorkers) + 1, 1);
        arena.execute([] {
            tbb::task_group group;
            for (int i = 0; i < kShortTasks; ++i) group.run(&oneMicrosecond);
            group.wait();
        });
    }
    state.SetItemsProcessed(state.iterations() * kShortTasks);
}
BENCHMARK(BM_TbbTaskGroup1us)->Iterations(1)->Repetitions(9)->UseRealTime();
#endif

#ifdef ZOLVI_BENCH_HAVE_ASIO
void BM_AsioThreadPool1us(benchmark::State& state) {
    for (auto _ : state) {
        boost::asio::thread_pool pool(kWorkers);
        for (int i = 0; i < kShortTasks; ++i) boost::asio::post(pool, &oneMicrosecond);
        pool.join();
    }
    state.SetItemsProcessed(state.iterations() * kShortTasks);
}
BENCHMARK(BM_AsioThreadPool1us)->Iterations(1)->Repetitions(9)->UseRealTime();
#endif

}  // namespace

// The queue and pool figures move with where the scheduler puts the threads
// as the run goes on; interleaved repetitions give ours and the baselines the
// same share of each placement.
ZOLVI_BENCH_INTERLEAVE();

// The two strings have to match the registered benchmark names exactly. The limit is a ratio to
// the baseline: with 1.1, a baseline of 20 ns allows up to 22 ns.
ZOLVI_BENCH_COMPARE("Mutex vs apr_thread_mutex lock+unlock", "BM_MutexLockUnlock",
                    "BM_AprMutexLockUnlock", Goal::kSlowdownAtMost, 1.1);
ZOLVI_BENCH_COMPARE("Mutex vs pthread_mutex lock+unlock", "BM_MutexLockUnlock",
                    "BM_PthreadMutexLockUnlock", Goal::kSlowdownAtMost, 1.3);
ZOLVI_BENCH_COMPARE("RecursiveMutex re-entry vs PTHREAD_MUTEX_RECURSIVE",
                    "BM_RecursiveMutexReentry", "BM_PthreadRecursiveReentry", Goal::kSlowdownAtMost,
                    1.5);
ZOLVI_BENCH_COMPARE("Condition vs pthread_cond ping-pong", "BM_ConditionPingPong/real_time",
                    "BM_PthreadCondPingPong/real_time", Goal::kSlowdownAtMost, 1.2);
// This one compares rates, so a figure below 1 leaves room to be slower: at 0.8, a baseline of 20
// us per thread allows up to 25 us.
ZOLVI_BENCH_COMPARE("Thread start+join rate vs apr_thread_create+join",
                    "BM_ThreadStartJoin/real_time", "BM_AprThreadCreateJoin/real_time",
                    Goal::kSpeedupAtLeast, 0.8);
ZOLVI_BENCH_COMPARE("SafeFIFO 1x1 rate vs apr_queue", "BM_SafeFIFO/1/iterations:1/repeats:9/real_time",
                    "BM_AprQueue/1/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast, 2.0);
ZOLVI_BENCH_COMPARE("SafeFIFO 4x4 rate vs apr_queue", "BM_SafeFIFO/4/iterations:1/repeats:9/real_time",
                    "BM_AprQueue/4/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast, 2.0);
ZOLVI_BENCH_COMPARE("SafeFIFO 1x1 rate vs std::mutex ring (reference)",
                    "BM_SafeFIFO/1/iterations:1/repeats:9/real_time",
                    "BM_StdMutexRing/1/iterations:1/repeats:9/real_time", Goal::kReference, 0.0);
ZOLVI_BENCH_COMPARE("SafeFIFO 4x4 rate vs std::mutex ring (reference)",
                    "BM_SafeFIFO/4/iterations:1/repeats:9/real_time",
                    "BM_StdMutexRing/4/iterations:1/repeats:9/real_time", Goal::kReference, 0.0);
ZOLVI_BENCH_COMPARE("ThreadPool 1M empty tasks on 4 workers vs std::thread pool",
                    "BM_ThreadPool/iterations:1/repeats:9/real_time",
                    "BM_StdThreadPool/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast, 1.0);
ZOLVI_BENCH_COMPARE("ThreadPool 100k 1 us tasks on 4 workers vs std::thread pool",
                    "BM_ThreadPool1us/iterations:1/repeats:9/real_time",
                    "BM_StdThreadPool1us/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast,
                    1.0);
#ifdef ZOLVI_BENCH_HAVE_TBB
// Under the same condition as the TBB benchmarks above, so that the baseline named here is
// registered whenever the comparison is.
ZOLVI_BENCH_COMPARE("ThreadPool 1M empty tasks on 4 workers vs TBB task_group",
                    "BM_ThreadPool/iterations:1/repeats:9/real_time",
                    "BM_TbbTaskGroup/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast, 1.0);
ZOLVI_BENCH_COMPARE("ThreadPool 100k 1 us tasks on 4 workers vs TBB task_group",
                    "BM_ThreadPool1us/iterations:1/repeats:9/real_time",
                    "BM_TbbTaskGroup1us/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast,
                    1.0);
#endif
#ifdef ZOLVI_BENCH_HAVE_ASIO
ZOLVI_BENCH_COMPARE("ThreadPool 1M empty tasks on 4 workers vs asio thread_pool",
                    "BM_ThreadPool/iterations:1/repeats:9/real_time",
                    "BM_AsioThreadPool/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast,
                    1.0);
ZOLVI_BENCH_COMPARE("ThreadPool 100k 1 us tasks on 4 workers vs asio thread_pool",
                    "BM_ThreadPool1us/iterations:1/repeats:9/real_time",
                    "BM_AsioThreadPool1us/iterations:1/repeats:9/real_time",
                    Goal::kSpeedupAtLeast, 1.0);
#endif
