// The change watcher with real inotify on a real temporary folder and its real reader
// thread: how notifications coalesce into one event per path, what never reaches the
// queue, the quiet period (on a clock the test sets), watch bookkeeping, a queue overflow
// and the kernel's watch limit (lowered inside a user namespace of a child process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "local_tree.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "vapra_errors.h"
#include "vapra_util.h"
#include "wait_for.h"

using localtree::MakeDirs;
using localtree::TempDir;
using localtree::WriteFile;

namespace {

// Milliseconds that stand in for the time of day. Atomic because a test moves it while the
// watcher's reader thread stamps events with it through TestClock. The value carries over from one
// test to the next, so a test that counts on exact times sets it first.
std::atomic<int64_t> g_llNow{1700000000000LL};
int64_t TestClock() { return g_llNow.load(); }

const char *TypeName(LocalEvent::Type type)
{
    switch (type) {
    case LocalEvent::Create: return "Create";
    case LocalEvent::Modify: return "Modify";
    case LocalEvent::Delete: return "Delete";
    case LocalEvent::Overflow: return "Overflow";
    default: return "Unknow";
    }
}

using testwait::WaitFor;

class WatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock goes in before any watcher exists, so the first event is already stamped with
        // test time.
        LocalFSM_SetClock(TestClock);
        strRoot = tmp / "root";
        ASSERT_TRUE(MakeDirs(strRoot));
    }
    void TearDown() override
    {
        // The watcher goes first, then the clock, so nothing of this test is stamped with another
        // clock.
        fsm.reset();
        LocalFSM_SetClock(nullptr);
    }
    std::string Abs(const std::string &strRel) { return strRoot + strRel; }

    // Watches every folder of the tree and makes the watcher ready.
    void StartWatching()
    {
        // The order matters: ResetEvent first, then a watch for each folder, and SetEventReady
        // last. The overflow test leaves out that last step on purpose, to let notifications pile
        // up unread. ASSERT macros need a void function, so this returns no status.
        fsm.reset(new LocalFSM(strRoot.c_str()));
        ASSERT_EQ(0, fsm->ResetEvent());
        std::set<std::string> setTree;
        localtree::Walk(strRoot, "/", setTree);
        ASSERT_EQ(0, fsm->WatchFolder("/"));
        for (const std::string &str : setTree) {
            // An entry that starts with 'd' is a folder. Its path begins at the third character,
            // so the first two are cut off before the watch is set.
            if (str[0] == 'd') {
                ASSERT_EQ(0, fsm->WatchFolder(str.substr(2).c_str())) << str;
            }
        }
        fsm->SetEventReady();
    }

    // The queue as path -> type name, without the barrier files.
    std::map<std::string, std::string> Queued()
    {
        std::map<std::string, std::string> mapOut;
        // The reader thread changes both maps, so they are read only under eventMutex.
        Lock guard(&fsm->eventMutex);
        // The two maps index the same pending events, once by path and once by time. Different
        // sizes would mean that a replaced or removed event was left behind in one of them.
        EXPECT_EQ(fsm->mapEventByID.size(), fsm->mapEventByTime.size());
        for (auto &item : fsm->mapEventByID)
            if (item.first.find("zz_barrier") == std::string::npos)
                mapOut[item.first] = TypeName(item.second->type);
        return mapOut;
    }
    bool IsQueued(const std::string &strPath)
    {
        Lock guard(&fsm->eventMutex);
        return fsm->mapEventByID.count(strPath) > 0;
    }
    // Everything notified before this call has been read once the barrier file is queued.
    void Barrier()
    {
        // One inotify descriptor delivers in order, so once this file is queued, whatever happened
        // before it has been read too. Each call takes a new number: a path still queued from an
        // earlier barrier would satisfy the wait at once. Needs a watch on the root.
        std::string strRel = "/zz_barrier" + std::to_string(++iBarrier);
        ASSERT_TRUE(WriteFile(Abs(strRel), ""));
        ASSERT_TRUE(WaitFor([&] { return IsQueued(strRel); })) << "reader never queued " << strRel;
    }
    // The stamp of the pending event of a path, or -1.
    int64_t EventTimeOf(const std::string &strRel)
    {
        // -1 cannot be mistaken for a stamp, since the test clock holds only positive values.
        Lock guard(&fsm->eventMutex);
        auto it = fsm->mapEventByID.find(strRel);
        return it == fsm->mapEventByID.end() ? -1 : it->second->llTimeMs;
    }
    bool IsWatched(const std::string &strRel)
    {
        Lock guard(&fsm->eventMutex);
        // The map leads from watch descriptor to path, so a search by path has to go through the
        // entries.
        for (auto &item : fsm->mapPathByWD)
            if (item.second == strRel)
                return true;
        return false;
    }

    // Declared before the watcher and so destroyed after it: the folder outlives anything that
    // watches it.
    TempDir tmp{"vapra_watch"};
    std::string strRoot;
    std::unique_ptr<LocalFSM> fsm;
    int iBarrier = 0;
};

