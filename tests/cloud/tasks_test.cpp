// The daemon's transfer, delete and folder-creation tasks called directly with one-row
// tables, against a real temporary sync folder, a real SQLite file and the real Swift of the
// test cloud: what each task transfers, what it records in the three tables, what it logs and
// shows, and what it refuses to touch. Small tmpfs mounts stand in for a full volume.
//
// Every task and pass acts in the test's own sync context (its managers, status board and
// re-sync flag, and a task starter that carries out each task in place); the daemon's globals
// stay unset, so a task that still reached one would fail here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backoff.h"
#include "filetable.h"
#include "large_object_int.h"
#include "local_tree.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "planner.h"
#include "remote_session.h"
#include "sync_context.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

using remotetest::Session;

namespace {

// The no-space pause (20 s) and other fixed waits become short; read once, before any wait.
const int s_iScale = setenv("VAPRA_TIME_SCALE", "0.01", 1);

struct RowOf {
    long long llTime, llSize;
    bool bFolder;
};

std::map<std::string, RowOf> Table(const char *pszTable)
{
    std::map<std::string, RowOf> out;
    TableList *pList = nullptr;
    EXPECT_EQ(0, SendQuery(&pList, "SELECT PATH, MTIME, SIZE, ISFOLDER FROM %s;", pszTable));
    for (TableList *p = pList; p; p = p->pNext)
        out[p->GetValue(0)] = RowOf{atoll(p->GetValue(1)), atoll(p->GetValue(2)), atoi(p->GetValue(3)) != 0};
    delete pList;
    return out;
}

TableList *Row(const std::vector<std::string> &vecValues)
{
    std::vector<char *> vec;
    for (const std::string &s : vecValues)
        vec.push_back(const_cast<char *>(s.c_str()));
    return new TableList(static_cast<int>(vec.size()), vec.data(), nullptr);
}

std::string Str(long long ll) { return std::to_string(ll); }

std::string Parent(const std::string &strPath)
{
    size_t i = strPath.rfind('/');
    return i == 0 ? "/" : strPath.substr(0, i);
}

std::string StatusTable(StatusManagement &board)
{
    char *pszBuf = nullptr;
    size_t iLen = 0;
    FILE *pf = open_memstream(&pszBuf, &iLen);
    board.PrintMsg(pf);
    fclose(pf);
    std::string str(pszBuf, iLen);
    free(pszBuf);
    return str;
}

const char *kIdle = "<table style=\"font-size:12px\"><tr>Idle</tr></table>";

class TasksTest : public ::testing::Test
{
protected:
    virtual bool ViaProxy() const { return false; }
    void SetUp() override
    {
        ASSERT_EQ(0, s_iScale);
        ASSERT_TRUE(s.Open(ViaProxy()));
        ASSERT_FALSE(root.Path().empty());
        // Deployment settings with a volume prefix of our own, so nothing lands under /volume1.
        std::string strDeploy = s.Home() + "/deploy.json";
        std::string strConf = remotetest::ReadFile(testcloud::DeployConf());
        ASSERT_NE(std::string::npos, strConf.rfind('}'));
        strConf.insert(strConf.rfind('}'), ", \"volume_prefix\": \"" + root.Path() + "\"");
        ASSERT_TRUE(remotetest::WriteFile(strDeploy, strConf));
        setenv("VAPRA_DEPLOY_CONF", strDeploy.c_str(), 1);
        Deploy_Reload();

        strSync = root / "sync";
        ASSERT_EQ(0, mkdir(strSync.c_str(), 0755));
        ASSERT_EQ(0, InitFilesTables((s.Home() + "/test.db").c_str()));
        ASSERT_EQ(nullptr, g_pLocalFSM);
        ASSERT_EQ(nullptr, g_pVapraFSM);
        UseSyncFolder();
        ctx.pRemote = ctx.pCloudFSM = s.apFSM.get();
        ctx.pTasks = &tasks;
        ctx.pTransfers = &transfers;
        ctx.pfnQuery = [](TableList **ppRows, const char *pszSql) { return SendQuery(ppRows, "%s", pszSql); };
        ctx.pfnStart = [](const SyncContext &c, Executer *, const char *, SyncTaskKind eKind,
                          FileSystemManager *pSide, TableList *pRow) { RunSyncTask(c, eKind, pSide, pRow); };
        ctx.pStatus = &board;
        ctx.pReSync = &bReSync;
    }
    void TearDown() override
    {
        apLocal.reset();
        DeinitFilesTables();
        for (const std::string &strMount : vecMounts)
            umount2(strMount.c_str(), MNT_DETACH);
    }

    // The local side's manager on strSync, in the context.
    void UseSyncFolder()
    {
        apLocal.reset(new LocalFSM(strSync.c_str()));
        ctx.pLocal = ctx.pLocalFSM = apLocal.get();
    }

    // Runs a task routine in the context on this thread with the log captured; checks the
    // common ending, on the context's board and flag (the daemon's flag stays clear).
    using TaskIn = void *(*)(const SyncContext &, TableList *);
    using SideTaskIn = void *(*)(const SyncContext &, TableList *, FileSystemManager *);
    std::string Run(TaskIn pfnTask, TableList *pRow, bool bSetsReSync = true)
    {
        return RunChecked([&] { pfnTask(ctx, pRow); }, bSetsReSync);
    }
    std::string Run(SideTaskIn pfnTask, FileSystemManager *pSide, TableList *pRow, bool bSetsReSync = true)
    {
        return RunChecked([&] { pfnTask(ctx, pRow, pSide); }, bSetsReSync);
    }
    template <class Fn>
    std::string RunChecked(Fn fnTask, bool bSetsReSync)
    {
        bReSync = false;
        g_bReSync = false;
        testing::internal::CaptureStderr();
        fnTask();
        std::string strLog = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bSetsReSync, static_cast<bool>(bReSync));
        EXPECT_FALSE(g_bReSync);
        EXPECT_EQ(kIdle, StatusTable(board)) << "the task left its status row";
        return strLog;
    }

