// The guard state from many threads at once (run under ThreadSanitizer too): links reported
// by several indexing threads count once each, snapshots taken meanwhile are whole, and
// requests posted meanwhile merge by kind.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard_state.h"
#include "guard_state_int.h"

namespace {

// Threads call the guard state's reporting and request functions at the same time, and the results
// are compared once the writers are joined. Each test starts with a reset because the state
// belongs to the whole process and would carry over. Of the skipped links the count keeps growing
// while the stored paths stop at 1000, so a whole snapshot has a list as long as the smaller of
// the two. The second test also moves the clock values by hand to find the edge of the deletion
// window.
TEST(GuardStateThreads, ReportsAndSnapshotsFromManyThreads)
{
    Guard_ResetForTests();
    std::atomic<bool> bStop{false};
    std::atomic<int> iBadSnapshots{0};
    std::thread reader([&] {
        while (!bStop) {
            GuardState st = Guard_Get();
            if (st.vecSkippedLinks.size() != std::min<size_t>(st.nSkippedLinks, 1000))
                ++iBadSnapshots;
        }
    });
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        vecThreads.emplace_back([t] {
            for (int i = 0; i < 1500; ++i) {
                // Every link is met by two threads.
                Guard_ReportSkippedLink(("/l" + std::to_string((i + t * 750) % 3000)).c_str());
                if (i % 100 == 0)
                    Guard_SetHeld(t % 2 ? kSideLocal : kSideRemote, i);
            }
        });
    }
    for (std::thread &th : vecThreads)
        th.join();
    // The reader is stopped only after the writers are joined, so its snapshots can overlap all of
    // their work.
    bStop = true;
    reader.join();
    GuardState st = Guard_Get();
    // Thread 3 starts at 2250 and wraps to 749, so the four ranges of 1500 cover 3000 links twice.
    EXPECT_EQ(3000u, st.nSkippedLinks);
    EXPECT_EQ(1000u, st.vecSkippedLinks.size());
    EXPECT_EQ(1000u, std::set<std::string>(st.vecSkippedLinks.begin(), st.vecSkippedLinks.end()).size());
    EXPECT_EQ(0, iBadSnapshots.load());
    EXPECT_TRUE(st.aHeld[kSideLocal].bHeld && st.aHeld[kSideRemote].bHeld);
    Guard_ResetSkippedLinks();
    EXPECT_EQ(0u, Guard_Get().nSkippedLinks);
}

TEST(GuardStateThreads, RequestsMergeByKindAndRecentDeletionsAgeOut)
{
    Guard_ResetForTests();
    std::thread a([] {
        GuardRequest req;
        req.eDeletions = kChoiceRestore;
        req.tDeletions = 100;
        Guard_PostRequest(req);
    });
    std::thread b([] {
        GuardRequest req;
        req.bAdoptRoot = true;
        req.tAdoptRoot = 200;
        Guard_PostRequest(req);
    });
    a.join();
    b.join();
    GuardRequest got = Guard_TakeRequest();
    EXPECT_EQ(kChoiceRestore, got.eDeletions);
    EXPECT_EQ(100, got.tDeletions);
    EXPECT_TRUE(got.bAdoptRoot);
    EXPECT_EQ(200, got.tAdoptRoot);
    // Taking a request also empties it, so a second take gives the defaults.
    got = Guard_TakeRequest();
    EXPECT_EQ(kChoiceNone, got.eDeletions);
    EXPECT_FALSE(got.bAdoptRoot);

    Guard_NoteDeletions(kSideLocal, 5, 1000);
    Guard_NoteDeletions(kSideLocal, 7, 2000);
    Guard_NoteDeletions(kSideRemote, 1, 2000);
    // The window includes its edge: at 2000 the note from 1000 still counts, 5 + 7 = 12, and at
    // 2001 only the 7 is left.
    EXPECT_EQ(12, Guard_RecentDeletions(kSideLocal, 2000, 1000));
    EXPECT_EQ(7, Guard_RecentDeletions(kSideLocal, 2001, 1000));
    EXPECT_EQ(1, Guard_RecentDeletions(kSideRemote, 2001, 1000));
    Guard_ForgetDeletions(kSideLocal);
    EXPECT_EQ(0, Guard_RecentDeletions(kSideLocal, 2001, 1000));
}

}  // namespace
