// The main loop's wait and the flags that end it: setting a flag wakes the loop at once, a
// wake that came while the loop was busy is kept for its next wait, and the plain wait of the
// other threads ends only for a stop. Waits are ten minutes long, so a missed wake shows as
// a hang that the deadline below reports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "vaprad.h"

namespace {

const long kLongMs = 600000;
const auto kDeadline = std::chrono::seconds(60);

TEST(MainLoopWake, EachFlagEndsTheWaitAtOnce)
{
    struct {
        const char *pszName;
        WakeFlag *pFlag;
    } flags[] = {{"g_bReSync", &g_bReSync},
                 {"bLocalIndexed", &bLocalIndexed},
                 {"bRemoteIndexed", &bRemoteIndexed}};
    for (auto &f : flags) {
        SCOPED_TRACE(f.pszName);
        Vaprad_WaitForWork(0);  // forget earlier wakes
        auto waited = std::async(std::launch::async, [] { return Vaprad_WaitForWork(kLongMs); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        *f.pFlag = true;
        ASSERT_EQ(std::future_status::ready, waited.wait_for(kDeadline));
        EXPECT_TRUE(waited.get());
        *f.pFlag = false;
    }
}

TEST(MainLoopWake, AWakeWhileBusyIsKeptForTheNextWait)
{
    Vaprad_WaitForWork(0);
    g_bReSync = true;  // no one waits yet
    auto waited = std::async(std::launch::async, [] { return Vaprad_WaitForWork(kLongMs); });
    ASSERT_EQ(std::future_status::ready, waited.wait_for(kDeadline));
    EXPECT_TRUE(waited.get());
    g_bReSync = false;
}

TEST(MainLoopWake, ThePlainWaitEndsOnlyForAStop)
{
    auto plain = std::async(std::launch::async, [] { return Vaprad_Wait(kLongMs); });
    auto main = std::async(std::launch::async, [] { return Vaprad_WaitForWork(kLongMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_bReSync = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::future_status::timeout, plain.wait_for(std::chrono::seconds(0)));

    g_bStopping = true;
    ASSERT_EQ(std::future_status::ready, plain.wait_for(kDeadline));
    ASSERT_EQ(std::future_status::ready, main.wait_for(kDeadline));
    EXPECT_FALSE(plain.get());
    main.get();
    EXPECT_FALSE(Vaprad_WaitForWork(kLongMs));  // stopping: every later wait returns at once
    g_bStopping = false;
    g_bReSync = false;
}

}  // namespace
