// The change planner's statements on a hand-filled sync database: batch limit and re-index
// flag, the size limit at its edge, the name and path filters, a path that is a file on one
// side and a folder on the other, and folder creation. Upload tasks are queued for real; the
// sync folder is empty, so each one ends at once with "Get filepath error." and counting those
// lines counts the tasks that were queued.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "backoff.h"
#include "filetable.h"
#include "filetable_int.h"
#include "local_tree.h"
#include "localfsm.h"
#include "planner.h"
#include "vapra_fsm.h"
#include "vaprad.h"

namespace
{

// The first value of the first row a statement gives, or "".
std::string TableValue(const char *pszSql, const char *pszArg)
{
    TableList *pList = nullptr;
    SendQuery(&pList, pszSql, pszArg);
    std::string str = pList && pList->iCol > 0 && pList->ppszColValue[0] ? pList->ppszColValue[0] : "";
    delete pList;
    return str;
}

int CountOf(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t i = strText.find(strNeedle); i != std::string::npos; i = strText.find(strNeedle, i + 1))
        ++n;
    return n;
}

class PlannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        ASSERT_TRUE(localtree::MakeDirs(dir / "sync"));
        ASSERT_EQ(0, InitFilesTables((dir / "test.db").c_str()));
        g_pLocalFSM = new LocalFSM((dir / "sync").c_str());
        g_bReIndex = false;
        g_bReSync = false;
        g_iFileSizeLimit = 0;
    }
    void TearDown() override
    {
        TransferExecuter.JoinAll();
        g_Executer.JoinAll();
        delete g_pLocalFSM;
        g_pLocalFSM = nullptr;
        DeinitFilesTables();
    }

    static void Add(const char *pszTable, const std::string &strPath, long long llSize, long long llTime,
                    bool bFolder = false)
    {
        size_t i = strPath.rfind('/');
        std::string strParent = i == 0 ? "/" : strPath.substr(0, i);
        ASSERT_EQ(0, SendQuery(nullptr,
                               "INSERT INTO %s (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
                               "VALUES ('%q','%q','%q','%q',%lld,%lld,%d);",
                               pszTable, strPath.c_str(), strPath.substr(i + 1).c_str(), strPath.c_str(),
                               strParent.c_str(), llSize, llTime, bFolder ? 1 : 0));
    }

    // Runs the upload direction of the new-file pass and waits for its tasks: the log. The
    // uploads fail here (no such files); their pauses are dropped, so each run sees every path.
    static std::string NewLocalFiles()
    {
        SendQuery(nullptr, "DELETE FROM WaitingPaths;");
        testing::internal::CaptureStderr();
        FindNewFiles("LocalFiles", "RemoteFiles");
        TransferExecuter.JoinAll();
        return testing::internal::GetCapturedStderr();
    }

    localtree::TempDir dir{"vapra_planner"};
};

TEST_F(PlannerTest, MoreThan512NewFilesQueue512AndAskForANewCycle)
{
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    for (int i = 0; i < 600; ++i)
        Add("LocalFiles", "/f" + std::to_string(i), 10, 1000);
    ASSERT_EQ(0, SendQuery(nullptr, "COMMIT;"));
    std::string strLog = NewLocalFiles();
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 600"));
    EXPECT_TRUE(g_bReIndex);
    EXPECT_TRUE(g_bReSync);
    EXPECT_EQ(512, CountOf(strLog, "Get filepath error."));
}

// Paths that keep failing wait with growing pauses, and a pass leaves them out of its count
// and its 512: the other paths are taken in the same cycle.
TEST_F(PlannerTest, PathsThatKeepFailingWaitWithoutHoldingUpTheOthers)
{
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    for (int i = 0; i < 600; ++i)
        Add("LocalFiles", "/f" + std::to_string(i), 10, 1000);
    ASSERT_EQ(0, SendQuery(nullptr, "COMMIT;"));
    for (int i = 0; i < 550; ++i)
        Backoff_Failed(("/f" + std::to_string(i)).c_str(), "refused");
    EXPECT_TRUE(Backoff_IsWaiting("/f0"));
    EXPECT_FALSE(Backoff_IsWaiting("/f599"));

    testing::internal::CaptureStderr();
    FindNewFiles("LocalFiles", "RemoteFiles");
    TransferExecuter.JoinAll();
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 50")) << strLog.substr(0, 2000);
    EXPECT_EQ(50, CountOf(strLog, "Get filepath error."));
    EXPECT_FALSE(g_bReIndex);

    // The pause doubles with each further failure, up to its longest; success forgets it.
    auto Until = [](const char *pszPath) {
        std::string str = TableValue("SELECT UNTIL FROM WaitingPaths WHERE PATH = '%q';", pszPath);
        return str.empty() ? -1LL : atoll(str.c_str());
    };
    long long llFirst = Vapra_ScaledMs(kBackoffFirstMs), llMax = Vapra_ScaledMs(kBackoffMaxMs);
    long long llOnce = Until("/f1");
    Backoff_Failed("/f1", "refused");
    EXPECT_NEAR(llFirst, Until("/f1") - llOnce, 5000);  // 2 x first from a moment later
    for (int i = 0; i < 20; ++i)
        Backoff_Failed("/f2", "refused");
    Backoff_Failed("/new", "refused");
    EXPECT_NEAR(llMax - llFirst, Until("/f2") - Until("/new"), 5000);
    Backoff_Succeeded("/f1");
    EXPECT_FALSE(Backoff_IsWaiting("/f1"));
    EXPECT_EQ(-1, Until("/f1"));
}

