// The change planner in a context of its own: in-memory managers stand for the two sides and a
// task starter records what each pass decided, so one table of (local, remote, sync record)
// states, with filters and switches, names the pass and the task every path is handed to.
// Beside it: the batch limit and re-index flag, paths that wait after failures, folder
// creation deepest first, the duplicate test of verifications, and the delete tasks' re-check
// on the side they are given.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "filetable.h"
#include "filetable_int.h"
#include "local_tree.h"
#include "mem_manager.h"
#include "planner.h"
#include "sync_context.h"
#include "vapra_fsm.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

namespace {

// The first value of the first row a statement gives, or "".
std::string TableValue(const char *pszSql, const char *pszArg)
{
    // The list stays null when the statement gives no row. No row and a NULL value both end as "",
    // so a caller cannot tell them apart. The text is copied into the string before the list that
    // holds it is deleted.
    TableList *pList = nullptr;
    SendQuery(&pList, pszSql, pszArg);
    std::string str = pList && pList->iCol > 0 && pList->ppszColValue[0] ? pList->ppszColValue[0] : "";
    delete pList;
    return str;
}

// One side's row of a path, or none.
struct Row {
    // While this is false Add inserts nothing, which is how a table case says that a side has no
    // row for the path.
    bool bPresent = false;
    bool bFolder = false;
    long long llSize = 0, llTime = 0;
    // Null is stored as SQL NULL. The digest comparisons in the new-file and delete-file
    // statements count a difference only when both digests are there, so a row without one is
    // judged by time and size alone.
    const char *pszDigest = nullptr;
    long long llInode = 0;  // 0: no identity columns
};
Row None() { return Row(); }
Row F(long long llSize, long long llTime, const char *pszDigest = nullptr, long long llInode = 0)
{
    Row r;
    r.bPresent = true;
    r.llSize = llSize;
    r.llTime = llTime;
    r.pszDigest = pszDigest;
    r.llInode = llInode;
    return r;
}
// Size and time stay 0 on whichever side the row is put. The folder statements match by path and
// folder flag, so no case needs other values here.
Row D()
{
    Row r;
    r.bPresent = true;
    r.bFolder = true;
    return r;
}

// The settings that steer a cycle.
struct Switches {
    // The defaults describe a full two-way sync. A limit of 0 means no limit, because the
    // statements test "SIZE < limit OR limit = 0".
    bool bUp = true, bDown = true, bDelLocal = true, bDelRemote = true;
    long long llLimit = 0;
};
// clang-format off
Switches Sw() { return Switches(); }
// This helper and the four after it each change one field of the defaults, so a case in the table
// differs from a full sync in just the setting it names.
Switches NoUp() { Switches s; s.bUp = false; return s; }
Switches NoDown() { Switches s; s.bDown = false; return s; }
Switches NoDelLocal() { Switches s; s.bDelLocal = false; return s; }
Switches NoDelRemote() { Switches s; s.bDelRemote = false; return s; }
Switches Limit(long long ll) { Switches s; s.llLimit = ll; return s; }
// clang-format on

class PlannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        // The database is a new file in the test's own temporary folder, so rows, filters and
        // waiting paths from an earlier test cannot reach this one.
        ASSERT_EQ(0, InitFilesTables((dir / "test.db").c_str()));
        ASSERT_EQ(0, InsertFilterEntry("*.tmp"));
        // The path filter is matched as PATH LIKE '/private/%'. That covers /private/x and
        // /private/d but not /private_not/x, where an underscore stands in place of the slash.
        ASSERT_EQ(0, InsertPathFilter("/private", "ExtPathFilter"));
        // These are globals of the process and outlive a test: the 512-file test, for one, ends
        // with g_bReIndex still true.
        g_bReIndex = false;
        g_bReSync = false;
        g_iFileSizeLimit = 0;
        // Must be set before a pass runs, since Record is static and reaches the test's members
        // through this pointer alone.
        s_pTest = this;
        ctx.pLocal = &local;
        ctx.pRemote = &remote;
        ctx.pTasks = &tasks;
        ctx.pTransfers = &transfers;
        // The hook receives a finished statement. It goes in as an argument to "%s" because its
        // LIKE patterns contain percent signs, which would be read as conversions if the text
        // itself were the format.
        ctx.pfnQuery = [](TableList **ppRows, const char *pszSql) { return SendQuery(ppRows, "%s", pszSql); };
        ctx.pfnStart = Record;
        ctx.pStatus = &board;
        ctx.pReSync = &bTaskReSync;  // the transfers handed out and the deletions carried out set it
    }
    void TearDown() override
    {
        // Both executers are drained first, so that no task of theirs is still running when the
        // test pointer is cleared and the tables are closed.
        transfers.JoinAll();
        tasks.JoinAll();
        s_pTest = nullptr;
        g_iFileSizeLimit = 0;
        DeinitFilesTables();
    }

    // Puts one side's row of a path into the table named. The assertions sit in a void function,
    // so a failed insert marks the test as failed and ends Add, while the calling test goes on to
    // its next line.
    static void Add(const char *pszTable, const std::string &strPath, const Row &r)
    {
        if (!r.bPresent)
            return;
        // Splits at the last slash. For "/f" it is at 0, giving parent "/" and name "f"; for
        // "/private/x" it is at 8, giving "/private" and "x". The paths passed in must start with
        // a slash.
        size_t i = strPath.rfind('/');
        std::string strParent = i == 0 ? "/" : strPath.substr(0, i);
        std::string strName = strPath.substr(i + 1);
        // Builds the text of three SQL values for MTIMENS, CTIMENS and INODE, put in unquoted
        // through %s. F(5, 100, nullptr, 7) gives 100000000000,100000000000,7, which is the time
        // in nanoseconds twice and then the inode. Without an inode all three are NULL.
        std::string strIdentity = r.llInode ? std::to_string(r.llTime * 1000000000LL) + "," +
                                                  std::to_string(r.llTime * 1000000000LL) + "," +
                                                  std::to_string(r.llInode)
                                            : "NULL,NULL,NULL";
        // SyncFiles has an ID column for each side where the other tables have one, so it needs a
        // statement of its own. Every ID is set to the path itself, and Record relies on that when
        // it reads an update's row.
        if (strcmp(pszTable, "SyncFiles") == 0)
            ASSERT_EQ(
                0,
                SendQuery(
                    nullptr,
                    "INSERT INTO SyncFiles (lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) "
                    "VALUES ('%q','%q','%q','%q','%q',%lld,%lld,%d,%s,%Q);",
                    strPath.c_str(), strPath.c_str(), strName.c_str(), strPath.c_str(), strParent.c_str(),
                    r.llSize, r.llTime, r.bFolder ? 1 : 0, strIdentity.c_str(), r.pszDigest));
        else
            ASSERT_EQ(
                0,
                SendQuery(nullptr,
                          "INSERT INTO %s (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) "
                          "VALUES ('%q','%q','%q','%q',%lld,%lld,%d,%s,%Q);",
                          pszTable, strPath.c_str(), strName.c_str(), strPath.c_str(), strParent.c_str(), r.llSize,
                          r.llTime, r.bFolder ? 1 : 0, strIdentity.c_str(), r.pszDigest));
    }

    // The routine the daemon would queue for a decision.
    static std::string TaskName(const SyncContext &c, SyncTaskKind eKind, FileSystemManager *pSide)
    {
        // The side is told by comparing pointers with the context's managers. A pass that handed
        // the wrong manager to a deletion would thus show as LocalDeleteTask in place of
        // RemoteDeleteTask and fail its case. Transfers and checks pass no side, and their names
        // do not use this text.
        const char *pszSide = pSide == c.pLocal ? "Local" : pSide == c.pRemote ? "Remote" : "?";
        switch (eKind) {
        case SyncTaskKind::Upload: return "UploadTask";
        case SyncTaskKind::Download: return "DownloadTask";
        case SyncTaskKind::Update: return "UpdateTask";
        case SyncTaskKind::Verify: return "VerifyTask";
        case SyncTaskKind::Digest: return "DigestTask";
        case SyncTaskKind::CreateFolder: return std::string(pszSide) + "CreateFolerTask";
        case SyncTaskKind::DeleteFolder: return std::string(pszSide) + "DelFolderTask";
        case SyncTaskKind::DeleteFile: return std::string(pszSide) + "DeleteTask";
        }
        return "?";
    }

    // The rows on the test's status board, in slot order, each followed by "; ".
    std::string Shown()
    {
        // The lock is held until the return, so the texts are copied while no other thread that
        // takes it can change the slots. Empty slots are null and are skipped.
        std::string str;
        Lock lock(&board.tLock);
        for (const char *psz : board.apszMsg)
            if (psz)
                str += std::string(psz) + "; ";
        return str;
    }

    // The task starter of the test's context: notes "pass: task" under the task's path (with
    // the rows the board shows meanwhile), and carries out the folder and delete tasks on the
    // in-memory sides when asked to.
    static void Record(const SyncContext &c, Executer *pExec, const char *pszName, SyncTaskKind eKind,
                       FileSystemManager *pSide, TableList *pRow)
    {
        PlannerTest *p = s_pTest;
        // A null side marks uploads, downloads, updates, verifications and digest checks, which
        // must arrive on the transfer executer. Folder and delete tasks bring the manager they act
        // on and must arrive on the other one.
        bool bTransfer = pSide == nullptr;
        EXPECT_EQ(bTransfer ? c.pTransfers : c.pTasks, pExec);
        // Where the path stands depends on the statement behind the row. New folders select a.path
        // alone, so it is column 0; new files and deletions select a.ID first and the path second.
        // For an update column 1 is r.id, which equals the path only because Add uses the path as
        // the ID.
        const char *pszPath = pRow->GetValue(eKind == SyncTaskKind::CreateFolder ||
                                                     eKind == SyncTaskKind::Verify || eKind == SyncTaskKind::Digest
                                                 ? 0
                                                 : 1);
        std::string strPath = pszPath ? pszPath : "?";
        // Transfers and checks carry their path as their name (no two run for one path);
        // folder and delete tasks carry the empty name.
        EXPECT_EQ(bTransfer ? strPath : std::string(), pszName);
        // Keeps the order of hand-out across all paths, which mapDecided, grouped by path, cannot
        // show. The folder order and the 512 limit are checked on this list.
        p->vecQueued.push_back(strPath);
        // Read here because the pass is still running: the row it shows on the board is expected
        // to be gone once the pass has ended.
        std::string strShown = p->Shown();
        // Drops the closing "; " and adds brackets, so "Deleting Files: 1; " becomes " [Deleting
        // Files: 1]", the form used in the table's expected texts.
        if (!strShown.empty())
            strShown = " [" + strShown.substr(0, strShown.size() - 2) + "]";
        p->mapDecided[strPath].push_back(p->strPass + ": " + TaskName(c, eKind, pSide) + strShown);
        // The row is passed on to one task routine or deleted here, never both, so it must not be
        // used after this chain. A folder deletion is carried out only when it is for the remote
        // side; one for the local side is just noted, even with bRunTasks set.
        if (p->bRunTasks && eKind == SyncTaskKind::CreateFolder)
            CreateFolerTaskIn(c, pRow, pSide);
        else if (p->bRunTasks && eKind == SyncTaskKind::DeleteFile)
            DeleteTaskIn(c, pRow, pSide);
        else if (p->bRunTasks && eKind == SyncTaskKind::DeleteFolder && pSide == c.pRemote)
            DelFolderTaskIn(c, pRow, pSide);
        else
            delete pRow;
    }

    // One sync cycle with both indexes complete, in the main loop's order: the sync records
    // brought up to date, the digest check, the verification pass (which ends the cycle when
    // it queued anything), then the planner's passes under their switches.
    void RunCycle(const Switches &sw)
    {
        g_iFileSizeLimit = sw.llLimit;
        // Has to come before the passes, which compare both sides with the sync records. A file
        // equal on both sides but not yet recorded gets its record here, and the table expects
        // nothing to be queued for it.
        UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles");
        // The switches matter here as well as in the pass list below. With delete_local off, a
        // file gone from the cloud is expected to be uploaded again, yet the new-files pass
        // selects it only if its record is missing or differs. The record therefore has to be
        // dealt with before that pass runs.
        CleanDeleteSyncData(sw.bDelLocal, sw.bDelRemote);
        strPass = "CheckLocalDigests";
        CheckLocalDigestsIn(ctx);
        strPass = "VerifyFiles";
        // A result other than 0 ends the cycle, so a path waiting for its verification is not
        // planned by a later pass too. With download off this step is skipped, and a file changed
        // on both sides falls through to FindModifiedFiles(LocalFiles) as an UpdateTask.
        if (sw.bDown && VerifyFilesIn(ctx) != 0)
            return;
        // The order of the rows is the order of execution: changes, new folders, new files,
        // deleted folders, deleted files. In the deletion passes the first table is the side that
        // lost the entry, and the manager given last is the opposite side, where the entry still
        // is. They need both the direction's switch and the delete switch.
        struct Pass {
            bool bRun;
            const char *pszName;
            std::function<void()> fn;
        } passes[] = {
            {sw.bDown, "FindModifiedFiles(RemoteFiles)", [&] { FindModifiedFilesIn(ctx, "RemoteFiles"); }},
            {sw.bUp, "FindModifiedFiles(LocalFiles)", [&] { FindModifiedFilesIn(ctx, "LocalFiles"); }},
            {sw.bUp, "FindNewFolders(LocalFiles)",
             [&] { FindNewFoldersIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote); }},
            {sw.bDown, "FindNewFolders(RemoteFiles)",
             [&] { FindNewFoldersIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local); }},
            {sw.bUp, "FindNewFiles(LocalFiles)", [&] { FindNewFilesIn(ctx, "LocalFiles", "RemoteFiles"); }},
            {sw.bDown, "FindNewFiles(RemoteFiles)", [&] { FindNewFilesIn(ctx, "RemoteFiles", "LocalFiles"); }},
            {sw.bUp && sw.bDelRemote, "FindDelFolders(LocalFiles)",
             [&] { FindDelFoldersIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote); }},
            {sw.bDown && sw.bDelLocal, "FindDelFolders(RemoteFiles)",
             [&] { FindDelFoldersIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local); }},
            {sw.bUp && sw.bDelRemote, "FindDelFiles(LocalFiles)",
             [&] { FindDelFilesIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote); }},
            {sw.bDown && sw.bDelLocal, "FindDelFiles(RemoteFiles)",
             [&] { FindDelFilesIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local); }},
        };
        for (Pass &pass : passes) {
            if (!pass.bRun)
                continue;
            // Set before the call, because Record runs inside it and puts this name in front of
            // each task it notes.
            strPass = pass.pszName;
            pass.fn();
            // A pass raises this flag when a new cycle is wanted, as the new-files pass does when
            // it finds more than its 512. The passes after it are then skipped, so anyone calling
            // RunCycle again has to clear the flag first.
            if (g_bReIndex)
                return;
        }
    }

    std::string Decided(const std::string &strPath)
    {
        std::string str;
        // Two decisions for one path are joined with "; ", so a path queued twice never equals an
        // expected text that names one task. The lookup adds an empty entry for a path that was
        // not queued, which does no harm to the stray-path check since that entry carries the
        // case's own path.
        for (const std::string &s : mapDecided[strPath])
            str += (str.empty() ? "" : "; ") + s;
        return str;
    }

    // Valid from SetUp to TearDown and null in between tests.
    static PlannerTest *s_pTest;
    // Where the query hook of the statement test stores the texts. It is set for the length of
    // that test's passes and null otherwise.
    static std::vector<std::string> *s_pvecSql;
    // Being the first member, the folder is destroyed last, after the managers and executers
    // declared below it.
    localtree::TempDir dir{"vapra_planner"};
    MemManager local, remote;
    Executer tasks, transfers;
    StatusManagement board;
    WakeFlag bTaskReSync{false};
    SyncContext ctx;
    // Record copies this in front of the task name. A test that calls a pass directly has to set
    // it itself if it compares the result of Decided.
    std::string strPass;
    // Off by default, so that a pass is judged by what it queues and neither the tables nor the
    // in-memory sides are changed by a task.
    bool bRunTasks = false;
    std::vector<std::string> vecQueued;
    std::map<std::string, std::vector<std::string>> mapDecided;
};
PlannerTest *PlannerTest::s_pTest = nullptr;
std::vector<std::string> *PlannerTest::s_pvecSql = nullptr;