// Each case works in a folder of its own; all run against one watcher at once.
struct CoalesceCase {
    const char *pszName;
    std::function<void(const std::string &)> setup;   // before the watches exist
    std::function<void(const std::string &)> action;  // while watched
    std::map<std::string, std::string> expected;      // relative to the case folder
};

TEST_F(WatcherTest, NotificationsCoalesceIntoOneEventPerPath)
{
    auto Nothing = [](const std::string &) {};
    std::vector<CoalesceCase> vecCases = {
        {"create and write for a while",
         Nothing,
         [](const std::string &d) {
             // The pauses let the reader take the writes one by one. Without them the kernel could
             // merge identical unread notifications itself, and the watcher's own merging would
             // hardly be tried. The creation must survive the later writes and the close.
             int iFd = open((d + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
             for (int i = 0; i < 5; ++i) {
                 EXPECT_EQ(4, write(iFd, "data", 4));
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             close(iFd);
         },
         {{"/f", "Create"}}},
        {"create then delete",
         Nothing,
         [](const std::string &d) {
             // The two do not cancel out: the path stays queued with its last state, although the
             // file never existed before the watch.
             WriteFile(d + "/f", "x");
             unlink((d + "/f").c_str());
         },
         {{"/f", "Delete"}}},
        {"modify then delete",
         [](const std::string &d) { WriteFile(d + "/f", "old"); },
         [](const std::string &d) {
             WriteFile(d + "/f", "new");
             unlink((d + "/f").c_str());
         },
         {{"/f", "Delete"}}},
        {"delete then create again",
         [](const std::string &d) { WriteFile(d + "/f", "old"); },
         [](const std::string &d) {
             // The new file raises a creation followed by a write. The creation replaces the
             // pending deletion, and the write must not turn it into Modify.
             unlink((d + "/f").c_str());
             WriteFile(d + "/f", "new");
         },
         {{"/f", "Create"}}},
        {"modify, chmod",
         [](const std::string &d) { WriteFile(d + "/f", "old"); },
         [](const std::string &d) {
             // Content change and attribute change on a file both count as Modify, so the two end
             // as one event.
             WriteFile(d + "/f", "new");
             chmod((d + "/f").c_str(), 0600);
         },
         {{"/f", "Modify"}}},
        {"rename",
         [](const std::string &d) { WriteFile(d + "/a", "x"); },
         [](const std::string &d) { rename((d + "/a").c_str(), (d + "/b").c_str()); },
         {{"/a", "Delete"}, {"/b", "Create"}}},
        {"permissions of folders",
         [](const std::string &d) { mkdir((d + "/sub").c_str(), 0755); },
         [](const std::string &d) {
             // LocalEvent classes an attribute change of a folder as Modify (see the IN_ATTRIB |
             // IN_ISDIR row in the last test), so for /sub the watcher itself has to keep it out
             // of the queue.
             chmod((d + "/sub").c_str(), 0700);
             chmod(d.c_str(), 0700);
             chmod((d + "/sub").c_str(), 0755);
         },
         {}},
        {"excluded names",
         Nothing,
         [](const std::string &d) {
             // Four files and two folders, so the name filter is tried on both kinds of creation.
             WriteFile(d + "/Thumbs.db", "x");
             WriteFile(d + "/a:b", "x");
             WriteFile(d + "/what?", "x");
             WriteFile(d + "/.DESKTOP.ini", "x");
             mkdir((d + "/#Recycle").c_str(), 0755);
             mkdir((d + "/.cache").c_str(), 0755);
         },
         {}},
        {"new folder",
         Nothing,
         [](const std::string &d) { mkdir((d + "/nf").c_str(), 0755); },
         {{"/nf", "Create"}}},
    };

    // StartWatching takes the tree as it finds it, so the case folders and their starting files
    // must exist by then. What setup does also leaves no notification.
    for (size_t i = 0; i < vecCases.size(); ++i) {
        std::string strDir = Abs("/case" + std::to_string(i));
        ASSERT_TRUE(MakeDirs(strDir));
        vecCases[i].setup(strDir);
    }
    StartWatching();
    for (size_t i = 0; i < vecCases.size(); ++i)
        vecCases[i].action(Abs("/case" + std::to_string(i)));
    // One barrier after the last action is enough for all the cases, as they share one queue.
    Barrier();

    std::map<std::string, std::string> mapQueued = Queued();
    for (size_t i = 0; i < vecCases.size(); ++i) {
        // Example: for "/case5" the queued path "/case5/a" matches on its first seven characters,
        // "/case5/", and is kept as "/a". The slash in the comparison keeps "/case1" from also
        // taking the paths of a "/case10".
        std::string strPrefix = "/case" + std::to_string(i);
        std::map<std::string, std::string> mapGot;
        for (auto &item : mapQueued)
            if (item.first.compare(0, strPrefix.size() + 1, strPrefix + "/") == 0)
                mapGot[item.first.substr(strPrefix.size())] = item.second;
        EXPECT_EQ(vecCases[i].expected, mapGot) << vecCases[i].pszName;
    }
}

TEST_F(WatcherTest, DeletingAWatchedFolderDropsItsWatch)
{
    ASSERT_TRUE(MakeDirs(Abs("/d/inner")));
    ASSERT_TRUE(WriteFile(Abs("/d/x"), "x"));
    ASSERT_TRUE(WriteFile(Abs("/d/inner/y"), "y"));
    StartWatching();
    ASSERT_TRUE(IsWatched("/d"));
    ASSERT_TRUE(IsWatched("/d/inner"));

    // A watched folder that disappears is reported by its parent's watch and by its own. Both must
    // end in the one Delete per path expected below.
    localtree::RemoveTree(Abs("/d"));
    Barrier();
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"/d", "Delete"}, {"/d/inner", "Delete"}, {"/d/inner/y", "Delete"}, {"/d/x", "Delete"}}),
              Queued());
    EXPECT_FALSE(IsWatched("/d"));
    EXPECT_FALSE(IsWatched("/d/inner"));
    // Only the watches of the deleted folders go; the one on the root has to stay or later changes
    // would be missed.
    EXPECT_TRUE(IsWatched("/"));
}