    std::string Local(const std::string &strPath) { return strSync + strPath; }
    void WriteLocal(const std::string &strPath, const std::string &strData, time_t tTime)
    {
        std::string strFull = Local(strPath);
        std::string strDir = strFull.substr(0, strFull.rfind('/'));
        ASSERT_TRUE(localtree::MakeDirs(strDir));
        ASSERT_TRUE(remotetest::WriteFile(strFull, strData));
        struct timeval tv[2] = {{tTime, 0}, {tTime, 0}};
        ASSERT_EQ(0, utimes(strFull.c_str(), tv));
    }
    void Put(const std::string &strPath, const std::string &strData)
    {
        ASSERT_TRUE(testcloud::SwiftPut(s.u, strPath, strData).ok()) << strPath;
    }
    std::unique_ptr<VapraApiFile> Remote(const std::string &strPath)
    {
        return s.apFSM->GetFileInfo(strPath.c_str());
    }
    std::unique_ptr<LocalFile> LocalEntry(const std::string &strPath)
    {
        return apLocal->GetFileInfo(strPath.c_str());
    }
    void Record(const std::string &strPath, long long llTime, long long llSize, bool bFolder = false)
    {
        std::string strName = strPath.substr(strPath.rfind('/') + 1);
        ASSERT_EQ(0, SendQuery(nullptr,
                               "INSERT OR REPLACE INTO SyncFiles (lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
                               "VALUES ('%q','%q','%q','%q','%q',%lld,%lld,%d);",
                               strPath.c_str(), strPath.c_str(), strName.c_str(), strPath.c_str(),
                               Parent(strPath).c_str(), llSize, llTime, bFolder ? 1 : 0));
    }
    // Both index rows from the live entries.
    void IndexBoth(const std::string &strPath)
    {
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(strPath).get(), "LocalFiles"));
        ASSERT_EQ(0, InsertFileInfo(Remote(strPath).get(), "RemoteFiles"));
    }
    // An UpdateTask row from the live entries and a sync record.
    TableList *UpdateRow(const std::string &strPath, long long llSyncTime, long long llSyncSize)
    {
        std::unique_ptr<LocalFile> apL = LocalEntry(strPath);
        std::unique_ptr<VapraApiFile> apR = Remote(strPath);
        EXPECT_TRUE(apL && apR);
        if (!apL || !apR)
            return nullptr;
        return Row({strPath, strPath, Str(apL->getTime()), Str(apR->getTime()), strPath, Str(apL->getSize()),
                    Str(apR->getSize()), Str(llSyncTime), Str(llSyncSize)});
    }
    // A download row as the planner selects it from the remote index: ID, path, size, time,
    // digest.
    TableList *IndexRow(const std::string &strPath)
    {
        TableList *pList = nullptr;
        EXPECT_EQ(0, SendQuery(&pList, "SELECT ID, PATH, SIZE, MTIME, DIGEST FROM RemoteFiles WHERE PATH = '%q';",
                               strPath.c_str()));
        EXPECT_TRUE(pList);
        TableList *pRow = pList ? pList->Copy() : nullptr;
        delete pList;
        return pRow;
    }
    // The storage requests the fault proxy counted since the last reset.
    std::map<std::string, long long> ProxyRequests()
    {
        std::map<std::string, long long> out;
        for (const auto &kv : testcloud::Counters(s.u))
            if (kv.first.compare(0, 6, "proxy:") == 0)
                out.insert(kv);
        return out;
    }
    std::string Mount(const std::string &strDir, const char *pszSize)
    {
        mkdir(strDir.c_str(), 0755);
        std::string strOpt = std::string("size=") + pszSize;
        if (mount("tmpfs", strDir.c_str(), "tmpfs", 0, strOpt.c_str()) != 0)
            return "";
        vecMounts.push_back(strDir);
        return strDir;
    }

    Session s;
    localtree::TempDir root{"vapra_tasks"};
    std::string strSync;
    std::vector<std::string> vecMounts;
    const time_t tOld = time(nullptr) - 86400;
    std::unique_ptr<LocalFSM> apLocal;
    Executer tasks, transfers;  // only asked which task runs: the starter runs each in place
    StatusManagement board;
    WakeFlag bReSync{false};
    SyncContext ctx;
};

// An upload settles from its own answer: the object gets the file's time through the time
// map, and the remote row and the sync record are written at once, so the local file, the
// remote row and the record agree and no verification is needed. The PUT is the one request.
// The same with the storage reached through the fault proxy, which counts and holds requests.
class TasksViaProxyTest : public TasksTest
{
protected:
    bool ViaProxy() const override { return true; }
};

TEST_F(TasksViaProxyTest, UploadOfANewFileSettlesFromItsAnswerWithOneRequest)
{
    for (size_t iSize : {(size_t)13, (size_t)(3 << 20)}) {  // sent with its MD5, and streamed
        std::string strPath = "/dir a/new_%" + Str((long long)iSize) + ".txt";
        SCOPED_TRACE(strPath);
        std::string strData = remotetest::Pattern(iSize);
        WriteLocal(strPath, strData, tOld);
        ASSERT_EQ(0, testcloud::ResetCounters(s.u));
        std::string strLog = Run(UploadTaskIn, Row({strPath, strPath, Str((long long)iSize)}));
        EXPECT_NE(std::string::npos, strLog.find("Upload Success")) << strLog;
        EXPECT_EQ(strData, testcloud::SwiftGet(s.u, strPath).body);
        EXPECT_EQ(ProxyRequests(), (std::map<std::string, long long>{{"proxy:PUT " + strPath.substr(1), 1}}));

        std::unique_ptr<VapraApiFile> apNow = Remote(strPath);  // as the next listing sees it
        ASSERT_TRUE(apNow);
        EXPECT_EQ(tOld, apNow->getTime());
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(strPath).get(), "LocalFiles"));
        std::map<std::string, RowOf> local = Table("LocalFiles"), remote = Table("RemoteFiles"),
                                     sync = Table("SyncFiles");
        for (auto *pTable : {&local, &remote, &sync}) {
            ASSERT_EQ(1u, pTable->count(strPath));
            EXPECT_EQ(tOld, (*pTable)[strPath].llTime);
            EXPECT_EQ((long long)iSize, (*pTable)[strPath].llSize);
        }
        TableList *pList = nullptr;
        ASSERT_EQ(0, SendQuery(&pList,
                               "SELECT s.DIGEST, r.DIGEST, s.INODE = l.INODE AND s.MTIMENS = l.MTIMENS AND "
                               "s.CTIMENS = l.CTIMENS FROM SyncFiles s, RemoteFiles r, LocalFiles l WHERE "
                               "s.PATH = '%q' AND r.PATH = s.PATH AND l.PATH = s.PATH;",
                               strPath.c_str()));
        std::unique_ptr<TableList> apList(pList);
        ASSERT_TRUE(pList);
        EXPECT_STRCASEEQ(apNow->getSha1(), pList->GetValue(0));
        EXPECT_STRCASEEQ(apNow->getSha1(), pList->GetValue(1));
        EXPECT_STREQ("1", pList->GetValue(2));  // the record names this very local version
    }
}