TEST_F(PlannerTest, EachStateOfAPathGoesToOnePassAndTask)
{
    // A file in sync was 5 bytes at time 100; the digests are what a digest check found.
    struct Case {
        const char *pszWhat;
        std::string strPath;
        // The local row, the remote row and the sync record, in that order.
        Row l, r, s;
        Switches sw;
        // "pass: task [the rows shown on the board as it is queued]", or "" when nothing is queued
        const char *pszExpected;
    } cases[] = {
        // clang-format off
        {"in sync", "/f", F(5, 100), F(5, 100), F(5, 100), Sw(), ""},
        {"equal on both sides, not yet recorded", "/f", F(5, 100), F(5, 100), None(), Sw(), ""},
        {"new on the NAS", "/f", F(5, 100), None(), None(), Sw(), "FindNewFiles(LocalFiles): UploadTask"},
        {"new on the NAS, upload off", "/f", F(5, 100), None(), None(), NoUp(), ""},
        {"new in the cloud", "/f", None(), F(5, 100), None(), Sw(), "FindNewFiles(RemoteFiles): DownloadTask"},
        {"new in the cloud, download off", "/f", None(), F(5, 100), None(), NoDown(), ""},
        {"changed on the NAS", "/f", F(6, 200), F(5, 100), F(5, 100), Sw(), "FindModifiedFiles(LocalFiles): UpdateTask"},
        {"changed on the NAS, size only", "/f", F(6, 100), F(5, 100), F(5, 100), Sw(), "FindModifiedFiles(LocalFiles): UpdateTask"},
        {"changed in the cloud", "/f", F(5, 100), F(6, 200), F(5, 100), Sw(), "FindModifiedFiles(RemoteFiles): UpdateTask"},
        {"rewritten on the NAS within the second", "/f", F(5, 100, "BB"), F(5, 100), F(5, 100, "AA"), Sw(),
         "FindModifiedFiles(LocalFiles): UpdateTask"},
        // The update task finds the contents equal and lets the cloud copy take the local time.
        {"cloud copy shows another time, synced content", "/f", F(5, 100), F(5, 300, "AA"), F(5, 100, "AA"), Sw(),
         "FindModifiedFiles(RemoteFiles): UpdateTask"},
        {"changed on both sides", "/f", F(6, 200), F(7, 300), F(5, 100), Sw(), "VerifyFiles: VerifyTask"},
        {"changed on both sides, download off", "/f", F(6, 200), F(7, 300), F(5, 100), NoDown(),
         "FindModifiedFiles(LocalFiles): UpdateTask"},
        {"different on both sides, no record", "/f", F(5, 100), F(6, 200), None(), Sw(), "VerifyFiles: VerifyTask"},
        {"identity left the record, time and size kept", "/f", F(5, 100, nullptr, 7), F(5, 100),
         F(5, 100, "AA", 8), Sw(), "CheckLocalDigests: DigestTask"},
        {"deleted in the cloud", "/f", F(5, 100), None(), F(5, 100), Sw(),
         "FindDelFiles(RemoteFiles): LocalDeleteTask [Deleting Files: 1]"},
        {"deleted in the cloud, delete_local off", "/f", F(5, 100), None(), F(5, 100), NoDelLocal(),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"deleted in the cloud, download off", "/f", F(5, 100), None(), F(5, 100), NoDown(), ""},
        {"deleted on the NAS", "/f", None(), F(5, 100), F(5, 100), Sw(),
         "FindDelFiles(LocalFiles): RemoteDeleteTask [Deleting Files: 1]"},
        {"deleted on the NAS, delete_remote off", "/f", None(), F(5, 100), F(5, 100), NoDelRemote(),
         "FindNewFiles(RemoteFiles): DownloadTask"},
        {"deleted in the cloud, changed on the NAS", "/f", F(6, 200), None(), F(5, 100), Sw(),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"deleted on the NAS, changed in the cloud", "/f", None(), F(5, 200), F(5, 100), Sw(),
         "FindNewFiles(RemoteFiles): DownloadTask"},
        {"deleted in the cloud, rewritten on the NAS within the second", "/f", F(5, 100, "BB"), None(),
         F(5, 100, "AA"), Sw(), "FindNewFiles(LocalFiles): UploadTask"},
        {"deleted on both sides", "/f", None(), None(), F(5, 100), Sw(), ""},
        {"size limit: exactly the limit", "/f", F(1000, 100), None(), None(), Limit(1000), ""},
        {"size limit: one byte less", "/f", F(999, 100), None(), None(), Limit(1000),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"size limit: changed file above it", "/f", F(2000, 200), F(5, 100), F(5, 100), Limit(1000), ""},
        {"name filter: new", "/x.tmp", F(5, 100), None(), None(), Sw(), ""},
        {"name filter: deleted in the cloud", "/x.tmp", F(5, 100), None(), F(5, 100), Sw(), ""},
        {"name filter: changed", "/x.tmp", F(6, 200), F(5, 100), F(5, 100), Sw(), ""},
        {"name filter: a name that only contains it", "/x.tmp.txt", F(5, 100), None(), None(), Sw(),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"path filter: new", "/private/x", F(5, 100), None(), None(), Sw(), ""},
        {"path filter: deleted on the NAS", "/private/x", None(), F(5, 100), F(5, 100), Sw(), ""},
        {"path filter: a folder whose name begins alike", "/private_not/x", F(5, 100), None(), None(), Sw(),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"file on the NAS, folder in the cloud", "/k", F(5, 100), D(), None(), Sw(), "VerifyFiles: VerifyTask"},
        {"file on the NAS, folder in the cloud, download off", "/k", F(5, 100), D(), None(), NoDown(),
         "FindNewFiles(LocalFiles): UploadTask"},
        {"folder in sync", "/d", D(), D(), D(), Sw(), ""},
        {"folder new on the NAS", "/d", D(), None(), None(), Sw(),
         "FindNewFolders(LocalFiles): RemoteCreateFolerTask [Creating New Folders: 1]"},
        {"folder new in the cloud", "/d", None(), D(), None(), Sw(),
         "FindNewFolders(RemoteFiles): LocalCreateFolerTask [Creating New Folders: 1]"},
        {"folder deleted in the cloud", "/d", D(), None(), D(), Sw(),
         "FindDelFolders(RemoteFiles): LocalDelFolderTask [Deleting Folder: 1]"},
        {"folder deleted on the NAS", "/d", None(), D(), D(), Sw(),
         "FindDelFolders(LocalFiles): RemoteDelFolderTask [Deleting Folder: 1]"},
        {"folder deleted in the cloud, delete_local off", "/d", D(), None(), D(), NoDelLocal(),
         "FindNewFolders(LocalFiles): RemoteCreateFolerTask [Creating New Folders: 1]"},
        {"folder deleted on the NAS, upload off", "/d", None(), D(), D(), NoUp(), ""},
        {"folder in the path filter", "/private/d", D(), None(), None(), Sw(), ""},
        {"folder deleted in the cloud, in the path filter", "/private/d", D(), None(), D(), Sw(), ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // All cases share one database, so the rows of the case before are removed first. The
        // filters set up by SetUp are in other tables and stay.
        ASSERT_EQ(0,
                  SendQuery(nullptr, "DELETE FROM LocalFiles; DELETE FROM RemoteFiles; DELETE FROM SyncFiles;"));
        mapDecided.clear();
        // Cleared for each case: a re-index flag left over would stop RunCycle after its first
        // pass, and a left-over re-sync flag would spoil the comparison further down.
        g_bReIndex = false;
        g_bReSync = false;
        bTaskReSync = false;
        Add("LocalFiles", c.strPath, c.l);
        Add("RemoteFiles", c.strPath, c.r);
        Add("SyncFiles", c.strPath, c.s);
        testing::internal::CaptureStderr();
        // The size cases show the strict comparison: with a limit of 1000, 999 < 1000 selects the
        // file while 1000 < 1000 does not. For a file deleted in the cloud and changed locally,
        // the local F(6, 200) no longer matches the record F(5, 100), so the delete pass leaves it
        // and the new-files pass uploads it.
        RunCycle(c.sw);
        testing::internal::GetCapturedStderr();
        // The whole text is compared, so the pass, the task, the side and the board row must all
        // agree, and a second task for the path fails the case as well.
        EXPECT_EQ(c.pszExpected, Decided(c.strPath));
        for (const auto &decided : mapDecided)
            EXPECT_EQ(c.strPath, decided.first) << "a path no row names";
        // A pass that hands out a transfer raises its context's re-sync flag, not the
        // daemon's; a pass leaves no row behind on the board.
        const std::string strExpected = c.pszExpected;
        // Worked out from the expected text, so the table needs no extra column. VerifyTask and
        // DigestTask run on the same executer as transfers but are expected to leave the flag
        // down, as are the folder and delete tasks, which are only noted in this test.
        bool bTransfer = strExpected.find("UploadTask") != std::string::npos ||
                         strExpected.find("DownloadTask") != std::string::npos ||
                         strExpected.find("UpdateTask") != std::string::npos;
        EXPECT_EQ(bTransfer, bTaskReSync.load());
        EXPECT_FALSE(g_bReSync.load());
        EXPECT_EQ("", Shown());
    }
}

TEST_F(PlannerTest, MoreThan512NewFilesQueue512AndAskForANewCycle)
{
    // One transaction around the 600 inserts spares a commit to disk for each of them.
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    for (int i = 0; i < 600; ++i)
        Add("LocalFiles", "/f" + std::to_string(i), F(10, 1000));
    ASSERT_EQ(0, SendQuery(nullptr, "COMMIT;"));
    strPass = "FindNewFiles(LocalFiles)";
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, FindNewFilesIn(ctx, "LocalFiles", "RemoteFiles"));
    std::string strLog = testing::internal::GetCapturedStderr();
    // The count has no LIMIT and so reports all 600, while the selection stops at 512. The 88 left
    // over are the reason for the flag expected next.
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 600"));
    EXPECT_TRUE(g_bReIndex);
    EXPECT_TRUE(bTaskReSync);
    EXPECT_EQ(512u, vecQueued.size());

    // Every deletion found is carried out in its pass, beyond 512 too.
    vecQueued.clear();
    g_bReIndex = false;
    // Makes each of the 600 local files a recorded one. As RemoteFiles is empty, they now all read
    // as deleted in the cloud. Both IDs are taken from the local row, and the digest and identity
    // columns are not filled.
    ASSERT_EQ(0, SendQuery(nullptr, "INSERT INTO SyncFiles (lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
                                    "SELECT ID, ID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER FROM LocalFiles;"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, FindDelFilesIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(600u, vecQueued.size());
    // The flag was cleared before this pass, so it is the deletion pass itself that has raised it.
    EXPECT_TRUE(g_bReIndex);
}

// Paths that keep failing wait with growing pauses, and a pass leaves them out of its count
// and its 512: the other paths are taken in the same cycle.
TEST_F(PlannerTest, PathsThatKeepFailingWaitWithoutHoldingUpTheOthers)
{
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    for (int i = 0; i < 600; ++i)
        Add("LocalFiles", "/f" + std::to_string(i), F(10, 1000));
    ASSERT_EQ(0, SendQuery(nullptr, "COMMIT;"));
    // One failure each for /f0 to /f549 leaves 600 - 550 = 50 paths free, /f550 to /f599. The
    // number waiting is above 512 on purpose: if waiting paths used up places in the selection,
    // the free ones could be crowded out.
    for (int i = 0; i < 550; ++i)
        Backoff_Failed(("/f" + std::to_string(i)).c_str(), "refused");
    EXPECT_TRUE(Backoff_IsWaiting("/f0"));
    EXPECT_FALSE(Backoff_IsWaiting("/f599"));

    testing::internal::CaptureStderr();
    FindNewFilesIn(ctx, "LocalFiles", "RemoteFiles");
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("Local New Files: 50")) << strLog.substr(0, 2000);
    EXPECT_EQ(50u, vecQueued.size());
    // Skips the two characters "/f" to read the number, so "/f550" gives 550, the lowest that may
    // appear.
    for (const std::string &strPath : vecQueued)
        EXPECT_GE(atoi(strPath.c_str() + 2), 550) << strPath;
    // The 50 that were found fit into one batch, so waiting paths must not cause a new cycle by
    // themselves.
    EXPECT_FALSE(g_bReIndex);

    // The pause doubles with each further failure, up to its longest; success forgets it.
    auto Until = [](const char *pszPath) {
        // Gives the moment at which the path's pause ends, or -1 when the path has no row, which a
        // stored moment on this clock cannot be.
        std::string str = TableValue("SELECT UNTIL FROM WaitingPaths WHERE PATH = '%q';", pszPath);
        return str.empty() ? -1LL : atoll(str.c_str());
    };
    // The pauses run on the monotonic clock; the moments between two failures are bracketed
    // by readings of it, so a slow machine never shifts the figures out of their range.
    auto Now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    };
    // The constants go through the same scaling as the pauses being measured, so the bounds hold
    // when the tests run with shortened times.
    long long llFirst = Vapra_ScaledMs(kBackoffFirstMs), llMax = Vapra_ScaledMs(kBackoffMaxMs);
    long long llStart = Now();
    Backoff_Failed("/g", "refused");
    long long llOnce = Until("/g");
    Backoff_Failed("/g", "refused");  // 2 x first from a moment later
    long long llTwice = Until("/g"), llEnd = Now();
    // The first pause ends at t1 + first and the second at t2 + 2 x first, so they differ by first
    // + (t2 - t1). With a first pause of 100 ms and 3 ms between the calls that is 103, which lies
    // between 100 and 100 plus the time measured around both calls.
    EXPECT_GE(llTwice - llOnce, llFirst);
    EXPECT_LE(llTwice - llOnce, llFirst + (llEnd - llStart));
    // The path already failed once in the loop above. Twenty more doublings multiply the first
    // pause about a million times, far enough for it to be held at the longest one.
    for (int i = 0; i < 20; ++i)
        Backoff_Failed("/f2", "refused");
    llStart = Now();
    Backoff_Failed("/f2", "refused");  // at the longest pause
    Backoff_Failed("/new", "refused");
    llEnd = Now();
    // The ends are t1 + longest and t2 + first, so the difference is longest - first - (t2 - t1).
    // The later call is the one subtracted, so elapsed time makes the figure smaller: here the
    // upper bound is exact and the lower one gives way.
    EXPECT_LE(Until("/f2") - Until("/new"), llMax - llFirst);
    EXPECT_GE(Until("/f2") - Until("/new"), llMax - llFirst - (llEnd - llStart));
    Backoff_Succeeded("/f1");
    EXPECT_FALSE(Backoff_IsWaiting("/f1"));
    // Checks that the row itself is gone. IsWaiting alone would also be false for a pause that had
    // merely run out.
    EXPECT_EQ(-1, Until("/f1"));
}