TEST_F(WatcherTest, AFolderMovedAwayNoLongerReportsUnderItsOldPath)
{
    ASSERT_TRUE(MakeDirs(Abs("/m/sub")));
    // Outside the watched root but in the same temporary folder, so the move is a plain rename on
    // one file system.
    std::string strAway = tmp / "away";
    StartWatching();
    // A kernel watch follows the folder itself, not its path, so it stays alive after the move.
    // Only /m is notified, nothing for /m/sub, so the watcher has to find and drop the watches
    // below it by path.
    ASSERT_EQ(0, rename(Abs("/m").c_str(), strAway.c_str()));
    Barrier();
    EXPECT_FALSE(IsWatched("/m"));
    EXPECT_FALSE(IsWatched("/m/sub"));

    // A new folder of the same name; the old one, now outside, changes.
    ASSERT_TRUE(MakeDirs(Abs("/m")));
    // With a watch left over, these writes would be queued under the old paths, such as
    // /m/sub/outside.txt.
    ASSERT_TRUE(WriteFile(strAway + "/sub/outside.txt", "x"));
    ASSERT_TRUE(WriteFile(strAway + "/outside2.txt", "x"));
    Barrier();
    // The Delete from the move has been replaced by the Create of the new folder, and nothing else
    // is pending.
    EXPECT_EQ((std::map<std::string, std::string>{{"/m", "Create"}}), Queued());
}