// A small file is sent with the MD5 it had when it was hashed: when it changes before its
// bytes are read for sending, the storage refuses the body and nothing is stored or recorded.
TEST_F(TasksViaProxyTest, UploadOfAFileChangedAfterItsHashStoresNothing)
{
    const size_t iSize = 16 << 20;  // the largest file hashed first
    WriteLocal("/moving.bin", remotetest::Pattern(iSize), tOld);
    testcloud::ProxyFault f;
    f.object = "moving.bin";
    f.method = "PUT";
    f.direction = "request";
    f.hold = "put";
    f.hold_after = 64 << 10;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
    std::string strLog;
    std::thread task([&] {
        strLog = Run(UploadTaskIn, Row({"/moving.bin", "/moving.bin", Str((long long)iSize)}));
    });
    for (int i = 0; i < 900 && testcloud::Held(s.u, "put") == 0; ++i)
        usleep(100000);
    ASSERT_EQ(1, testcloud::Held(s.u, "put"));
    {
        // The tail is rewritten (same size) while the head is on its way.
        FILE *pf = fopen(Local("/moving.bin").c_str(), "r+b");
        ASSERT_TRUE(pf);
        ASSERT_EQ(0, fseek(pf, (long)(iSize - (1 << 20)), SEEK_SET));
        std::string strTail(1 << 20, 'z');
        ASSERT_EQ(strTail.size(), fwrite(strTail.data(), 1, strTail.size(), pf));
        ASSERT_EQ(0, fclose(pf));
    }
    ASSERT_EQ(0, testcloud::ReleaseProxyGate(s.u, "put"));
    task.join();
    EXPECT_NE(std::string::npos, strLog.find("not the file as hashed")) << strLog;
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "moving.bin").status);
    EXPECT_TRUE(Table("RemoteFiles").empty());
    EXPECT_TRUE(Table("SyncFiles").empty());
    // It waits one quiet period (100 ms at the tests' time scale, which a loaded machine may
    // pass before this line), without counting as failed: sent again once it has been quiet.
    EXPECT_EQ(1, GetResultNumber("FROM WaitingPaths WHERE PATH = '%q' AND WHY = 'changing' AND FAILS = 0;",
                                 "/moving.bin"));
}

TEST_F(TasksTest, DownloadOfANewFileTakesTheCloudTimeAndRecordsBothRows)
{
    Put("/d/x y.bin", remotetest::Pattern(100000));
    long long tRemote = Remote("/d/x y.bin")->getTime();
    Run(DownloadTaskIn, Row({"/d/x y.bin", "/d/x y.bin", "100000"}));
    EXPECT_EQ(remotetest::Pattern(100000), remotetest::ReadFile(Local("/d/x y.bin")));
    struct stat st;
    ASSERT_EQ(0, stat(Local("/d/x y.bin").c_str(), &st));
    EXPECT_EQ(tRemote, st.st_mtime);
    std::map<std::string, RowOf> local = Table("LocalFiles"), sync = Table("SyncFiles");
    ASSERT_EQ(1u, local.count("/d/x y.bin"));
    ASSERT_EQ(1u, sync.count("/d/x y.bin"));
    EXPECT_EQ(tRemote, local["/d/x y.bin"].llTime);
    EXPECT_EQ(tRemote, sync["/d/x y.bin"].llTime);
    EXPECT_EQ(100000, sync["/d/x y.bin"].llSize);
}

// A download takes size, time and digest from the index row and asks for that version only:
// one GET, no lookup. An object that changed since the listing is never downloaded in its
// old or its new form: its row is written afresh for the planner, and the next download
// (from the new row) takes the new version.
TEST_F(TasksViaProxyTest, DownloadFromTheIndexRowWithoutALookup)
{
    Put("/d/kept.bin", remotetest::Pattern(70000));
    Put("/d/moved on.bin", "the version that was listed");
    for (const char *psz : {"/d/kept.bin", "/d/moved on.bin"})
        ASSERT_EQ(0, InsertFileInfo(Remote(psz).get(), "RemoteFiles"));
    sleep(1);  // a new upload second
    Put("/d/moved on.bin", "changed in the cloud after the listing");

    ASSERT_EQ(0, testcloud::ResetCounters(s.u));
    Run(DownloadTaskIn, IndexRow("/d/kept.bin"));
    EXPECT_EQ(remotetest::Pattern(70000), remotetest::ReadFile(Local("/d/kept.bin")));
    struct stat st;
    ASSERT_EQ(0, stat(Local("/d/kept.bin").c_str(), &st));
    EXPECT_EQ(Table("RemoteFiles")["/d/kept.bin"].llTime, st.st_mtime);
    EXPECT_EQ(st.st_mtime, Table("SyncFiles")["/d/kept.bin"].llTime);
    EXPECT_EQ(ProxyRequests(), (std::map<std::string, long long>{{"proxy:GET d/kept.bin", 1}}));

    long long tListed = Table("RemoteFiles")["/d/moved on.bin"].llTime;
    std::string strLog = Run(DownloadTaskIn, IndexRow("/d/moved on.bin"));
    EXPECT_NE(std::string::npos, strLog.find("changed in the cloud since the listing")) << strLog;
    EXPECT_NE(0, access(Local("/d/moved on.bin").c_str(), F_OK));
    EXPECT_EQ(0u, Table("SyncFiles").count("/d/moved on.bin"));
    EXPECT_EQ(38, Table("RemoteFiles")["/d/moved on.bin"].llSize);
    EXPECT_LT(tListed, Table("RemoteFiles")["/d/moved on.bin"].llTime);
    EXPECT_FALSE(Backoff_IsWaiting("/d/moved on.bin"));
    Run(DownloadTaskIn, IndexRow("/d/moved on.bin"));
    EXPECT_EQ("changed in the cloud after the listing", remotetest::ReadFile(Local("/d/moved on.bin")));
}

// The If-Match of a download is held at the proxy while the object changes: the storage
// answers 412 and no byte of either version reaches the sync folder.
TEST_F(TasksViaProxyTest, DownloadHeldWhileTheObjectChangesTakesNothing)
{
    Put("/held.txt", "listed version");
    ASSERT_EQ(0, InsertFileInfo(Remote("/held.txt").get(), "RemoteFiles"));
    testcloud::ProxyFault f;
    f.object = "held.txt";
    f.method = "GET";
    f.direction = "request";
    f.hold = "get";
    f.hold_after = -1;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
    std::string strLog;
    std::thread task([&] { strLog = Run(DownloadTaskIn, IndexRow("/held.txt")); });
    for (int i = 0; i < 900 && testcloud::Held(s.u, "get") == 0; ++i)
        usleep(100000);
    ASSERT_EQ(1, testcloud::Held(s.u, "get"));
    Put("/held.txt", "written while the download was on its way");
    ASSERT_EQ(0, testcloud::ReleaseProxyGate(s.u, "get"));
    task.join();
    EXPECT_NE(std::string::npos, strLog.find("changed in the cloud since it was listed")) << strLog;
    EXPECT_NE(0, access(Local("/held.txt").c_str(), F_OK));
    EXPECT_EQ(41, Table("RemoteFiles")["/held.txt"].llSize);
    EXPECT_TRUE(Table("SyncFiles").empty());
}

