// The local indexer on a real temporary sync folder, a real SQLite file and real inotify:
// the full index against the folder's content (names and sizes at the edges of the rules),
// change batches that bring the table back to the folder after creating, modifying,
// renaming, moving in and deleting files and folders, a queue overflow and a failed batch
// that both end in a new full index, and the kernel's watch limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "filetable.h"
#include "guard_state.h"
#include "guard_state_int.h"
#include "local_indexer.h"
#include "local_indexer_int.h"
#include "local_tree.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "mem_entry.h"
#include "vapra_errors.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "wait_for.h"

using localtree::Exists;
using localtree::MakeDirs;
using localtree::TempDir;
using localtree::WriteFile;

namespace {

// Fixed waits (the 20 s retry pause) shortened for the whole program; read once per process.
const int g_iScale = setenv("VAPRA_TIME_SCALE", "0.01", 1);

std::atomic<int64_t> g_llNow{1700000000000LL};
int64_t TestClock() { return g_llNow.load(); }

using testwait::WaitFor;

// LocalFiles as "d /path" and "f /path size" lines.
std::set<std::string> TableRows()
{
    std::set<std::string> setOut;
    TableList *pList = nullptr;
    EXPECT_EQ(0, SendQuery(&pList, "SELECT PATH, SIZE, ISFOLDER FROM LocalFiles;"));
    for (TableList *p = pList; p; p = p->pNext) {
        std::string strPath = p->GetValue(0);
        if (strcmp(p->GetValue(2), "1") == 0)
            setOut.insert("d " + strPath);
        else
            setOut.insert("f " + strPath + " " + p->GetValue(1));
    }
    delete pList;
    return setOut;
}

std::set<std::string> FolderRows(const std::string &strRoot)
{
    std::set<std::string> setOut;
    localtree::Walk(strRoot, "/", setOut);
    return setOut;
}

class IndexerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, g_iScale);
        LocalFSM_SetClock(TestClock);
        strRoot = tmp / "root";
        ASSERT_TRUE(MakeDirs(strRoot));
        ASSERT_EQ(0, InitFilesTables((tmp / "test.db").c_str()));
        bLocalIndexed = false;
        g_bReSync = false;
        Guard_ResetForTests();
    }
    void TearDown() override
    {
        fsm.reset();
        g_StatusM.Remove(&iSID);
        DeinitFilesTables();
        LocalFSM_SetClock(nullptr);
    }
    std::string Abs(const std::string &strRel) { return strRoot + strRel; }
    void Start() { fsm.reset(new LocalFSM(strRoot.c_str())); }
    void Step() { LocalIndexerStep(fsm.get(), &iSID, &iLastResult); }

    bool IsQueued(const std::string &strRel)
    {
        Lock guard(&fsm->eventMutex);
        return fsm->mapEventByID.count(strRel) > 0;
    }
    // Waits until the reader has taken in everything notified so far, makes every pending
    // event due and runs one indexer turn (one batch).
    void ApplyChanges()
    {
        std::string strRel = "/zz_barrier" + std::to_string(++iBarrier);
        ASSERT_TRUE(WriteFile(Abs(strRel), ""));
        ASSERT_TRUE(WaitFor([&] { return IsQueued(strRel); }));
        unlink(Abs(strRel).c_str());
        ASSERT_TRUE(WaitFor([&] {
            Lock guard(&fsm->eventMutex);
            auto it = fsm->mapEventByID.find(strRel);
            return it != fsm->mapEventByID.end() && it->second->type == LocalEvent::Delete;
        }));
        g_llNow += 11000;
        g_bReSync = false;
        ASSERT_TRUE(fsm->HasEvent());
        Step();
        EXPECT_EQ(0, iLastResult);
        EXPECT_TRUE(fsm->IsEventReady());
        EXPECT_TRUE(g_bReSync);
        EXPECT_FALSE(fsm->HasEvent());
    }

    TempDir tmp{"vapra_lidx"};
    std::string strRoot;
    std::unique_ptr<LocalFSM> fsm;
    int iSID = -1;
    int iLastResult = 0;
    int iBarrier = 0;
};