// New folders are handed out deepest first (the rows come back in ascending order and the
// result list holds them last first); the side's table records each with time 0.
TEST_F(PlannerTest, NewFolderTreeIsCreatedDeepestFirstAndRecordedWithTimeZero)
{
    // Lets Record carry out each creation at once on the manager it is given, so both the
    // in-memory side and its table can be looked at afterwards.
    bRunTasks = true;
    for (const char *psz : {"/a", "/a/b", "/a/b/c", "/a_x"})
        Add("RemoteFiles", psz, D());
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, FindNewFoldersIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local));
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("New Folders 4"));
    // In ascending order the rows are /a, /a/b, /a/b/c, /a_x, since the slash sorts before the
    // underscore. Read from the last to the first this gives the order expected here, in which a
    // parent always comes after what is beneath it.
    EXPECT_EQ((std::vector<std::string>{"/a_x", "/a/b/c", "/a/b", "/a"}), vecQueued);
    for (const char *psz : {"/a", "/a/b", "/a/b/c", "/a_x"})
        EXPECT_TRUE(local.Has(psz)) << psz;
    // The remote folders exist as index rows only and were never put into the manager, so finding
    // one there would mean that the wrong side had been written to.
    EXPECT_FALSE(remote.Has("/a"));
    std::map<std::string, long long> mapLocal;
    TableList *pRows = nullptr;
    ASSERT_EQ(0, SendQuery(&pRows, "SELECT PATH, MTIME FROM LocalFiles WHERE ISFOLDER = 1;"));
    for (TableList *p = pRows; p; p = p->pNext)
        mapLocal[p->GetValue(0)] = atoll(p->GetValue(1));
    delete pRows;
    // Comparing the whole map checks two things together: that the table holds these four folders
    // and no others, and that each has time 0.
    EXPECT_EQ((std::map<std::string, long long>{{"/a", 0}, {"/a/b", 0}, {"/a/b/c", 0}, {"/a_x", 0}}), mapLocal);
}

