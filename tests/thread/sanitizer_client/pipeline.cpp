// A program built with ThreadSanitizer against the ordinary library: a
// pipeline of a producer, a SafeFIFO, a ThreadPool and task handles, which
// hands over items whose contents are plain (non-atomic) data written on one
// thread and read on another. Every hand-over is one that the headers
// promise is ordered, so the sanitizer must find nothing. Exits 0 when the
// results are right; the sanitizer's own exit code when it reports.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::ref_ptr;
using zolvi::base::SafeFIFO;
using zolvi::base::TaskHandle;
using zolvi::base::ThreadPool;

namespace {

struct Item {
    int number = 0;
    std::string text;
    long values[8] = {};
    long result = 0;  // written by the task, read by the collector
};

constexpr int kItems = 2000;

int fail(const char* what) {
    std::fprintf(stderr, "pipeline: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // Small queues, so that both sides also wait and are woken.
    ref_ptr<SafeFIFO> raw = new SafeFIFO;
    ref_ptr<SafeFIFO> done = new SafeFIFO;
    if (!raw->create(4) || !done->create(8)) return fail("create SafeFIFO");
    ref_ptr<ThreadPool> pool = new ThreadPool;
    ThreadPool::Options options;
    options.threads = 4;
    options.capacity = 8;
    if (!pool->create(options)) return fail("create ThreadPool");

    // Producer: allocates and fills each item, hands it over.
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            Item* item = new Item;
            item->number = i;
            item->text = "item " + std::to_string(i);
            for (int v = 0; v < 8; ++v) item->values[v] = i * 8 + v;
            if (i % 3 == 0) {
                while (!raw->tryPush(item)) std::this_thread::yield();
            } else {
                raw->push(item);
            }
        }
    });

    // Dispatcher: takes the items and gives each to the pool, whose task
    // reads the producer's data and writes its own.
    std::thread dispatcher([&] {
        for (int i = 0; i < kItems; ++i) {
            void* taken = nullptr;
            if (i % 2 == 0) {
                while (!raw->timedPop(&taken, 1000)) {
                }
            } else {
                raw->pop(&taken);
            }
            Item* item = static_cast<Item*>(taken);
            pool->submit([item, &done] {
                long sum = static_cast<long>(item->text.size());
                for (long value : item->values) sum += value;
                item->result = sum;
                done->push(item);
            });
        }
    });

    // Collector: reads what the tasks wrote and frees each item, on a
    // thread other than the one that allocated it.
    long total = 0;
    bool right = true;
    for (int i = 0; i < kItems; ++i) {
        void* taken = nullptr;
        if (!done->pop(&taken)) return fail("pop");
        Item* item = static_cast<Item*>(taken);
        long expected = static_cast<long>(item->text.size());
        for (int v = 0; v < 8; ++v) expected += item->number * 8 + v;
        if (item->result != expected) right = false;
        total += item->result;
        delete item;
    }
    producer.join();
    dispatcher.join();

    // waitIdle(): what the tasks wrote is the caller's to read.
    std::vector<long> squares(64, 0);
    for (int i = 0; i < 64; ++i) {
        pool->submit([&squares, i] { squares[i] = static_cast<long>(i) * i; });
    }
    if (!pool->waitIdle()) return fail("waitIdle");
    for (int i = 0; i < 64; ++i) {
        if (squares[i] != static_cast<long>(i) * i) right = false;
        squares[i] = -1;  // written again by this thread
    }

    // A task's handle: its data is the waiter's once the wait returns.
    std::string message;
    ref_ptr<TaskHandle> handle = pool->submitTask([&message] { message = "written by a task"; });
    if (!handle || handle->wait() != TaskHandle::RAN) return fail("submitTask");
    if (message != "written by a task") right = false;

    // shutdown(): the last tasks' data too.
    long last = 0;
    pool->submit([&last] { last = 42; });
    if (!pool->shutdown()) return fail("shutdown");
    if (last != 42) right = false;

    if (!right) return fail("wrong results");
    std::printf("pipeline: %d items, total %ld\n", kItems, total);
    return 0;
}