TEST_F(TasksTest, DownloadNeverReplacesALocalFileThatAppeared)
{
    Put("/both.txt", "cloud");
    WriteLocal("/both.txt", "local, newer", tOld);
    std::string strLog = Run(DownloadTaskIn, Row({"/both.txt", "/both.txt", "5"}));
    EXPECT_NE(std::string::npos, strLog.find("File already exists"));
    EXPECT_EQ("local, newer", remotetest::ReadFile(Local("/both.txt")));
    EXPECT_TRUE(Table("SyncFiles").empty());
}

// The sync folder's volume, or the temporary folder's, too small for the file.
TEST_F(TasksTest, DownloadIntoAFullVolumeShowsNoSpaceAndWritesNothing)
{
    for (bool bTempFull : {false, true}) {
        SCOPED_TRACE(bTempFull ? "temporary folder full" : "sync folder full");
        std::string strSmall = Mount(root / (bTempFull ? "small-tmp" : "small-sync"), "64k");
        ASSERT_FALSE(strSmall.empty()) << "tmpfs mount failed (tests run as root)";
        std::string strTemp = root / "dl-temp";
        if (bTempFull) {
            strTemp = strSmall + "/u/vapra";  // the mount's root is world-writable and sticky
        } else {
            strSync = strSmall;
            UseSyncFolder();
        }
        std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
        vecTemp.push_back('\0');
        ASSERT_EQ(0, s.apFSM->SetTempDir(vecTemp.data()));

        std::string strName = bTempFull ? "/big-a.bin" : "/big-b.bin";
        Put(strName, remotetest::Pattern(200 * 1024));
        std::string strLog = Run(DownloadTaskIn, Row({strName, strName, Str(200 * 1024)}));
        EXPECT_NE(std::string::npos, strLog.find("Disk No space left.")) << strLog;
        EXPECT_FALSE(remotetest::Exists(Local(strName)));
        EXPECT_TRUE(Table("LocalFiles").empty());
        EXPECT_TRUE(Table("SyncFiles").empty());
        std::set<std::string> setTemp;
        localtree::Walk(strTemp, "", setTemp);
        for (const std::string &str : setTemp)
            EXPECT_EQ(std::string::npos, str.find(".bin")) << "temporary file left: " << str;
    }
}

TEST_F(TasksTest, UploadOverQuotaShowsNoSpaceAndRecordsNothing)
{
    ASSERT_EQ(0, testcloud::SetQuota(s.u, 10));
    WriteLocal("/q.bin", remotetest::Pattern(5000), tOld);
    std::string strLog = Run(UploadTaskIn, Row({"/q.bin", "/q.bin", "5000"}));
    EXPECT_NE(std::string::npos, strLog.find("Vapra No space left.")) << strLog;
    EXPECT_FALSE(testcloud::SwiftHead(s.u, "q.bin").ok());
    EXPECT_TRUE(Table("RemoteFiles").empty());
    EXPECT_TRUE(Table("SyncFiles").empty());
}

TEST_F(TasksTest, UploadOverTheLimitOfACloudWithoutLargeObjectsIsAStatusProblem)
{
    StoreLimits limits;
    limits.bSlo = false;
    limits.llMaxFile = 4000;
    LargeObject_SetLimitsForTests(&limits);
    WriteLocal("/huge.bin", remotetest::Pattern(5000), tOld);
    std::string strLog = Run(UploadTaskIn, Row({"/huge.bin", "/huge.bin", "5000"}));
    LargeObject_SetLimitsForTests(nullptr);
    EXPECT_NE(std::string::npos, strLog.find(kTooLargeForCloud)) << strLog;
    EXPECT_EQ(0, testcloud::Counter(s.u, "proxy:PUT huge.bin"));
    EXPECT_FALSE(testcloud::SwiftHead(s.u, "huge.bin").ok());
    EXPECT_TRUE(Table("RemoteFiles").empty());
    EXPECT_TRUE(Table("SyncFiles").empty());
}

TEST_F(TasksTest, UpdateOfATouchedFileAdoptsTheLocalTimeWithoutATransfer)
{
    Put("/t.txt", "same");
    WriteLocal("/t.txt", "same", tOld);
    IndexBoth("/t.txt");
    std::unique_ptr<VapraApiFile> apBefore = Remote("/t.txt");
    std::string strStamp = testcloud::SwiftHead(s.u, "t.txt").header("x-timestamp");
    Record("/t.txt", apBefore->getTime(), 4);
    std::string strLog = Run(UpdateTaskIn, UpdateRow("/t.txt", apBefore->getTime(), 4));
    EXPECT_NE(std::string::npos, strLog.find("Update /t.txt sha1 is match")) << strLog;
    EXPECT_EQ(strStamp, testcloud::SwiftHead(s.u, "t.txt").header("x-timestamp"));  // not written again
    EXPECT_EQ(tOld, VapraApiFSM::GetRemoteModifyTime("/t.txt", apBefore->getSha1(), apBefore->getTime()));
    EXPECT_EQ(tOld, Remote("/t.txt")->getTime());
    EXPECT_EQ(tOld, Table("RemoteFiles")["/t.txt"].llTime);
}