// A delete task removes the file of the side it is given only while that file is still the
// version its sync record was made with, and then forgets the path on that side.
TEST_F(PlannerTest, DeleteTasksReCheckTheFileOnTheSideTheyAreGiven)
{
    bRunTasks = true;
    // Index row, sync record and stored file agree on size 5 and time 100, so this is the one
    // deletion of the three that should go through.
    Add("RemoteFiles", "/same.txt", F(5, 100));
    Add("SyncFiles", "/same.txt", F(5, 100));
    remote.Put("/same.txt", 5, 100);
    Add("RemoteFiles", "/edited.txt", F(5, 100));
    Add("SyncFiles", "/edited.txt", F(5, 100));
    remote.Put("/edited.txt", 5, 200);  // changed after the index was taken
    // Has an index row and a record but no file in the manager, so the task's lookup of the file
    // has to fail.
    Add("RemoteFiles", "/gone.txt", F(5, 100));
    Add("SyncFiles", "/gone.txt", F(5, 100));
    local.Put("/same.txt", 5, 100);  // the other side is never touched

    testing::internal::CaptureStderr();
    // All three are queued, because the pass compares index rows with records and each pair is (5,
    // 100). What tells them apart is the task's own look at the manager: /edited.txt has time 200
    // there against the record's 100 and is kept.
    EXPECT_EQ(0, FindDelFilesIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote));
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(remote.Has("/same.txt"));
    EXPECT_TRUE(local.Has("/same.txt"));
    EXPECT_TRUE(remote.Has("/edited.txt"));
    EXPECT_NE(std::string::npos, strLog.find("File was Modified"));
    EXPECT_NE(std::string::npos, strLog.find("Get FileInfo Fail"));
    EXPECT_EQ("", TableValue("SELECT PATH FROM RemoteFiles WHERE PATH = '%q';", "/same.txt"));
    EXPECT_EQ("", TableValue("SELECT PATH FROM SyncFiles WHERE PATH = '%q';", "/same.txt"));
    // A refused deletion leaves the record in place, so the next cycle can still compare the file
    // with its last synced version.
    EXPECT_EQ("/edited.txt", TableValue("SELECT PATH FROM SyncFiles WHERE PATH = '%q';", "/edited.txt"));
}

