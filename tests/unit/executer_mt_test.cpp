// Stress of the worker slots under a watchdog: two executers, each driven by its own thread
// as in the daemon, start thousands of short tasks while the drivers keep looking at the
// slots. Every task must run once, be joined once with its own result, and no executer may
// ever run more tasks at a time than it has slots. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vapra_util.h"

namespace {

// Aborts the program when the guarded scope outlives its limit (a hang in AddTask/JoinAll).
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fprintf(stderr, "watchdog: executer stress did not finish in time\n");
                  abort();
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Pool {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<long> ran{0};
};

// The argument record belongs to the task, as in the daemon.
struct Job {
    Pool *pool;
    long index;
    int sleepUs;
};

void *RunJob(void *arg)
{
    Job *job = static_cast<Job *>(arg);
    Pool *pool = job->pool;
    int now = ++pool->inFlight;
    int seen = pool->maxInFlight.load();
    while (now > seen && !pool->maxInFlight.compare_exchange_weak(seen, now)) {
    }
    if (job->sleepUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(job->sleepUs));
    ++pool->ran;
    void *result = reinterpret_cast<void *>(job->index + 1);
    --pool->inFlight;
    delete job;
    return result;
}

void Drive(Executer *ex, Pool *pool, long count, unsigned seed, std::vector<void *> *results)
{
    std::mt19937 rng(seed);
    for (long i = 0; i < count; ++i) {
        // Mostly instant tasks, some that outlive the next adds so that slots fill up.
        int sleepUs = (rng() % 16 == 0) ? static_cast<int>(rng() % 3000) : 0;
        std::string name = "/dir/file" + std::to_string(rng() % 8);
        // Mostly add as soon as a slot has freed (the reaping race); now and then add into a
        // full executer so the blocked add and its wake-up at a task's end run too.
        if (i % 32 != 0) {
            while (ex->RunningTasks() == ex->Slots())
                std::this_thread::yield();
        }
        ASSERT_EQ(ex->AddTask(name, RunJob, new Job{pool, i, sleepUs}, &(*results)[i]), 0);
        if (rng() % 4 == 0)
            ex->IsTaskRunning(name);
        if (rng() % 4 == 0) {
            ASSERT_LE(ex->RunningTasks(), ex->Slots());
        }
    }
    ex->JoinAll();
    EXPECT_EQ(ex->RunningTasks(), 0);
}

TEST(ExecuterStress, AddFinishReapAcrossTwoExecuters)
{
    const long kTasks = 5000;
    Watchdog watchdog(std::chrono::seconds(240));

    // Silence the per-task log line; the test checks state, not text.
    testing::internal::CaptureStderr();
    Executer transfers(8), folders;
    Pool transferPool, folderPool;
    std::vector<void *> transferResults(kTasks), folderResults(kTasks);
    std::thread a(Drive, &transfers, &transferPool, kTasks, 1u, &transferResults);
    std::thread b(Drive, &folders, &folderPool, kTasks, 2u, &folderResults);
    a.join();
    b.join();
    testing::internal::GetCapturedStderr();

    for (Pool *pool : {&transferPool, &folderPool}) {
        EXPECT_EQ(pool->ran.load(), kTasks);
        EXPECT_EQ(pool->inFlight.load(), 0);
    }
    EXPECT_LE(transferPool.maxInFlight.load(), 8);
    EXPECT_LE(folderPool.maxInFlight.load(), Executer::TASK_SLOTS);
    for (long i = 0; i < kTasks; ++i) {
        ASSERT_EQ(transferResults[i], reinterpret_cast<void *>(i + 1)) << i;
        ASSERT_EQ(folderResults[i], reinterpret_cast<void *>(i + 1)) << i;
    }
}

// The destructor waits for running tasks: their records stay valid until they end.
TEST(ExecuterStress, DestructorWaitsForRunningTasks)
{
    Watchdog watchdog(std::chrono::seconds(120));
    testing::internal::CaptureStderr();
    for (int round = 0; round < 200; ++round) {
        Pool pool;
        {
            Executer ex;
            for (long i = 0; i < 4; ++i)
                ex.AddTask("", RunJob, new Job{&pool, i, 200}, nullptr);
        }
        ASSERT_EQ(pool.ran.load(), 4);
        ASSERT_EQ(pool.inFlight.load(), 0);
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