// Which side changed since the sync record decides the direction; both or neither: nothing.
TEST_F(TasksTest, UpdateCopiesTheChangedSideOverTheUnchangedOne)
{
    struct Case {
        const char *pszName;
        bool bLocalChanged, bRemoteChanged;
    } aCases[] = {{"/local-changed.txt", true, false},
                  {"/cloud-changed.txt", false, true},
                  {"/both-changed.txt", true, true}};
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        std::string strPath = c.pszName;
        Put(strPath, "base");
        long long tRemoteBase = Remote(strPath)->getTime();
        WriteLocal(strPath, "base", tRemoteBase);
        // The sync record: the state both sides had.
        Record(strPath, tRemoteBase, 4);
        if (c.bRemoteChanged) {
            sleep(1);  // a new upload second
            Put(strPath, "changed in the cloud");
        }
        if (c.bLocalChanged)
            WriteLocal(strPath, "changed on the NAS, longer", tOld);
        IndexBoth(strPath);
        std::unique_ptr<VapraApiFile> apR = Remote(strPath);
        long long tRemote = apR->getTime(), llRemoteSize = apR->getSize();
        std::string strLog = Run(UpdateTaskIn, UpdateRow(strPath, tRemoteBase, 4));

        std::string strCloud = testcloud::SwiftGet(s.u, strPath).body;
        std::string strLocal = remotetest::ReadFile(Local(strPath));
        std::map<std::string, RowOf> sync = Table("SyncFiles");
        if (c.bLocalChanged && c.bRemoteChanged) {
            EXPECT_NE(std::string::npos, strLog.find("Confused file")) << strLog;
            EXPECT_EQ("changed in the cloud", strCloud);
            EXPECT_EQ("changed on the NAS, longer", strLocal);
            EXPECT_EQ(tRemoteBase, sync[strPath].llTime);
        } else if (c.bLocalChanged) {
            EXPECT_EQ("changed on the NAS, longer", strCloud) << strLog;
            EXPECT_EQ(tOld, sync[strPath].llTime);
            EXPECT_EQ(26, sync[strPath].llSize);
            EXPECT_EQ(tOld, Table("RemoteFiles")[strPath].llTime);
        } else {
            EXPECT_EQ("changed in the cloud", strLocal);
            EXPECT_EQ(tRemote, sync[strPath].llTime);
            EXPECT_EQ(llRemoteSize, sync[strPath].llSize);
            EXPECT_EQ(tRemote, Table("LocalFiles")[strPath].llTime);
            struct stat st;
            ASSERT_EQ(0, stat(Local(strPath).c_str(), &st));
            EXPECT_EQ(tRemote, st.st_mtime);
        }
    }
}

TEST_F(TasksTest, UpdateWithAnOutOfDateRowOnlyRefreshesTheIndex)
{
    Put("/stale.txt", "cloud");
    WriteLocal("/stale.txt", "local", tOld);
    IndexBoth("/stale.txt");
    TableList *pRow = UpdateRow("/stale.txt", 1, 1);
    // Edited again after the planner looked.
    WriteLocal("/stale.txt", "local, edited again", tOld + 60);
    std::string strLog = Run(UpdateTaskIn, pRow);
    EXPECT_NE(std::string::npos, strLog.find("File is Modified skip.")) << strLog;
    EXPECT_EQ("cloud", testcloud::SwiftGet(s.u, "stale.txt").body);
    std::map<std::string, RowOf> local = Table("LocalFiles");
    EXPECT_EQ(tOld + 60, local["/stale.txt"].llTime);
    EXPECT_EQ(19, local["/stale.txt"].llSize);
}

// A new file whose path got an object in the cloud since the last listing: nothing is
// replaced, and the cloud's row is written so the next cycle meets both versions.
TEST_F(TasksTest, UploadOfANewFileNeverReplacesAnObjectItHasNotSeen)
{
    Put("/met.txt", "written in the cloud");
    WriteLocal("/met.txt", "written on the NAS", tOld);
    std::string strLog = Run(UploadTaskIn, Row({"/met.txt", "/met.txt", "18"}));
    EXPECT_EQ("written in the cloud", testcloud::SwiftGet(s.u, "met.txt").body);
    std::map<std::string, RowOf> remote = Table("RemoteFiles");
    ASSERT_EQ(1u, remote.count("/met.txt")) << strLog;
    EXPECT_EQ(20, remote["/met.txt"].llSize);
    EXPECT_TRUE(Table("SyncFiles").empty());
    EXPECT_FALSE(Backoff_IsWaiting("/met.txt"));  // not a failure: verification takes it next
}

// Different contents at one path with no record: the local file is moved aside only when
// nothing has written it for a quiet period (scaled here to 0.1 s).
TEST_F(TasksTest, VerificationMovesAsideOnlyAFileNothingIsWriting)
{
    Put("/v.txt", "cloud version");
    WriteLocal("/v.txt", "local version", time(nullptr) + 3600);  // written "now" as far as its time goes
    IndexBoth("/v.txt");
    auto VerifyRow = [&] {
        std::unique_ptr<LocalFile> apL = LocalEntry("/v.txt");
        std::unique_ptr<VapraApiFile> apR = Remote("/v.txt");
        return Row({"/v.txt", "/v.txt", Str(apL->getTime()), Str(apR->getTime())});
    };
    std::string strLog = Run(VerifyTaskIn, VerifyRow());
    EXPECT_NE(std::string::npos, strLog.find("still changing")) << strLog;
    EXPECT_EQ("local version", remotetest::ReadFile(Local("/v.txt")));
    EXPECT_FALSE(remotetest::Exists(Local("/v(1).txt")));
    EXPECT_TRUE(Backoff_IsWaiting("/v.txt"));

    // Quiet now: moved aside under the conflict name.
    WriteLocal("/v.txt", "local version", tOld);
    usleep(3 * LocalFSM_QuietMs() * 1000);
    IndexBoth("/v.txt");
    strLog = Run(VerifyTaskIn, VerifyRow());
    EXPECT_EQ("local version", remotetest::ReadFile(Local("/v(1).txt"))) << strLog;
    EXPECT_FALSE(remotetest::Exists(Local("/v.txt")));
}

// Files whose identity moved away from their record while time and size did not: a digest
// tells a change of metadata only (the record takes the new identity, nothing is sent) from
// a rewrite that kept its time, which the modified-file pass then uploads.
TEST_F(TasksTest, DigestCheckTellsAMetadataChangeFromARewriteThatKeptItsTime)
{
    for (const char *psz : {"/meta.txt", "/rewrite.txt"}) {
        Put(psz, "version one");
        WriteLocal(psz, "version one", tOld);
        std::unique_ptr<VapraApiFile> apR = Remote(psz);
        ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime(psz, apR->getSha1(), tOld));
        IndexBoth(psz);
    }
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    std::string strStamp = testcloud::SwiftHead(s.u, "meta.txt").header("x-timestamp");

    ASSERT_EQ(0, chmod(Local("/meta.txt").c_str(), 0600));
    WriteLocal("/rewrite.txt", "version two", tOld);
    for (const char *psz : {"/meta.txt", "/rewrite.txt"})
        ASSERT_EQ(0, UpdateFileInfo(LocalEntry(psz).get(), "LocalFiles"));
    EXPECT_EQ(2, CheckLocalDigestsIn(ctx));

    struct stat st;
    ASSERT_EQ(0, stat(Local("/meta.txt").c_str(), &st));
    EXPECT_EQ(1, GetResultNumber("FROM SyncFiles WHERE PATH = '/meta.txt' AND CTIMENS = %lld;",
                                 FileIdentity_FromStat(st).llCtimeNs));
    EXPECT_EQ(
        1,
        GetResultNumber(
            "FROM LocalFiles l JOIN SyncFiles s ON l.PATH = s.PATH WHERE l.PATH = '/meta.txt' AND l.DIGEST = s.DIGEST;"));
    EXPECT_EQ(
        1,
        GetResultNumber(
            "FROM LocalFiles l JOIN SyncFiles s ON l.PATH = s.PATH WHERE l.PATH = '/rewrite.txt' AND l.DIGEST <> s.DIGEST;"));
    EXPECT_EQ(0, CheckLocalDigestsIn(ctx));  // settled: nothing to read again

    FindModifiedFilesIn(ctx, "LocalFiles");
    EXPECT_EQ("version two", testcloud::SwiftGet(s.u, "rewrite.txt").body);
    EXPECT_EQ(strStamp, testcloud::SwiftHead(s.u, "meta.txt").header("x-timestamp"));
}