// A path whose verification (or transfer) still runs from an earlier cycle is not queued
// for verification again; once it has ended, the path is verified anew.
TEST_F(PlannerTest, AVerificationIsNeverQueuedTwiceForOnePath)
{
    Add("LocalFiles", "/v.txt", F(5, 100));
    Add("RemoteFiles", "/v.txt", F(5, 200));
    std::atomic<bool> bOpen(false);
    // Captures nothing, so it converts to the plain function the executer takes; the flag comes in
    // through the task's argument. The task stays in the executer until the test opens the flag.
    auto pfnHeld = [](void *pv) -> void * {
        while (!static_cast<std::atomic<bool> *>(pv)->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return nullptr;
    };
    // The name is the path, the same name Record expects transfers and checks to carry, and so the
    // held task stands for one still running on /v.txt. The task reads a local variable, so the
    // test must not return between here and JoinAll; the checks in between are EXPECT for that
    // reason.
    ASSERT_EQ(0, transfers.AddTask("/v.txt", pfnHeld, &bOpen, nullptr));
    EXPECT_EQ(0, VerifyFilesIn(ctx));
    EXPECT_TRUE(vecQueued.empty());
    // Has to come before JoinAll, which would otherwise wait for a task that never ends.
    bOpen = true;
    transfers.JoinAll();
    // This test calls the pass without RunCycle, so the label that Decided is compared with is set
    // by hand.
    strPass = "VerifyFiles";
    EXPECT_EQ(1, VerifyFilesIn(ctx));
    EXPECT_EQ("VerifyFiles: VerifyTask", Decided("/v.txt"));
}

// The daemon's own context: the verification queued on TransferExecuter looks the path up in
// the cloud; with no session the lookup fails and the task ends.
TEST_F(PlannerTest, TheDaemonsVerificationEndsWhenTheCloudCannotBeAsked)
{
    // The two sides differ in time and there is no sync record, which is the state that calls for
    // a verification.
    Add("LocalFiles", "/v.txt", F(5, 100));
    Add("RemoteFiles", "/v.txt", F(5, 200));
    LiveAPI api;
    VapraApiFSM fsm(&api, "");
    // The global points to an object on this function's stack. It may be cleared, and the object
    // left to go out of scope, only after the queued task has ended.
    g_pVapraFSM = &fsm;
    testing::internal::CaptureStderr();
    // Called without a context, so the daemon's own is used: the task really runs on
    // TransferExecuter and Record is not involved.
    EXPECT_EQ(1, VerifyFiles());
    // The message looked for below is written by the task's thread, so the captured output is
    // complete only after this wait.
    TransferExecuter.JoinAll();
    g_pVapraFSM = nullptr;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("GetFileInfo error"));
}