TEST_F(WatcherTest, QuietPeriodHoldsEventsBack)
{
    const int64_t llT0 = 1800000000000LL;
    g_llNow = llT0;
    StartWatching();
    EXPECT_EQ(0, fsm->WaitEvent(1));  // nothing queued: waits out the second
    ASSERT_TRUE(WriteFile(Abs("/f"), "first"));
    // Waits for the stamp before the clock moves on. Otherwise the reader could see the first
    // write only at the later time, and the restart of the quiet period would go untested.
    ASSERT_TRUE(WaitFor([&] { return EventTimeOf("/f") == llT0; }));
    g_llNow = llT0 + 5000;  // written again 5 s later: the quiet period starts over
    ASSERT_TRUE(WriteFile(Abs("/f"), "second"));
    ASSERT_TRUE(WaitFor([&] { return EventTimeOf("/f") == llT0 + 5000; }));

    // The stamp is 5 s after the start, so the event is 6, 9, 10 and 11 s old at these steps. Ten
    // seconds exactly is still too young; eleven is due. At the first step the first write alone
    // would already be 11 s old, so only the renewed stamp holds it back.
    struct {
        int64_t llAt;
        bool bDue;
    } aSteps[] = {{llT0 + 11000, false},
                  {llT0 + 5000 + 9000, false},
                  {llT0 + 5000 + 10000, false},
                  {llT0 + 5000 + 11000, true}};
    for (auto &step : aSteps) {
        g_llNow = step.llAt;
        SCOPED_TRACE(step.llAt - llT0);
        EXPECT_EQ(step.bDue, fsm->HasEvent());
        // A due event leaves the queue and belongs to the caller, hence the unique_ptr. A null
        // result leaves the event pending for the next step.
        std::unique_ptr<LocalEvent> event(fsm->GetEvent());
        ASSERT_EQ(step.bDue, event != nullptr);
        if (event) {
            EXPECT_STREQ("/f", event->GetPath());
            EXPECT_EQ(LocalEvent::Create, event->type);  // created, then written: still a creation
            // tTime holds the stamp in whole seconds, taken from the last write and not from the
            // first.
            EXPECT_EQ((llT0 + 5000) / 1000, event->tTime);
        }
    }
    EXPECT_EQ(nullptr, fsm->GetEvent());

    // Due events leave in time order, later ones held back by an earlier one not yet due.
    ASSERT_TRUE(WriteFile(Abs("/g"), "g"));
    // The clock still stands at the last step of the table, 16 s after the start, so that is the
    // stamp of /g.
    ASSERT_TRUE(WaitFor([&] { return EventTimeOf("/g") == llT0 + 16000; }));
    g_llNow = llT0 + 20000;
    ASSERT_TRUE(WriteFile(Abs("/h"), "h"));
    ASSERT_TRUE(WaitFor([&] { return EventTimeOf("/h") == llT0 + 20000; }));
    // /g is now 11.1 s old and due, /h only 7.1 s, so exactly one event may come out.
    g_llNow = llT0 + 27100;
    EXPECT_EQ(1, fsm->WaitEvent(1));
    std::unique_ptr<LocalEvent> event(fsm->GetEvent());
    ASSERT_TRUE(event);
    EXPECT_STREQ("/g", event->GetPath());
    EXPECT_EQ(nullptr, fsm->GetEvent());
    // /h reaches 11.1 s.
    g_llNow = llT0 + 31100;
    event.reset(fsm->GetEvent());
    ASSERT_TRUE(event);
    EXPECT_STREQ("/h", event->GetPath());

    fsm->ResetEvent();
    // After ResetEvent the watcher is not ready, which WaitEvent reports as -1, unlike the 0 for a
    // second in which nothing became due.
    EXPECT_EQ(-1, fsm->WaitEvent(1));
    EXPECT_FALSE(fsm->HasEvent());
}

