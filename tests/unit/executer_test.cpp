// Worker slots: placement in the lowest free slot, the blocking fifth add, lazy reaping,
// names of finished tasks, results and the empty-slot errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// A task that runs until its gate opens.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
};

void *GatedTask(void *arg)
{
    Gate *gate = static_cast<Gate *>(arg);
    gate->started = true;
    while (!gate->open)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return arg;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    Clock::time_point end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The default executer has four slots; the transfer pool may be given more. Either way the
// first adds fill the slots in order, the next one blocks until a task ends and then takes
// the freed slot.
TEST(Executer, SlotsFillInOrderAndTheNextAddWaitsForAFreeSlot)
{
    for (int slots : {0, 8}) {
        SCOPED_TRACE(slots);
        const int n = slots ? slots : Executer::TASK_SLOTS;
        std::vector<Gate> gates(n + 1);
        std::unique_ptr<Executer> owner(slots ? new Executer(slots) : new Executer());
        Executer &ex = *owner;
        ASSERT_EQ(ex.Slots(), n);

        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(ex.AddTask("/t" + std::to_string(i), GatedTask, &gates[i], nullptr), 0);
        std::string log = testing::internal::GetCapturedStderr();
        size_t at = 0;
        for (int k = 1; k <= n; ++k) {
            std::string line = "Task add, " + std::to_string(k) + " tasks are running\n";
            at = log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(ex.Tasks[i].bRunning);
            EXPECT_EQ(ex.TaskNames[i], "/t" + std::to_string(i));
        }
        EXPECT_EQ(ex.RunningTasks(), n);
        EXPECT_TRUE(ex.IsTaskRunning("/t2"));
        EXPECT_FALSE(ex.IsTaskRunning("/t" + std::to_string(n)));
        EXPECT_FALSE(ex.IsTaskRunning(""));

        // The next add blocks; only its thread touches the executer until it returns.
        std::atomic<bool> added{false};
        std::string last = "/t" + std::to_string(n);
        std::thread adder([&] {
            ex.AddTask(last, GatedTask, &gates[n], nullptr);
            added = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(added);
        EXPECT_FALSE(gates[n].started);

        gates[2].open = true;
        ASSERT_TRUE(WaitFor([&] { return added.load(); }));
        adder.join();

        EXPECT_EQ(ex.TaskNames[2], last);  // took the freed slot
        EXPECT_TRUE(ex.IsTaskRunning(last));
        EXPECT_FALSE(ex.IsTaskRunning("/t2"));  // its name is gone with its thread
        EXPECT_EQ(ex.RunningTasks(), n);

        gates[0].open = true;
        ASSERT_TRUE(WaitFor([&] { return ex.RunningTasks() == n - 1; }));
        EXPECT_FALSE(ex.IsTaskRunning("/t0"));
        EXPECT_FALSE(ex.Tasks[0].bRunning);  // reaped by the look at its slot

        for (Gate &g : gates)
            g.open = true;
        EXPECT_EQ(ex.JoinAll(), 0);
        EXPECT_EQ(ex.RunningTasks(), 0);
    }
}

TEST(Executer, SlotCountsOutsideTheRangeAreClamped)
{
    Executer ex;
    for (auto c : {std::make_pair(0, 1), std::make_pair(-3, 1), std::make_pair(1, 1),
                   std::make_pair(Executer::MAX_SLOTS, Executer::MAX_SLOTS),
                   std::make_pair(Executer::MAX_SLOTS + 1, Executer::MAX_SLOTS)}) {
        ex.SetSlots(c.first);
        EXPECT_EQ(ex.Slots(), c.second) << c.first;
    }
}

TEST(Executer, EmptyNameIsANameToo)
{
    Gate gate;
    Executer ex;
    ASSERT_EQ(ex.AddTask("", GatedTask, &gate, nullptr), 0);
    EXPECT_TRUE(ex.IsTaskRunning(""));
    EXPECT_FALSE(ex.IsTaskRunning("/a"));
    gate.open = true;
    ASSERT_TRUE(WaitFor([&] { return !ex.IsTaskRunning(""); }));
}

// The end hook comes once the task no longer counts as running: whoever it wakes sees the
// name free (a signal from inside the task could be used up while the task still runs).
std::atomic<int> g_iEnds{0};
void CountEnd() { ++g_iEnds; }

TEST(Executer, EndHookComesWhenTheTaskNoLongerCounts)
{
    Gate gate;
    Executer ex;
    ex.SetOnTaskEnd(CountEnd);
    ASSERT_EQ(ex.AddTask("/p", GatedTask, &gate, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return gate.started.load(); }));
    EXPECT_EQ(g_iEnds.load(), 0);
    gate.open = true;
    ASSERT_TRUE(WaitFor([&] { return g_iEnds.load() == 1; }));
    EXPECT_FALSE(ex.IsTaskRunning("/p"));
}

TEST(Executer, ResultsReachTheJoiner)
{
    Gate gate;
    gate.open = true;
    void *result = nullptr;
    Executer ex;
    ASSERT_EQ(ex.AddTask("/r", GatedTask, &gate, &result), 0);
    ex.JoinAll();
    EXPECT_EQ(result, &gate);

    // A canceled slot does not store its result.
    Task task;
    void *untouched = nullptr;
    ASSERT_EQ(task.Start(GatedTask, &gate, &untouched), 0);
    task.bCanceled = true;
    EXPECT_EQ(task.Join(), 0);
    EXPECT_EQ(untouched, nullptr);
}

TEST(Task, EmptyAndBusySlots)
{
    Task task;
    testing::internal::CaptureStderr();
    EXPECT_EQ(task.Join(), kErrInvalid);
    EXPECT_EQ(task.TryJoin(), kErrInvalid);
    EXPECT_FALSE(task.IsRunning());  // an idle look logs nothing
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Join a empty task\n"), 2u);

    Gate gate;
    ASSERT_EQ(task.Start(GatedTask, &gate, nullptr), 0);
    EXPECT_EQ(task.TryJoin(), EBUSY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(task.Start(GatedTask, &gate, nullptr), kErrSlotBusy);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" Error Start a running task\n"), std::string::npos);
    gate.open = true;
    EXPECT_EQ(task.Join(), 0);
    EXPECT_FALSE(task.IsRunning());
}

TEST(Executer, JoinAllWithNothingRunningIsQuiet)
{
    Executer ex;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ex.JoinAll(), 0);
    EXPECT_EQ(ex.RunningTasks(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