// The planner's statements as they have always been written, each pass's count (after
// "SELECT COUNT(*) ") and its selection. What the passes run must stay these texts byte for
// byte: the same text also gets the same query plan.
const char *const kModifiedCount =
    "FROM %s l,%s r ,%s s LEFT JOIN %s F ON l.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON l.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON l.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON l.NAME = N.NAME LEFT JOIN %s P ON l.PATH LIKE P.PATH || '/%%' WHERE (l.SIZE < %lld OR %lld = 0) AND P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND l.PATH = s.PATH AND l.PATH = r.PATH and r.isFolder = 0 AND l.isFolder = 0 AND s.isFolder = 0 AND (((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) AND (%s.MTIME <> s.MTIME or %s.SIZE <> s.SIZE)) OR %s) AND %s;";
// The alias passed for the two "%s.MTIME" and "%s.SIZE" places picks the side that must have moved
// away from the record: "l" for local changes, "r" for remote ones. The doubled percent signs
// become single ones when the text is formatted.
const char *const kModifiedSelect =
    "SELECT l.id, r.id, l.MTIME, r.MTIME, l.PATH, l.size, r.size, s.MTIME,s.size, s.DIGEST, r.DIGEST, l.DIGEST, s.MTIMENS, s.CTIMENS, s.INODE FROM %s l,%s r ,%s s LEFT JOIN %s F ON l.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON l.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON l.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON l.NAME = N.NAME LEFT JOIN %s P ON l.PATH LIKE P.PATH || '/%%' WHERE (l.SIZE < %lld OR %lld = 0) AND P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND l.PATH = s.PATH AND l.PATH = r.PATH and r.isFolder = 0 AND l.isFolder = 0 AND s.isFolder = 0 AND (((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) AND (%s.MTIME <> s.MTIME or %s.SIZE <> s.SIZE)) OR %s) AND %s LIMIT %d;";