TEST_F(PlannerTest, SizeLimitFiltersAndKindDecideWhatIsNew)
{
    g_iFileSizeLimit = 1000;
    // The limit itself is too large; one byte less passes.
    Add("LocalFiles", "/below.bin", 999, 1);
    Add("LocalFiles", "/exact.bin", 1000, 1);
    Add("LocalFiles", "/above.bin", 1001, 1);
    // Every filter form, each beside a name it must not catch.
    for (const char *psz : {"*.tmp", "~$*", "*backup*", "Thumbs.db"})
        ASSERT_EQ(0, InsertFilterEntry(psz));
    ASSERT_EQ(0, InsertPathFilter("/private", "ExtPathFilter"));
    for (const char *psz : {"/a.tmp", "/~$doc", "/my backup.txt", "/Thumbs.db", "/sub/Thumbs.db",
                            "/private/s.txt", "/private/deep/t.txt"})
        Add("LocalFiles", psz, 5, 1);
    for (const char *psz : {"/a.tmp.txt", "/x~$doc", "/back up.txt", "/Thumbs.db.txt", "/private_not/u.txt"})
        Add("LocalFiles", psz, 5, 1);
    // A file here that is a folder there: new on both sides.
    Add("LocalFiles", "/kind", 5, 1);
    Add("RemoteFiles", "/kind", 0, 0, true);
    // Already there with the same kind: not new.
    Add("LocalFiles", "/both.txt", 5, 1);
    Add("RemoteFiles", "/both.txt", 5, 1);

    std::string strLog = NewLocalFiles();
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 7")) << strLog;
    EXPECT_EQ(7, CountOf(strLog, "Get filepath error."));
    EXPECT_FALSE(g_bReIndex);

    // With no limit every size passes.
    g_iFileSizeLimit = 0;
    strLog = NewLocalFiles();
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 9")) << strLog;

    // The folder side of /kind, created on the NAS; the path filter keeps folders out too.
    Add("RemoteFiles", "/private/inner", 0, 0, true);
    testing::internal::CaptureStderr();
    FindNewFolders("RemoteFiles", "LocalFiles", "SyncFiles", g_pLocalFSM);
    strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("New Folders 1")) << strLog;
}

TEST_F(PlannerTest, NewFolderTreeIsCreatedAndRecordedWithTimeZero)
{
    for (const char *psz : {"/a", "/a/b", "/a/b/c", "/a_x"})
        Add("RemoteFiles", psz, 0, 500, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, FindNewFolders("RemoteFiles", "LocalFiles", "SyncFiles", g_pLocalFSM));
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("New Folders 4"));
    std::map<std::string, long long> mapLocal;
    TableList *pRows = nullptr;
    ASSERT_EQ(0, SendQuery(&pRows, "SELECT PATH, MTIME FROM LocalFiles WHERE ISFOLDER = 1;"));
    for (TableList *p = pRows; p; p = p->pNext)
        mapLocal[p->GetValue(0)] = atoll(p->GetValue(1));
    delete pRows;
    EXPECT_EQ((std::map<std::string, long long>{{"/a", 0}, {"/a/b", 0}, {"/a/b/c", 0}, {"/a_x", 0}}), mapLocal);
    EXPECT_TRUE(localtree::Exists(dir / "sync/a/b/c"));
}

// A path whose verification (or transfer) still runs from an earlier cycle is not queued
// for verification again; once it has ended, the path is verified anew.
TEST_F(PlannerTest, AVerificationIsNeverQueuedTwiceForOnePath)
{
    Add("LocalFiles", "/v.txt", 5, 100);
    Add("RemoteFiles", "/v.txt", 5, 200);
    std::atomic<bool> bOpen(false);
    auto pfnHeld = [](void *pv) -> void * {
        while (!static_cast<std::atomic<bool> *>(pv)->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return nullptr;
    };
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, TransferExecuter.AddTask("/v.txt", pfnHeld, &bOpen, nullptr));
    EXPECT_EQ(0, VerifyFiles());
    EXPECT_EQ(1, TransferExecuter.RunningTasks());
    bOpen = true;
    TransferExecuter.JoinAll();

    // A manager without a session: the verification's lookup fails and the task ends.
    LiveAPI api;
    VapraApiFSM fsm(&api, "");
    g_pVapraFSM = &fsm;
    EXPECT_EQ(1, VerifyFiles());
    TransferExecuter.JoinAll();
    g_pVapraFSM = nullptr;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("GetFileInfo error"));
}

TEST_F(PlannerTest, ModifiedFilesPassRefusesOtherTables)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, FindModifiedFiles("SyncFiles"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Table name error."));
}

}  // namespace