// Deletion on either side: a re-check against the sync record first, then the rows go.
TEST_F(TasksTest, DeleteTaskRechecksAndRemovesTheRowsOfItsSide)
{
    for (bool bLocal : {true, false}) {
        SCOPED_TRACE(bLocal ? "local" : "remote");
        FileSystemManager *pSide = bLocal ? ctx.pLocal : ctx.pRemote;
        const char *pszTable = bLocal ? "LocalFiles" : "RemoteFiles";
        std::string strDir = bLocal ? "/l" : "/r";
        auto Make = [&](const std::string &strPath) -> long long {
            if (bLocal) {
                WriteLocal(strPath, "x", tOld);
                EXPECT_EQ(0, InsertFileInfo(LocalEntry(strPath).get(), "LocalFiles"));
                return tOld;
            }
            Put(strPath, "x");
            EXPECT_EQ(0, InsertFileInfo(Remote(strPath).get(), "RemoteFiles"));
            return Remote(strPath)->getTime();
        };
        auto Exists = [&](const std::string &strPath) {
            return bLocal ? remotetest::Exists(Local(strPath)) : testcloud::SwiftHead(s.u, strPath).ok();
        };

        // Modified after the sync record: kept.
        long long tMod = Make(strDir + "/modified.txt");
        Record(strDir + "/modified.txt", tMod - 100, 1);
        std::string strLog = Run(DeleteTaskIn, pSide,
                                 Row({strDir + "/modified.txt", strDir + "/modified.txt", Str(tMod - 100),
                                      strDir}));
        EXPECT_NE(std::string::npos, strLog.find("File was Modified")) << strLog;
        EXPECT_TRUE(Exists(strDir + "/modified.txt"));
        EXPECT_EQ(1u, Table(pszTable).count(strDir + "/modified.txt"));

        // Rewritten within the recorded second: the recorded size (fifth column) tells.
        long long tSameSecond = Make(strDir + "/same-second.txt");
        Record(strDir + "/same-second.txt", tSameSecond, 7);
        strLog = Run(DeleteTaskIn, pSide,
                     Row({strDir + "/same-second.txt", strDir + "/same-second.txt", Str(tSameSecond), strDir,
                          "7"}));
        EXPECT_NE(std::string::npos, strLog.find("File was Modified")) << strLog;
        EXPECT_TRUE(Exists(strDir + "/same-second.txt"));

        // Rewritten keeping its size and time (as cp -p does): the recorded local identity
        // (columns 5 to 7) tells.
        if (bLocal) {
            long long tKept = Make(strDir + "/kept-time.txt");
            struct stat st;
            ASSERT_EQ(0, stat(Local(strDir + "/kept-time.txt").c_str(), &st));
            FileIdentity id = FileIdentity_FromStat(st);
            WriteLocal(strDir + "/kept-time.txt", "y", tOld);
            strLog = Run(DeleteTaskIn, pSide,
                         Row({strDir + "/kept-time.txt", strDir + "/kept-time.txt", Str(tKept), strDir, "1",
                              Str(id.llMtimeNs), Str(id.llCtimeNs), Str(id.llInode)}));
            EXPECT_NE(std::string::npos, strLog.find("File was Modified")) << strLog;
            EXPECT_EQ("y", remotetest::ReadFile(Local(strDir + "/kept-time.txt")));
        }

        // Gone before the task ran: nothing deleted.
        strLog = Run(DeleteTaskIn, pSide,
                     Row({strDir + "/vanished.txt", strDir + "/vanished.txt", Str(tMod), strDir}));
        EXPECT_NE(std::string::npos, strLog.find("Get FileInfo Fail")) << strLog;

        // Unchanged since the sync: deleted, with its rows.
        long long tSame = Make(strDir + "/same.txt");
        Record(strDir + "/same.txt", tSame, 1);
        strLog = Run(DeleteTaskIn, pSide, Row({strDir + "/same.txt", strDir + "/same.txt", Str(tSame), strDir}));
        EXPECT_NE(std::string::npos, strLog.find("success")) << strLog;
        EXPECT_FALSE(Exists(strDir + "/same.txt"));
        EXPECT_EQ(0u, Table(pszTable).count(strDir + "/same.txt"));
        EXPECT_EQ(0u, Table("SyncFiles").count(strDir + "/same.txt"));
    }
}

// A folder deleted in the cloud: the NAS keeps what is new or changed (and the folder), and
// only rows below the folder's own path go ("_" is no wildcard).
TEST_F(TasksTest, LocalFolderDeletionKeepsNewAndChangedFiles)
{
    for (const char *psz : {"/a_b/same.txt", "/a_b/sub/same2.txt", "/aXb/other.txt"}) {
        WriteLocal(psz, "synced", tOld);
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(psz).get(), "LocalFiles"));
        Record(psz, tOld, 6);
    }
    for (const char *psz : {"/a_b", "/a_b/sub", "/aXb"}) {
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(psz).get(), "LocalFiles"));
        Record(psz, 0, 0, true);
    }
    // Unchanged folder first: it goes with everything below it.
    std::string strLog = Run(DelFolderTaskIn, ctx.pLocal, Row({"/a_b", "/a_b", "0", "/"}));
    EXPECT_FALSE(remotetest::Exists(Local("/a_b")));
    std::map<std::string, RowOf> local = Table("LocalFiles"), sync = Table("SyncFiles");
    for (const char *psz : {"/a_b", "/a_b/same.txt", "/a_b/sub", "/a_b/sub/same2.txt"}) {
        EXPECT_EQ(0u, local.count(psz)) << psz;
        EXPECT_EQ(0u, sync.count(psz)) << psz;
    }
    EXPECT_EQ(1u, local.count("/aXb/other.txt"));
    EXPECT_EQ(1u, sync.count("/aXb/other.txt"));
    EXPECT_EQ(1u, sync.count("/aXb"));

    // Now with a new file and a changed one inside.
    for (const char *psz : {"/keep/same.txt", "/keep/changed.txt"}) {
        WriteLocal(psz, "synced", tOld);
        Record(psz, tOld, 6);
    }
    Record("/keep", 0, 0, true);
    WriteLocal("/keep/changed.txt", "changed meanwhile", tOld + 5);
    WriteLocal("/keep/deep/new.txt", "new meanwhile", tOld);
    Run(DelFolderTaskIn, ctx.pLocal, Row({"/keep", "/keep", "0", "/"}));
    EXPECT_FALSE(remotetest::Exists(Local("/keep/same.txt")));
    EXPECT_EQ("changed meanwhile", remotetest::ReadFile(Local("/keep/changed.txt")));
    EXPECT_EQ("new meanwhile", remotetest::ReadFile(Local("/keep/deep/new.txt")));
    // Without sync records what was kept counts as new and goes up again.
    sync = Table("SyncFiles");
    EXPECT_EQ(0u, sync.count("/keep"));
    EXPECT_EQ(0u, sync.count("/keep/changed.txt"));
}