// The joins match path and folder flag together, so a folder of the same name does not count as
// the file's counterpart. That is why a local file facing a cloud folder is uploaded once
// verification is off.
const char *const kNewFilesCount =
    "FROM %q a LEFT JOIN %q b on a.path = b.path AND a.isfolder = b.isfolder LEFT JOIN %q c  on a.path = c.path AND a.isfolder = c.isfolder LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE (a.SIZE < %lld OR %lld = 0) AND a.isfolder =0 AND F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL AND b.path is NULL AND (c.path is NULL or a.MTIME <> c.MTIME or a.SIZE <> c.SIZE or %s) AND NOT a.NAME IN (%s) AND %s;";
// Not simply the count's text with columns in front: some of the joining words differ in case, for
// instance "and a.isfolder" here and "AND a.isfolder" above. Each text therefore has to be kept
// whole.
const char *const kNewFilesSelect =
    "SELECT a.ID, a.path, a.size, a.MTIME, a.DIGEST FROM %q a LEFT JOIN %q b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %q c  on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE (a.SIZE < %lld OR %lld = 0) AND a.isfolder =0 AND F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL and b.path is NULL and (c.path is NULL or a.MTIME <> c.MTIME or a.SIZE <> c.SIZE or %s) AND NOT a.NAME IN (%s) AND %s LIMIT %d OFFSET %d;";
const char *const kNewFoldersCount =
    "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder =1 and b.path is NULL and c.path is NULL ORDER BY a.path;";
// The ascending order is what the deepest-first hand-out of new folders rests on.
const char *const kNewFoldersSelect =
    "SELECT a.path FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder =1 and b.path is NULL and c.path is NULL ORDER BY a.path ASC LIMIT %d OFFSET %d;";
// The entry must have a sync record and no counterpart on the other side. Without the record the
// same folder would count as new and be created there.
const char *const kDelFoldersCount =
    "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder = 1 and b.path is NULL and Not c.path is NULL ;";
const char *const kDelFoldersSelect =
    "SELECT a.id, a.path, c.MTIME, a.parent FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder = 1 and b.path is NULL and Not c.path is NULL LIMIT %d;";
// Time, size and digest stand in the join with the records, not in the WHERE part. A file that has
// changed since its record therefore finds no record at all and is not deleted; the new-files
// statement picks it up instead.
const char *const kDelFilesCount =
    "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder and a.MTIME = c.MTIME and a.SIZE = c.SIZE and (a.DIGEST IS NULL OR c.DIGEST IS NULL OR a.DIGEST = c.DIGEST) LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND a.isfolder = 0 and b.path is NULL and Not c.path is NULL AND NOT a.NAME IN (%s);";
// Has no LIMIT, unlike the other selections, so one pass takes every file deletion it finds. The
// columns after the path carry the time, size and identity of the recorded version, which the
// delete task needs for its re-check.
const char *const kDelFilesSelect =
    "SELECT a.id, a.path, c.MTIME, a.parent, c.SIZE, c.MTIMENS, c.CTIMENS, c.INODE FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder and a.MTIME = c.MTIME and a.SIZE = c.SIZE and (a.DIGEST IS NULL OR c.DIGEST IS NULL OR a.DIGEST = c.DIGEST) LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND a.isfolder = 0 and b.path is NULL and Not c.path is NULL AND NOT a.NAME IN (%s);";