TEST_F(WatcherTest, QueueOverflowMakesTheWatcherStartOver)
{
    // Used when the limit cannot be read from /proc.
    long lMaxQueued = 16384;
    if (FILE *pFile = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        EXPECT_EQ(1, fscanf(pFile, "%ld", &lMaxQueued));
        fclose(pFile);
    }
    if (lMaxQueued > 200000)
        GTEST_SKIP() << "inotify queue too long to overflow quickly: " << lMaxQueued;
    fsm.reset(new LocalFSM(strRoot.c_str()));
    ASSERT_EQ(0, fsm->ResetEvent());
    ASSERT_EQ(0, fsm->WatchFolder("/"));
    // Not ready yet: notifications pile up in the kernel until its queue overflows.
    for (long i = 0; i < lMaxQueued + 10; ++i) {
        // A new name each time, since the kernel merges only identical notifications. Every file
        // gives at least one, so ten more than the limit must overflow the queue.
        int iFd = open(Abs("/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(iFd, 0);
        close(iFd);
    }
    fsm->SetEventReady();
    // The kernel puts the overflow notification behind those already queued, so the reader has to
    // work through the full queue first. That is why this wait has a larger limit than the others.
    EXPECT_TRUE(WaitFor([&] { return !fsm->IsEventReady(); }, 60000))
        << "an overflow must make the indexer index everything again";
    Lock guard(&fsm->eventMutex);
    // Starting over drops the watches as well as the events, so the folders have to be watched
    // again.
    EXPECT_TRUE(fsm->mapEventByID.empty());
    EXPECT_TRUE(fsm->mapPathByWD.empty());
}

// In a child process with its own user namespace the watch limit can be lowered without
// touching the rest of the machine.
TEST_F(WatcherTest, WatchLimitIsReportedByName)
{
    for (const char *psz : {"/a", "/b", "/c"})
        ASSERT_TRUE(MakeDirs(Abs(psz)));
    std::string strLog = tmp / "child.log";
    // With a limit of two, /a and /b use it up and /c is the one refused. The lambda runs in the
    // child, where a failed gtest check would not reach this process, so each step has its own
    // exit code: 12 for the reset, 13 for the first two watches, 14 for the third.
    int iCode = localtree::RunWithWatchLimit(2, strLog, [&] {
        LocalFSM child(strRoot.c_str());
        if (child.ResetEvent() != 0)
            return 12;
        if (child.WatchFolder("/a") != 0 || child.WatchFolder("/b") != 0)
            return 13;
        return child.WatchFolder("/c") == kErrNoSpace ? 0 : 14;
    });
    if (iCode == localtree::kNoOwnWatchLimit)
        GTEST_SKIP() << "no user namespace with its own watch limit here";
    EXPECT_EQ(0, iCode);
    std::string strText = localtree::ReadFile(strLog);
    // The log must name both the limit reached and the kernel setting behind it, so that a user
    // can tell what to raise.
    EXPECT_NE(std::string::npos, strText.find("limit of inotify watches is reached")) << strText;
    EXPECT_NE(std::string::npos, strText.find("fs.inotify.max_user_watches")) << strText;
}

TEST(LocalEventTest, ClassifiesAndNamesNotifications)
{
    // The name lies directly behind the struct, so the buffer has 16 bytes more than the struct,
    // and it needs the struct's alignment for the cast below.
    alignas(struct inotify_event) char szBuf[sizeof(struct inotify_event) + 16] = {0};
    auto *pEv = reinterpret_cast<struct inotify_event *>(szBuf);
    // Besides the masks, the rows cover how a path is put together: "/" and "n" give "/n", "/a"
    // and "/a/" both give "/a/n", and without a name the path is the watched folder itself.
    struct {
        uint32_t uMask;
        const char *pszName;
        const char *pszFolder;
        LocalEvent::Type type;
        const char *pszPath;
    } aCases[] = {
        {IN_CREATE, "n", "/", LocalEvent::Create, "/n"},
        {IN_MOVED_TO, "n", "/a", LocalEvent::Create, "/a/n"},
        {IN_MODIFY, "n", "/a/", LocalEvent::Modify, "/a/n"},
        {IN_ATTRIB | IN_ISDIR, "n", "/a", LocalEvent::Modify, "/a/n"},
        {IN_DELETE_SELF, "", "/a", LocalEvent::Delete, "/a"},
        {IN_MOVED_FROM, "n", "/a", LocalEvent::Delete, "/a/n"},
        {IN_DELETE, "n", "/a", LocalEvent::Delete, "/a/n"},
        {IN_Q_OVERFLOW, "", "", LocalEvent::Overflow, ""},
        {IN_UNMOUNT, "", "/a", LocalEvent::Unknow, "/a"},
    };
    for (auto &c : aCases) {
        memset(szBuf, 0, sizeof(szBuf));
        pEv->mask = c.uMask;
        // The kernel pads names, so len is the padded size and not the length of the text. It is 0
        // when the notification concerns the watched folder itself.
        pEv->len = c.pszName[0] ? 16 : 0;
        snprintf(pEv->name, 16, "%s", c.pszName);
        LocalEvent event(pEv, c.pszFolder);
        EXPECT_EQ(c.type, event.type) << c.uMask;
        EXPECT_STREQ(c.pszPath, event.GetPath()) << c.uMask;
    }
}

}  // namespace