// The NAS copy of a file goes only when the cloud confirms its deletion at that moment. The
// listing a deletion is decided from can be older than the object: an upload of the same path
// settled while the listing ran (its row then taken out by the listing), or a folder marker
// deleted in the cloud while an object below it stays. Deleting the NAS copy then loses
// whatever is written to it afterwards, and the object comes back as a download of the old
// version.
TEST_F(TasksTest, NasCopiesGoOnlyWhenTheCloudConfirmsTheDeletion)
{
    // A single file whose cloud row is missing though the object is there.
    WriteLocal("/still/back.txt", "synced", tOld);
    ASSERT_EQ(0, InsertFileInfo(LocalEntry("/still/back.txt").get(), "LocalFiles"));
    Record("/still/back.txt", tOld, 6);
    Put("/still/back.txt", "synced");
    std::string strLog = Run(DeleteTaskIn, ctx.pLocal,
                             Row({"/still/back.txt", "/still/back.txt", Str(tOld), "/still", "6"}));
    EXPECT_NE(std::string::npos, strLog.find("still in the cloud")) << strLog;
    EXPECT_EQ("synced", remotetest::ReadFile(Local("/still/back.txt")));
    EXPECT_EQ(1u, Table("RemoteFiles").count("/still/back.txt")) << "the found object's row is written back";
    EXPECT_EQ(1u, Table("SyncFiles").count("/still/back.txt"));

    // A folder whose marker is gone from the cloud: what the cloud still holds below it stays
    // on the NAS (and the folder with it); what the cloud confirms gone is removed.
    for (const char *psz : {"/busy/kept.log", "/busy/gone.txt"}) {
        WriteLocal(psz, "synced", tOld);
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(psz).get(), "LocalFiles"));
        Record(psz, tOld, 6);
    }
    Record("/busy", 0, 0, true);
    Put("/busy/kept.log", "synced");
    strLog = Run(DelFolderTaskIn, ctx.pLocal, Row({"/busy", "/busy", "0", "/"}));
    EXPECT_NE(std::string::npos, strLog.find("Keep /busy/kept.log: still in the cloud")) << strLog;
    EXPECT_EQ("synced", remotetest::ReadFile(Local("/busy/kept.log")));
    EXPECT_FALSE(remotetest::Exists(Local("/busy/gone.txt")));
    EXPECT_EQ(1u, Table("RemoteFiles").count("/busy/kept.log"));
}

// A NAS removal asks the cloud first, a round trip in which a program may write to the file:
// the file goes only if it is still the version judged unchanged before the lookup. Each case
// holds the lookup's answer (the cloud confirms the deletion), appends meanwhile, and expects
// the file kept whole; the folder deletion then keeps the folder too.
TEST_F(TasksViaProxyTest, NasRemovalKeepsAFileWrittenWhileTheCloudWasAsked)
{
    struct Case {
        const char *pszFolder;
        bool bFolderTask;
    };
    for (const Case &c : {Case{"/single", false}, Case{"/folder", true}}) {
        std::string strPath = std::string(c.pszFolder) + "/writing.log";
        SCOPED_TRACE(strPath);
        WriteLocal(strPath, "line 0\n", tOld);
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(strPath).get(), "LocalFiles"));
        Record(strPath, tOld, 7);
        Record(c.pszFolder, 0, 0, true);
        const std::string strGate = std::string("look") + (c.bFolderTask ? "-folder" : "-file");
        testcloud::ProxyFault f;
        f.container = true;
        f.query = "prefix=" + strPath.substr(1) + "&";
        f.hold = strGate;
        ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
        std::string strLog;
        std::thread task([&] {
            strLog = c.bFolderTask
                         ? Run(DelFolderTaskIn, ctx.pLocal, Row({c.pszFolder, c.pszFolder, "0", "/"}))
                         : Run(DeleteTaskIn, ctx.pLocal, Row({strPath, strPath, Str(tOld), c.pszFolder, "7"}));
        });
        for (int i = 0; i < 900 && testcloud::Held(s.u, strGate) == 0; ++i)
            usleep(100000);
        EXPECT_EQ(1, testcloud::Held(s.u, strGate));
        {
            FILE *pf = fopen(Local(strPath).c_str(), "ab");
            ASSERT_TRUE(pf);
            ASSERT_EQ(7u, fwrite("line 1\n", 1, 7, pf));
            ASSERT_EQ(0, fclose(pf));
        }
        ASSERT_EQ(0, testcloud::ReleaseProxyGate(s.u, strGate));
        task.join();
        EXPECT_EQ("line 0\nline 1\n", remotetest::ReadFile(Local(strPath))) << strLog;
        EXPECT_EQ(1u, Table("LocalFiles").count(strPath));
    }
}