TEST_F(PlannerTest, StatementsAreTheTextsTheyHaveAlwaysBeen)
{
    // One path for each pass and direction, so that every count finds a row and every
    // selection runs.
    Add("LocalFiles", "/ml", F(6, 200));
    Add("RemoteFiles", "/ml", F(5, 100));
    Add("SyncFiles", "/ml", F(5, 100));
    Add("LocalFiles", "/mr", F(5, 100));
    Add("RemoteFiles", "/mr", F(6, 200));
    Add("SyncFiles", "/mr", F(5, 100));
    // In turn: a file new on each side, a folder new on each side, then a folder (/xl, /xr) and a
    // file (/yl, /yr) that are recorded but left on one side only, which makes them deletions.
    Add("LocalFiles", "/nl", F(5, 100));
    Add("RemoteFiles", "/nr", F(5, 100));
    Add("LocalFiles", "/dl", D());
    Add("RemoteFiles", "/dr", D());
    Add("LocalFiles", "/xl", D());
    Add("SyncFiles", "/xl", D());
    Add("RemoteFiles", "/xr", D());
    Add("SyncFiles", "/xr", D());
    Add("LocalFiles", "/yl", F(5, 100));
    Add("SyncFiles", "/yl", F(5, 100));
    Add("RemoteFiles", "/yr", F(5, 100));
    Add("SyncFiles", "/yr", F(5, 100));
    // Above every size used here, so it filters nothing out, and easy to find again as the two
    // 1000 values in the expected texts.
    g_iFileSizeLimit = 1000;
    std::vector<std::string> vecRun;
    s_pvecSql = &vecRun;
    // Notes each statement and then runs it, since a pass goes on to its selection only with a
    // real count to work from.
    ctx.pfnQuery = [](TableList **ppRows, const char *pszSql) {
        s_pvecSql->push_back(pszSql);
        return SendQuery(ppRows, "%s", pszSql);
    };
    testing::internal::CaptureStderr();
    // The order of these ten calls fixes the order of the texts in vecRun. The expected list below
    // is built in the same order, so a call moved here has to be moved there too.
    FindModifiedFilesIn(ctx, "RemoteFiles");
    FindModifiedFilesIn(ctx, "LocalFiles");
    FindNewFoldersIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote);
    FindNewFoldersIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local);
    FindNewFilesIn(ctx, "LocalFiles", "RemoteFiles");
    FindNewFilesIn(ctx, "RemoteFiles", "LocalFiles");
    FindDelFoldersIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote);
    FindDelFoldersIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local);
    FindDelFilesIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", &remote);
    FindDelFilesIn(ctx, "RemoteFiles", "LocalFiles", "SyncFiles", &local);
    testing::internal::GetCapturedStderr();
    // The hook stays in the context and would write through this null pointer, so no pass may be
    // run on the context after this line.
    s_pvecSql = nullptr;
    // Ten passes with one path each; a different number would mean that a path had been taken by
    // two passes or by none.
    EXPECT_EQ(10u, vecQueued.size());

    // The moment in the not-waiting condition differs from run to run.
    for (std::string &str : vecRun) {
        // The search text is 8 characters long, so i + 8 is the first digit; the digits up to the
        // next other character are replaced. "UNTIL > 123456)" becomes "UNTIL > NOW)", which can
        // be compared with a fixed text.
        for (size_t i = str.find("UNTIL > "); i != std::string::npos; i = str.find("UNTIL > ", i + 1)) {
            size_t nFrom = i + 8, nTo = nFrom;
            while (nTo < str.size() && isdigit(static_cast<unsigned char>(str[nTo])))
                ++nTo;
            str.replace(nFrom, nTo - nFrom, "NOW");
        }
    }
    const char *pszNotWaitingL = "l.PATH NOT IN (SELECT PATH FROM WaitingPaths WHERE UNTIL > NOW)";
    const char *pszNotWaitingA = "a.PATH NOT IN (SELECT PATH FROM WaitingPaths WHERE UNTIL > NOW)";
    const char *pszNewDigest = "(a.DIGEST IS NOT NULL AND c.DIGEST IS NOT NULL AND a.DIGEST <> c.DIGEST)";
    // In the order of the joins F, FF, FM, N and P: the name's ending, its beginning, its middle,
    // the whole name, and the path.
    const char *const apszFilters[] = {"ExtNameFilter", "FrontNameFilter", "MiddleNameFilter", "NameFilter",
                                       "ExtPathFilter"};
    auto Text = [](const char *pszFmt, auto... args) { return SqlText(pszFmt, args...); };
    auto Count = [](const std::string &str) { return "SELECT COUNT(*) " + str; };
    std::vector<std::string> vecExpected;
    for (const char *pszAlias : {"r", "l"}) {
        // The digest condition belongs to local changes only. For the remote pass a literal 0
        // stands in its place, so that part of the OR is never true.
        const char *pszChanged = strcmp(pszAlias, "l") == 0 ? LOCAL_DIGEST_CHANGED : "0";
        vecExpected.push_back(Count(Text(kModifiedCount, "LocalFiles", "RemoteFiles", "SyncFiles", apszFilters[0],
                                         apszFilters[1], apszFilters[2], apszFilters[3], apszFilters[4], 1000LL,
                                         1000LL, pszAlias, pszAlias, pszChanged, pszNotWaitingL)));
        vecExpected.push_back(Text(kModifiedSelect, "LocalFiles", "RemoteFiles", "SyncFiles", apszFilters[0],
                                   apszFilters[1], apszFilters[2], apszFilters[3], apszFilters[4], 1000LL, 1000LL,
                                   pszAlias, pszAlias, pszChanged, pszNotWaitingL, 512));
    }
    for (auto sides : {std::make_pair("LocalFiles", "RemoteFiles"), std::make_pair("RemoteFiles", "LocalFiles")}) {
        vecExpected.push_back(
            Count(Text(kNewFoldersCount, sides.first, sides.second, "SyncFiles", "ExtPathFilter")));
        vecExpected.push_back(
            Text(kNewFoldersSelect, sides.first, sides.second, "SyncFiles", "ExtPathFilter", 512, 0));
    }
    for (auto sides : {std::make_pair("LocalFiles", "RemoteFiles"), std::make_pair("RemoteFiles", "LocalFiles")}) {
        vecExpected.push_back(Count(Text(kNewFilesCount, sides.first, sides.second, "SyncFiles", apszFilters[0],
                                         apszFilters[1], apszFilters[2], apszFilters[3], apszFilters[4], 1000LL,
                                         1000LL, pszNewDigest, "SELECT NAME FROM NameFilter", pszNotWaitingA)));
        vecExpected.push_back(Text(kNewFilesSelect, sides.first, sides.second, "SyncFiles", apszFilters[0],
                                   apszFilters[1], apszFilters[2], apszFilters[3], apszFilters[4], 1000LL, 1000LL,
                                   pszNewDigest, "SELECT NAME FROM NameFilter", pszNotWaitingA, 512, 0));
    }
    // The deletion passes name the side that still has the entry first.
    for (auto sides : {std::make_pair("RemoteFiles", "LocalFiles"), std::make_pair("LocalFiles", "RemoteFiles")}) {
        vecExpected.push_back(
            Count(Text(kDelFoldersCount, sides.first, sides.second, "SyncFiles", "ExtPathFilter")));
        vecExpected.push_back(
            Text(kDelFoldersSelect, sides.first, sides.second, "SyncFiles", "ExtPathFilter", 512));
    }
    // No 512 is passed here, in contrast to the three kinds of selection above that end in a
    // LIMIT.
    for (auto sides : {std::make_pair("RemoteFiles", "LocalFiles"), std::make_pair("LocalFiles", "RemoteFiles")}) {
        vecExpected.push_back(
            Count(Text(kDelFilesCount, sides.first, sides.second, "SyncFiles", apszFilters[0], apszFilters[1],
                       apszFilters[2], apszFilters[3], apszFilters[4], "SELECT NAME FROM NameFilter")));
        vecExpected.push_back(Text(kDelFilesSelect, sides.first, sides.second, "SyncFiles", apszFilters[0],
                                   apszFilters[1], apszFilters[2], apszFilters[3], apszFilters[4],
                                   "SELECT NAME FROM NameFilter"));
    }
    // Ten passes with a count and a selection each make 20 texts. The test stops here if the sizes
    // differ, because the loop below uses one index for both lists.
    ASSERT_EQ(vecExpected.size(), vecRun.size());
    for (size_t i = 0; i < vecRun.size(); ++i)
        EXPECT_EQ(vecExpected[i], vecRun[i]) << "statement " << i;
}

TEST_F(PlannerTest, ModifiedFilesPassRefusesOtherTables)
{
    testing::internal::CaptureStderr();
    // SyncFiles is a real table but not one of the two sides, so the name has to be turned down
    // with -1 and a message in place of being treated as a side.
    EXPECT_EQ(-1, FindModifiedFiles("SyncFiles"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Table name error."));
}

}  // namespace