TEST_F(IndexerTest, EmptyFolder)
{
    Start();
    testing::internal::CaptureStderr();
    Step();
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, iLastResult);
    EXPECT_TRUE(bLocalIndexed);
    EXPECT_TRUE(g_bReSync);
    EXPECT_TRUE(fsm->IsEventReady());
    EXPECT_TRUE(TableRows().empty());
    size_t iFirst = strLog.find("Mointer 0\n");
    EXPECT_NE(std::string::npos, iFirst) << strLog;
    EXPECT_EQ(std::string::npos, strLog.find("Mointer ", iFirst + 1)) << strLog;
}

TEST_F(IndexerTest, FullIndexFollowsTheRules)
{
    ASSERT_TRUE(MakeDirs(Abs("/docs/deep/er")));
    ASSERT_TRUE(WriteFile(Abs("/docs/a.txt"), "hello"));
    ASSERT_TRUE(WriteFile(Abs("/docs/deep/er/b it's \"q\" $x.txt"), "12345678"));
    ASSERT_TRUE(WriteFile(Abs("/THUMBS.DB"), "thumbs"));
    ASSERT_TRUE(MakeDirs(Abs("/Thumbs.db")));  // a folder of that name: left out by the listing
    ASSERT_TRUE(WriteFile(Abs("/Thumbs.db/inside"), "x"));
    ASSERT_TRUE(WriteFile(Abs("/time 10:30.txt"), "colon"));
    ASSERT_TRUE(MakeDirs(Abs("/dir:colon")));
    ASSERT_TRUE(WriteFile(Abs("/dir:colon/inside"), "x"));
    ASSERT_TRUE(MakeDirs(Abs("/empty")));
    // Links are neither recorded nor descended into; the root's marker is left out (only there).
    ASSERT_EQ(0, symlink("docs/a.txt", Abs("/link.txt").c_str()));
    ASSERT_EQ(0, symlink("docs", Abs("/dlink").c_str()));
    ASSERT_TRUE(WriteFile(Abs("/" VAPRA_ROOT_MARKER), "{}"));
    ASSERT_TRUE(WriteFile(Abs("/docs/" VAPRA_ROOT_MARKER), "mine"));
    ASSERT_EQ(0, mkfifo(Abs("/fifo").c_str(), 0644));
    // Sparse files of any size are recorded (the cloud takes them as large objects).
    for (auto &item : {std::make_pair("/big.bin", 10736369665LL), std::make_pair("/huge.bin", 1LL << 42)}) {
        int iFd = open(Abs(item.first).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(0, ftruncate(iFd, item.second));
        close(iFd);
    }
    struct timespec aTimes[2] = {{1600000000, 0}, {1600000123, 999000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Abs("/docs/a.txt").c_str(), aTimes, 0));

    Start();
    Step();
    ASSERT_EQ(0, iLastResult);
    EXPECT_TRUE(bLocalIndexed);
    EXPECT_EQ((std::set<std::string>{"d /docs", "d /docs/deep", "d /docs/deep/er", "d /empty", "f /docs/a.txt 5",
                                     "f /docs/deep/er/b it's \"q\" $x.txt 8", "f /big.bin 10736369665",
                                     "f /docs/" VAPRA_ROOT_MARKER " 4", "f /huge.bin 4398046511104"}),
              TableRows());

    TableList *pList = nullptr;
    ASSERT_EQ(0, SendQuery(&pList, "SELECT ID, NAME, PARENT, MTIME FROM LocalFiles WHERE PATH = '%q';",
                           "/docs/a.txt"));
    ASSERT_NE(nullptr, pList);
    EXPECT_STREQ("/docs/a.txt", pList->GetValue(0));
    EXPECT_STREQ("a.txt", pList->GetValue(1));
    EXPECT_STREQ("/docs", pList->GetValue(2));
    EXPECT_STREQ("1600000123", pList->GetValue(3));
    delete pList;
}

TEST_F(IndexerTest, ChangeBatchesKeepTheTableEqualToTheFolder)
{
    ASSERT_TRUE(MakeDirs(Abs("/a_b/sub")));
    ASSERT_TRUE(MakeDirs(Abs("/aXb/sub")));
    ASSERT_TRUE(MakeDirs(Abs("/A_B")));
    ASSERT_TRUE(MakeDirs(Abs("/a_bc")));
    for (const char *psz : {"/a_b/f", "/a_b/sub/g", "/aXb/f", "/aXb/sub/g", "/A_B/f", "/a_bc/f", "/keep.txt",
                            "/modify.txt", "/rename-me.txt", "/delete-me.txt"})
        ASSERT_TRUE(WriteFile(Abs(psz), psz));
    ASSERT_TRUE(MakeDirs(Abs("/old/inner")));
    ASSERT_TRUE(WriteFile(Abs("/old/inner/x"), "x"));
    Start();
    Step();
    ASSERT_EQ(0, iLastResult);
    ASSERT_EQ(FolderRows(strRoot), TableRows());

    // A filled folder moved in from outside, files created, modified, renamed and deleted.
    std::string strOutside = tmp / "outside";
    ASSERT_TRUE(MakeDirs(strOutside + "/filled/deeper"));
    ASSERT_TRUE(WriteFile(strOutside + "/filled/one", "1"));
    ASSERT_TRUE(WriteFile(strOutside + "/filled/deeper/two", "22"));
    ASSERT_EQ(0, rename((strOutside + "/filled").c_str(), Abs("/filled").c_str()));
    ASSERT_TRUE(WriteFile(Abs("/new.txt"), "brand new"));
    ASSERT_TRUE(WriteFile(Abs("/modify.txt"), "a longer content than before"));
    ASSERT_EQ(0, rename(Abs("/rename-me.txt").c_str(), Abs("/renamed.txt").c_str()));
    ASSERT_EQ(0, unlink(Abs("/delete-me.txt").c_str()));
    ASSERT_TRUE(MakeDirs(Abs("/made/here")));
    ASSERT_TRUE(WriteFile(Abs("/made/here/z"), "zzz"));
    ASSERT_EQ(0, rename(Abs("/old").c_str(), Abs("/new-name").c_str()));
    // Deleting /a_b takes nothing of /aXb, /A_B or /a_bc.
    localtree::RemoveTree(Abs("/a_b"));
    ApplyChanges();
    EXPECT_EQ(FolderRows(strRoot), TableRows());

    // Changes inside folders that arrived by the last batch are seen too.
    ASSERT_TRUE(WriteFile(Abs("/filled/deeper/three"), "333"));
    ASSERT_TRUE(WriteFile(Abs("/new-name/inner/y"), "yy"));
    ASSERT_TRUE(WriteFile(Abs("/made/here/z"), "longer z"));
    localtree::RemoveTree(Abs("/aXb/sub"));
    ApplyChanges();
    EXPECT_EQ(FolderRows(strRoot), TableRows());
    EXPECT_TRUE(bLocalIndexed);
}

TEST_F(IndexerTest, QueueOverflowEndsInAFullIndex)
{
    Start();
    Step();
    ASSERT_TRUE(fsm->IsEventReady());
    long lMaxQueued = 16384;
    if (FILE *pFile = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        EXPECT_EQ(1, fscanf(pFile, "%ld", &lMaxQueued));
        fclose(pFile);
    }
    if (lMaxQueued > 200000)
        GTEST_SKIP() << "inotify queue too long to overflow quickly: " << lMaxQueued;
    {
        // The reader cannot read while the queue's mutex is held: the kernel queue overflows.
        Lock guard(&fsm->eventMutex);
        for (long i = 0; i < lMaxQueued + 10; ++i) {
            int iFd = open(Abs("/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(iFd, 0);
            close(iFd);
        }
    }
    ASSERT_TRUE(WaitFor([&] { return !fsm->IsEventReady(); }, 60000));
    Step();
    EXPECT_EQ(0, iLastResult);
    EXPECT_TRUE(fsm->IsEventReady());
    EXPECT_EQ((size_t)lMaxQueued + 10, TableRows().size());
    EXPECT_EQ(FolderRows(strRoot), TableRows());
}

TEST_F(IndexerTest, FailedBatchEndsInAFullIndex)
{
    Start();
    Step();
    ASSERT_TRUE(fsm->IsEventReady());
    ASSERT_TRUE(WriteFile(Abs("/lost.txt"), "would be lost"));
    ASSERT_TRUE(WaitFor([&] { return IsQueued("/lost.txt"); }));
    g_llNow += 11000;
    // The table is gone: the batch cannot write and rolls back.
    DeleteTable("LocalFiles");
    Step();
    EXPECT_FALSE(fsm->IsEventReady());
    Step();
    EXPECT_EQ(0, iLastResult);
    EXPECT_EQ((std::set<std::string>{"f /lost.txt 13"}), TableRows());
}

// The watch limit lowered in a child's own user namespace: the full index fails naming the
// limit, leaves the table empty and is tried again.
TEST_F(IndexerTest, WatchLimitFailsTheFullIndex)
{
    for (const char *psz : {"/a/b", "/c/d", "/e"})
        ASSERT_TRUE(MakeDirs(Abs(psz)));
    std::string strLog = tmp / "child.log";
    DeinitFilesTables();
    int iCode = localtree::RunWithWatchLimit(3, strLog, [&] {
        if (InitFilesTables((tmp / "child.db").c_str()) != 0)
            return 12;
        int iResult = 0;
        LocalFSM child(strRoot.c_str());
        int iSIDChild = -1, iLast = 0;
        LocalIndexerStep(&child, &iSIDChild, &iLast);
        if (iLast != kErrNoSpace || child.IsEventReady() || bLocalIndexed)
            iResult = 13;
        TableList *pList = nullptr;
        SendQuery(&pList, "SELECT PATH FROM LocalFiles;");
        if (pList)
            iResult = 14;
        delete pList;
        LocalIndexerStep(&child, &iSIDChild, &iLast);  // tried again, same result
        if (iLast != kErrNoSpace)
            iResult = 15;
        g_StatusM.Remove(&iSIDChild);
        return iResult;
    });
    ASSERT_EQ(0, InitFilesTables((tmp / "test.db").c_str()));
    if (iCode == localtree::kNoOwnWatchLimit)
        GTEST_SKIP() << "no user namespace with its own watch limit here";
    EXPECT_EQ(0, iCode);
    std::string strText = localtree::ReadFile(strLog);
    EXPECT_NE(std::string::npos, strText.find("fs.inotify.max_user_watches")) << strText;
    EXPECT_NE(std::string::npos, strText.find("MointerLocalFiles Fail -28...")) << strText;
}

TEST(IndexRulesTest, IsLocalFileVaild)
{
    struct {
        const char *pszName;
        long long llSize;
        bool bFolder, bValid;
    } aCases[] = {
        {"a.txt", 1, false, true},
        {".", 4096, true, false},
        {"..", 4096, true, false},
        {"Thumbs.db", 1, false, false},
        {"THUMBS.DB", 1, false, false},
        {"thumbs.DB", 4096, true, true},
        {"a:b", 1, false, false},
        {"a:b", 4096, true, false},
        {"big", 10736369665LL, false, true},
        {"huge", 1LL << 42, false, true},
        {LOCAL_PUT_TEMP_PREFIX "123.4", 1, false, false},
    };
    for (auto &c : aCases) {
        MemEntry entry(std::string("/") + c.pszName, c.llSize, 0, c.bFolder);
        EXPECT_EQ(c.bValid, IsLocalFileVaild(&entry)) << c.pszName;
    }
    EXPECT_FALSE(IsLocalFileVaild(nullptr));
}

TEST(IndexRulesTest, GetPathFromDir)
{
    struct {
        const char *pszIn;
        int iLen;
        int iRet;
        const char *pszOut;
    } aCases[] = {
        {"/a/b/", 4096, 0, "/a/b"},       {"/", 4096, 0, "/"}, {"/a/b", 4096, 0, "/a/b"},
        {"/a/", 3, kErrInvalid, nullptr}, {"/a/", 4, 0, "/a"},
    };
    for (auto &c : aCases) {
        char szOut[4096] = "untouched";
        EXPECT_EQ(c.iRet, GetPathFromDir(szOut, c.pszIn, c.iLen)) << c.pszIn;
        if (c.pszOut) {
            EXPECT_STREQ(c.pszOut, szOut) << c.pszIn;
        }
    }
    char szOut[8];
    EXPECT_EQ(kErrInvalid, GetPathFromDir(nullptr, "/", 8));
    EXPECT_EQ(kErrInvalid, GetPathFromDir(szOut, nullptr, 8));
}

}  // namespace

namespace {

// A file replaced by a link is no longer an entry: its row goes, and the link is reported.
TEST_F(IndexerTest, AFileReplacedByALinkLeavesTheTable)
{
    ASSERT_TRUE(WriteFile(Abs("/a.txt"), "text"));
    ASSERT_TRUE(WriteFile(tmp / "outside.txt", "elsewhere"));
    Start();
    Step();
    ASSERT_EQ((std::set<std::string>{"f /a.txt 4"}), TableRows());
    ASSERT_EQ(0, unlink(Abs("/a.txt").c_str()));
    ASSERT_EQ(0, symlink((tmp / "outside.txt").c_str(), Abs("/a.txt").c_str()));
    ApplyChanges();
    EXPECT_TRUE(TableRows().empty());
    GuardState gs = Guard_Get();
    EXPECT_EQ(std::vector<std::string>{"/a.txt"}, gs.vecSkippedLinks);
}

// The root's own watch reports its deletion or move: indexing stops (sync is halted) and
// nothing at the root's path is indexed until the halt is lifted; then everything is indexed
// anew, whatever happened meanwhile.
TEST_F(IndexerTest, ALostRootHaltsIndexingUntilTheHaltIsLifted)
{
    struct {
        const char *pszHow;
        bool bDelete;
    } aCases[] = {{"moved away and back", false}, {"deleted and made anew", true}};
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszHow);
        Guard_ResetForTests();
        localtree::RemoveTree(strRoot);
        ASSERT_TRUE(MakeDirs(strRoot + "/keep"));
        ASSERT_TRUE(WriteFile(Abs("/keep/k.txt"), "k"));
        Start();
        Step();
        ASSERT_TRUE(bLocalIndexed);
        ASSERT_EQ((std::set<std::string>{"d /keep", "f /keep/k.txt 1"}), TableRows());

        std::string strAway = tmp / "away";
        if (c.bDelete)
            localtree::RemoveTree(strRoot);
        else
            ASSERT_EQ(0, rename(strRoot.c_str(), strAway.c_str()));
        ASSERT_TRUE(WaitFor([&] { return !fsm->IsEventReady(); }));
        Step();
        EXPECT_EQ(kHaltRootLost, Guard_Get().eHalt);
        EXPECT_FALSE(bLocalIndexed);

        if (c.bDelete)
            ASSERT_TRUE(MakeDirs(strRoot + "/new"));
        else
            ASSERT_EQ(0, rename(strAway.c_str(), strRoot.c_str()));
        ASSERT_TRUE(WriteFile(Abs("/added.txt"), "meanwhile"));
        Step();
        EXPECT_FALSE(bLocalIndexed);
        EXPECT_EQ((std::set<std::string>{"d /keep", "f /keep/k.txt 1"}), TableRows());

        Guard_ClearHalted();  // the main loop found the right folder there
        Step();
        EXPECT_TRUE(bLocalIndexed);
        EXPECT_TRUE(fsm->IsEventReady());
        EXPECT_EQ(FolderRows(strRoot), TableRows());
        EXPECT_EQ(1u, TableRows().count("f /added.txt 9"));
        fsm.reset();
    }
}

}  // namespace