// A folder deleted in the cloud while an upload of a file in it arrived there afterwards (a
// program writing the file, the upload taken in a pause), and the file written on since. The
// file is kept, and so is its record, for the cloud holds the recorded version: the change is
// an update of it. Without the record the two versions would meet as strangers, and the
// verification would move the file, still open in its program, away from its name and bring
// the older version down in its place.
TEST_F(TasksTest, FolderDeletionKeepsTheRecordOfAFileTheCloudStillHolds)
{
    const std::string strPath = "/busy/growing.log";
    WriteLocal(strPath, "line 0\n", tOld);
    Run(UploadTaskIn, Row({strPath, strPath, "7"}));
    ASSERT_EQ(1u, Table("SyncFiles").count(strPath));
    WriteLocal("/busy/old.txt", "synced", tOld);  // its object went with the folder
    Record("/busy/old.txt", tOld, 6);
    Record("/busy", 0, 0, true);
    for (const char *psz : {"/busy", "/busy/old.txt"})
        ASSERT_EQ(0, InsertFileInfo(LocalEntry(psz).get(), "LocalFiles"));
    {
        FILE *pf = fopen(Local(strPath).c_str(), "ab");
        ASSERT_TRUE(pf);
        ASSERT_EQ(7u, fwrite("line 1\n", 1, 7, pf));
        ASSERT_EQ(0, fclose(pf));
    }
    struct stat stBefore;
    ASSERT_EQ(0, stat(Local(strPath).c_str(), &stBefore));
    ASSERT_EQ(0, InsertFileInfo(LocalEntry(strPath).get(), "LocalFiles"));

    Run(DelFolderTaskIn, ctx.pLocal, Row({"/busy", "/busy", "0", "/"}));
    EXPECT_FALSE(remotetest::Exists(Local("/busy/old.txt")));
    std::map<std::string, RowOf> sync = Table("SyncFiles");
    EXPECT_EQ(0u, sync.count("/busy")) << "the folder is made in the cloud again";
    EXPECT_EQ(0u, sync.count("/busy/old.txt"));
    EXPECT_EQ(1u, sync.count(strPath));

    // The next cycle, once the file has been quiet: no first meeting, an update.
    usleep(3 * LocalFSM_QuietMs() * 1000);
    EXPECT_EQ(0, VerifyFilesIn(ctx));
    bReSync = false;
    FindModifiedFilesIn(ctx, "LocalFiles");
    EXPECT_EQ("line 0\nline 1\n", testcloud::SwiftGet(s.u, strPath).body);
    struct stat stAfter;
    ASSERT_EQ(0, stat(Local(strPath).c_str(), &stAfter));
    EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << "the file stays at its name";
    EXPECT_FALSE(remotetest::Exists(Local("/busy/growing(1).log")));
}

// The planner queues a task for a deleted folder and for each folder below it, and they run
// side by side: parts of the tree vanishing under one task must count as removed, or the
// surviving top folder would be taken as kept and created in the cloud again.
TEST_F(TasksTest, NestedLocalFolderDeletionsSideBySideRemoveTheWholeTree)
{
    for (int iRound = 0; iRound < 10; ++iRound) {
        const std::vector<std::string> vecFolders = {"/p", "/p/q", "/p/q/r"};
        for (const std::string &strFolder : vecFolders)
            for (int i = 0; i < 5; ++i) {
                std::string strFile = strFolder + "/f" + std::to_string(i) + ".txt";
                WriteLocal(strFile, "synced", tOld);
                Record(strFile, tOld, 6);
            }
        for (const std::string &strFolder : vecFolders)
            Record(strFolder, 0, 0, true);
        std::vector<std::thread> vecTasks;
        for (const std::string &strFolder : vecFolders)
            vecTasks.emplace_back([this, strFolder] {
                DelFolderTaskIn(ctx, Row({strFolder, strFolder, "0", Parent(strFolder)}), ctx.pLocal);
            });
        for (std::thread &th : vecTasks)
            th.join();
        ASSERT_FALSE(remotetest::Exists(Local("/p"))) << "round " << iRound;
        std::map<std::string, RowOf> sync = Table("SyncFiles");
        for (const auto &kv : sync)
            EXPECT_NE(0u, kv.first.rfind("/p", 0)) << kv.first << " round " << iRound;
    }
}

// A folder deleted on the NAS: after the folder task and the file-deletion pass of the same
// cycle nothing of the tree is left in the cloud except what changed there since the sync.
TEST_F(TasksTest, RemoteFolderDeletionLeavesNothingOfTheTreeButChangedFiles)
{
    ASSERT_TRUE(testcloud::SwiftMkdir(s.u, "gone").ok());
    ASSERT_TRUE(testcloud::SwiftMkdir(s.u, "gone/sub").ok());
    Put("/gone/a.txt", "a");
    Put("/gone/sub/b.txt", "b");
    Put("/gone/changed.txt", "c");
    Put("/gone_not/x.txt", "x");
    for (const char *psz :
         {"/gone", "/gone/sub", "/gone/a.txt", "/gone/sub/b.txt", "/gone/changed.txt", "/gone_not/x.txt"}) {
        std::unique_ptr<VapraApiFile> ap = Remote(psz);
        ASSERT_TRUE(ap) << psz;
        ASSERT_EQ(0, InsertFileInfo(ap.get(), "RemoteFiles"));
        // The record of changed.txt is older than the object: changed in the cloud since.
        Record(psz, std::string(psz) == "/gone/changed.txt" ? ap->getTime() - 50 : ap->getTime(), ap->getSize(),
               ap->isFolder());
    }
    WriteLocal("/gone_not/x.txt", "x", Remote("/gone_not/x.txt")->getTime());
    ASSERT_EQ(0, InsertFileInfo(LocalEntry("/gone_not").get(), "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(LocalEntry("/gone_not/x.txt").get(), "LocalFiles"));

    Run(DelFolderTaskIn, ctx.pRemote, Row({"/gone", "/gone", "0", "/"}));
    Run(DelFolderTaskIn, ctx.pRemote, Row({"/gone/sub", "/gone/sub", "0", "/gone"}));
    testing::internal::CaptureStderr();
    FindDelFilesIn(ctx, "LocalFiles", "RemoteFiles", "SyncFiles", ctx.pRemote);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> vecLeft = testcloud::SwiftList(s.u);
    EXPECT_EQ((std::vector<std::string>{"gone/changed.txt", "gone_not/x.txt"}), vecLeft);
    std::map<std::string, RowOf> remote = Table("RemoteFiles");
    EXPECT_EQ(0u, remote.count("/gone/a.txt"));
    EXPECT_EQ(0u, remote.count("/gone/sub/b.txt"));
    EXPECT_EQ(1u, remote.count("/gone_not/x.txt"));
}

TEST_F(TasksTest, CreatingAnExistingFolderRecordsItWithTimeZero)
{
    ASSERT_EQ(0, mkdir(Local("/exists").c_str(), 0755));
    Run(CreateFolerTaskIn, ctx.pLocal, Row({"/exists"}), false);
    ASSERT_TRUE(testcloud::SwiftMkdir(s.u, "exists").ok());
    Run(CreateFolerTaskIn, ctx.pRemote, Row({"/exists"}), false);
    Run(CreateFolerTaskIn, ctx.pRemote, Row({"/new one/inner"}), false);
    for (const char *pszTable : {"LocalFiles", "RemoteFiles"}) {
        std::map<std::string, RowOf> t = Table(pszTable);
        ASSERT_EQ(1u, t.count("/exists")) << pszTable;
        EXPECT_EQ(0, t["/exists"].llTime) << pszTable;
        EXPECT_TRUE(t["/exists"].bFolder) << pszTable;
    }
    EXPECT_TRUE(testcloud::SwiftHead(s.u, "new one/inner").ok());
    EXPECT_EQ(1u, Table("RemoteFiles").count("/new one/inner"));
}

}  // namespace
