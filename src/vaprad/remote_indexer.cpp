// The remote indexer: keeps RemoteFiles equal to the cloud container. Each pass lists the
// whole container (1,000 elements per request, first-level folders side by side) into a
// snapshot table, then merges it into the index with SQL: new files, new folders, vanished
// entries at every depth, changed entries.
// A pass whose listing fails part-way leaves the index untouched.
//
// The pass does not hold the database mutex while it talks to the cloud; it takes it only
// around each batch of statements, which runs as one transaction (one commit per batch
// instead of one per row).
#include "remote_indexer.h"
#include "remote_indexer_int.h"
#include "vapra_errors.h"
#include "vaprad.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filetable.h"
#include "guard_state.h"
#include "large_object.h"
#include "localfsm.h"
#include "manifest_cache.h"
#include "summary.h"
#include "vapra_api.h"
#include "vapra_fsm.h"
#include "vapra_util.h"

static const int kBatchRows = 512;         // rows per merge statement
static const size_t kSnapshotBatch = 500;  // listed entries per snapshot transaction
static const int kListThreads = 4;         // parts of the container listed side by side
static const long kRetryMs = 20000;        // pause after a failed pass
static const long kRelistMs = 5000;        // one of the 120 pauses between passes
static const int kRelistSlices = 120;

bool RemoteIndexer_StopRequested() { return g_bStopping; }

// Sleeps Vapra_ScaledMs(lMs), waking early when a stop is requested.
static void PauseMs(long lMs) { Vaprad_Wait(lMs); }

namespace {

// One listed entry, copied out of the listing so it can be written in a later batch.
struct SnapshotRow {
    std::string strID, strName, strPath, strParent, strDigest;
    long long iSize, tTime;
    long long llStorageNs;  // the storage's own time (tTime may come from the time map)
    bool bFolder;
};

// Writes the buffered rows into the snapshot in one transaction. Names are unique in a
// container, so the row of a path is simply replaced (no search by ID over the table).
int FlushSnapshot(const char *pszTable, std::vector<SnapshotRow> &rows)
{
    if (rows.empty())
        return 0;
    FileTableTransaction batch;
    if (!batch.IsOpen())
        return -1;
    for (const SnapshotRow &r : rows) {
        if (SendQuery(nullptr,
                      "INSERT OR REPLACE INTO %s (FID,ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,DIGEST,MTIMENS) "
                      "VALUES (NULL, '%q', '%q', '%q', '%q', %lld, %lld, %d, '%q', %lld );",
                      pszTable, r.strID.c_str(), r.strName.c_str(), r.strPath.c_str(), r.strParent.c_str(),
                      r.iSize, r.tTime, r.bFolder ? 1 : 0, r.strDigest.c_str(), r.llStorageNs) != 0) {
            DIAG_LOG("INSERT Error\n");
            return -1;
        }
    }
    rows.clear();
    return batch.Commit();
}

// The folder path without a trailing "/" ("/" stays "/"); -22 when it does not fit.
int FolderPathOf(char *pszDirPath, const char *pszDir, size_t iLeng)
{
    if (!pszDirPath || !pszDir) {
        DIAG_LOG("NULL Value\n");
        return kErrInvalid;
    }
    size_t iLen = strlen(pszDir);
    if (iLen >= iLeng) {
        DIAG_LOG("Path is too long\n");
        return kErrInvalid;
    }
    memcpy(pszDirPath, pszDir, iLen + 1);
    if (iLen > 1 && pszDirPath[iLen - 1] == '/')
        pszDirPath[iLen - 1] = '\0';
    return 0;
}

const char *Val(TableList *pRow, int i)
{
    const char *psz = pRow->GetValue(i);
    return psz ? psz : "";
}

// The longest name of one component, and of a whole path, that a local path can hold.
const size_t kLocalNameMax = 255;
const size_t kLocalPathMax = 4095;

// True when a cloud path can exist in the sync folder: no empty component, no trailing "/",
// no "." or ".." component, no component longer than a file name may be, and short enough
// to be appended to the sync root.
bool HasLocalForm(const char *pszPath)
{
    size_t iLen = pszPath ? strlen(pszPath) : 0;
    if (iLen == 0 || strstr(pszPath, "//") != nullptr)
        return false;
    if (iLen > 1 && pszPath[iLen - 1] == '/')
        return false;
    const char *pszRoot = g_pLocalFSM ? g_pLocalFSM->pszRootPath : nullptr;
    if (iLen + (pszRoot ? strlen(pszRoot) : 0) > kLocalPathMax)
        return false;
    for (const char *p = pszPath; *p;) {
        while (*p == '/')
            ++p;
        size_t iPart = strcspn(p, "/");
        if (iPart > kLocalNameMax || (iPart == 1 && p[0] == '.') || (iPart == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += iPart;
    }
    return true;
}

// One log line per cloud name left out, however many passes meet it (up to a bound, so a
// container full of such names cannot grow the set without end).
void LogLeftOut(const char *pszPath)
{
    Guard_ReportCloudName(pszPath);
    static std::mutex s_mtx;
    static std::set<std::string> s_setLogged;
    {
        std::lock_guard<std::mutex> guard(s_mtx);
        if (s_setLogged.size() >= 10000 || !s_setLogged.insert(pszPath).second)
            return;
    }
    DIAG_LOG("Skip cloud name without a local form %s\n", pszPath);
}

// Takes every regular entry of a listing into the snapshot, 500 rows per transaction.
// 0, or the listing's or the database's failure. With pParts, the "subdir" entries of a
// delimited listing are collected as prefixes ("a/") instead.
int DrainListing(VapraApiFSM *pFSM, VapraApiFileList *pList, const char *pszTable,
                 std::vector<std::string> *pParts)
{
    std::vector<SnapshotRow> rows;
    rows.reserve(kSnapshotBatch);
    while (pList->HasNext()) {
        if (RemoteIndexer_StopRequested())
            return -1;
        VapraApiFile *pEntry = pList->GetFileInfo();
        if (pEntry->isRegularFile() && !HasLocalForm(pEntry->getFullPath())) {
            // No local file can have such a name: downloading it would fail every cycle.
            LogLeftOut(pEntry->getFullPath());
        } else if (pEntry->isRegularFile()) {
            // A large object's row carries its content's digest, not the manifest's.
            int iResolved = pFSM->ResolveDigest(pEntry);
            if (iResolved != 0)
                return iResolved;
            const char *pszDigest = pEntry->getSha1();
            rows.push_back(SnapshotRow{pEntry->getID(), pEntry->getName(), pEntry->getFullPath(),
                                       pEntry->getParentPath(), pszDigest ? pszDigest : "", pEntry->getSize(),
                                       pEntry->getTime(), pEntry->tMTime * 1000000000LL, pEntry->isFolder()});
            if (rows.size() >= kSnapshotBatch && FlushSnapshot(pszTable, rows) != 0)
                return -1;
        } else if (pParts) {
            pParts->push_back(std::string(pEntry->szID) + "/");
        }
        int iRet = pList->Next();
        if (iRet < 0)
            return iRet;
    }
    return FlushSnapshot(pszTable, rows);
}

// Lists the whole container into the snapshot in parts, every request asking for a page of
// elements: the top level with a delimiter (its objects go in at once, each first-level
// prefix "a/" becomes a part), then the parts, each a plain prefix listing, on up to
// kListThreads threads. The parts are disjoint and together hold every name, so the
// snapshot equals one listing of the container; each request's wait for the storage is
// what bounds a pass, and the parts wait side by side. Any failure fails the snapshot.
int SnapshotContainer(VapraApiFSM *pFSM, const char *pszTable)
{
    std::vector<std::string> parts;
    {
        std::unique_ptr<VapraApiFileList> apTop(pFSM->List("/", "&delimiter=/"));
        if (!apTop) {
            DIAG_LOG("Get List Error\n");
            return -1;
        }
        int iRet = DrainListing(pFSM, apTop.get(), pszTable, &parts);
        if (iRet != 0)
            return iRet;
    }

    std::mutex mtxParts;
    size_t iNext = 0;
    int iResult = 0;
    auto worker = [&]() {
        for (;;) {
            std::string strPart;
            {
                std::lock_guard<std::mutex> guard(mtxParts);
                if (iResult != 0 || iNext >= parts.size())
                    return;
                strPart = parts[iNext++];
            }
            char szPrefix[4096 * 3];
            Url_EscapePath(szPrefix, strPart.c_str(), sizeof(szPrefix));
            std::string strQuery = std::string("&prefix=") + szPrefix;
            int iRet;
            std::unique_ptr<VapraApiFileList> apList(pFSM->List("/", strQuery.c_str()));
            if (!apList) {
                DIAG_LOG("Get List Error\n");
                iRet = -1;
            } else {
                iRet = DrainListing(pFSM, apList.get(), pszTable, nullptr);
            }
            if (iRet != 0) {
                DIAG_LOG("List %s error %d\n", strPart.c_str(), iRet);
                std::lock_guard<std::mutex> guard(mtxParts);
                if (iResult == 0)
                    iResult = iRet;
                return;
            }
        }
    };
    size_t iThreads = std::min(parts.size(), (size_t)kListThreads);
    std::vector<std::thread> threads;
    try {
        for (size_t i = 1; i < iThreads; ++i)
            threads.emplace_back(worker);
    } catch (...) {
        DIAG_LOG("Listing threads not started; listing on one\n");
    }
    worker();
    for (std::thread &th : threads)
        th.join();
    return iResult;
}

// Lists pszID into the snapshot table. 0, or the listing's or the database's failure.
int TakeSnapshot(VapraApiFSM *pFSM, const char *pszID, const char *pszTable)
{
    if (strcmp(pszID, "/") == 0)
        return SnapshotContainer(pFSM, pszTable);
    std::unique_ptr<VapraApiFileList> apList(pFSM->List(pszID));
    if (!apList) {
        DIAG_LOG("Get List Error\n");
        return -1;
    }
    return DrainListing(pFSM, apList.get(), pszTable, nullptr);
}

// Step: folders new in the listing enter the index with time 0 (the changed-entry step of
// the same pass then gives them their listed time).
int InsertNewFolders(const char *pszIndex, const char *pszSnap)
{
    DIAG_LOG("find new folders\n");
    for (;;) {
        FileTableTransaction batch;
        TableList *pList = nullptr;
        if (SendQuery(&pList,
                      "SELECT a.ID, a.name, a.path, a.parent, a.size, a.MTIME, a.isfolder FROM %s a "
                      "LEFT JOIN %s b on a.path = b.path WHERE b.path is NULL and a.isfolder = 1 LIMIT %d;",
                      pszSnap, pszIndex, kBatchRows) != 0) {
            delete pList;
            DIAG_LOG("Find New Folder Error\n");
            return -1;
        }
        if (!pList)
            return 0;
        std::unique_ptr<TableList> apList(pList);
        for (TableList *pRow = pList; pRow; pRow = pRow->pNext) {
            if (SendQuery(nullptr,
                          "INSERT into %s ( ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) VALUES "
                          "('%q', '%q', '%q', '%q', %s, %s, %s);",
                          pszIndex, Val(pRow, 0), Val(pRow, 1), Val(pRow, 2), Val(pRow, 3), Val(pRow, 4), "0",
                          Val(pRow, 6)) != 0) {
                DIAG_LOG("INSERT new Folder Error\n");
                return -1;
            }
        }
        if (batch.Commit() != 0)
            return -1;
    }
}

// Step: index rows missing from the listing go, at every depth below pszDirPath; a vanished
// folder takes the missing rows below it at once (a literal, case-sensitive prefix).
int RemoveVanished(const char *pszIndex, const char *pszSnap, const char *pszDirPath)
{
    DIAG_LOG("find deleted file or folder\n");
    bool bRoot = strcmp(pszDirPath, "/") == 0;
    for (;;) {
        FileTableTransaction batch;
        TableList *pList = nullptr;
        int iRet;
        if (bRoot)
            iRet = SendQuery(&pList,
                             "SELECT a.ID, a.name, a.path, a.parent, a.size, a.MTIME, a.isfolder FROM %s a "
                             "LEFT JOIN %s b on a.path = b.path WHERE b.ID is NULL LIMIT %d;",
                             pszIndex, pszSnap, kBatchRows);
        else
            iRet = SendQuery(&pList,
                             "SELECT a.ID, a.name, a.path, a.parent, a.size, a.MTIME, a.isfolder FROM %s a "
                             "LEFT JOIN %s b on a.path = b.path WHERE b.ID is NULL and "
                             "(a.parent = '%q' or (a.path >= '%q/' and a.path < '%q0')) LIMIT %d;",
                             pszIndex, pszSnap, pszDirPath, pszDirPath, pszDirPath, kBatchRows);
        if (iRet != 0) {
            delete pList;
            DIAG_LOG("Find Delete File/Folder Error\n");
            return -1;
        }
        if (!pList)
            return 0;
        std::unique_ptr<TableList> apList(pList);
        DIAG_LOG("Update Table delete Files\n");
        for (TableList *pRow = pList; pRow; pRow = pRow->pNext) {
            DIAG_LOG("D %s\t%s \n", Val(pRow, 0), Val(pRow, 2));
            if (SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", pszIndex, Val(pRow, 2)) != 0) {
                DIAG_LOG("Delete File/Folder Error\n");
                return -1;
            }
            // Below a vanished folder only rows that are gone too: objects still listed
            // under a vanished folder object are not deleted in the cloud.
            if (strcmp(Val(pRow, 6), "1") == 0 &&
                SendQuery(nullptr,
                          "DELETE FROM %s WHERE PATH >= '%q/' AND PATH < '%q0' AND "
                          "PATH NOT IN (SELECT PATH FROM %s);",
                          pszIndex, Val(pRow, 2), Val(pRow, 2), pszSnap) != 0) {
                DIAG_LOG("Delete Sub File/Folder Error\n");
                return -1;
            }
        }
        DIAG_LOG("Update Table delete Files End\n");
        if (batch.Commit() != 0)
            return -1;
    }
}

// Step: rows whose size, time or kind differ from the listing take the listed values.
int UpdateChanged(const char *pszIndex, const char *pszSnap, const char *pszDirPath)
{
    DIAG_LOG("modified file or folder %s\n", pszDirPath);
    for (;;) {
        FileTableTransaction batch;
        TableList *pList = nullptr;
        if (SendQuery(
                &pList,
                "SELECT a.ID, a.name, a.path, a.parent, a.size, a.MTIME, a.isfolder, a.DIGEST, a.MTIMENS FROM %s a ,%s b "
                "WHERE a.path = b.path and (not a.size = b.size or not a.MTIME = b.MTIME or "
                "not a.isfolder = b.isfolder or a.DIGEST IS NOT b.DIGEST or a.MTIMENS IS NOT b.MTIMENS ) LIMIT %d;",
                pszSnap, pszIndex, kBatchRows) != 0) {
            delete pList;
            DIAG_LOG("Find Modify File/Folder Error\n");
            return -1;
        }
        if (!pList)
            return 0;
        std::unique_ptr<TableList> apList(pList);
        DIAG_LOG("Update Table Modify Files or Folder\n");
        for (TableList *pRow = pList; pRow; pRow = pRow->pNext) {
            DIAG_LOG("M %s\t%s \n", Val(pRow, 0), Val(pRow, 2));
            if (SendQuery(nullptr,
                          "UPDATE %s SET ID = '%q',NAME = '%q',PARENT = '%q',SIZE = %s,MTIME = %s,"
                          "ISFOLDER = %s,DIGEST = %Q,MTIMENS = %s WHERE PATH = '%q';",
                          pszIndex, Val(pRow, 0), Val(pRow, 1), Val(pRow, 3), Val(pRow, 4), Val(pRow, 5),
                          Val(pRow, 6), pRow->iCol > 7 ? pRow->ppszColValue[7] : nullptr,
                          pRow->iCol > 8 && pRow->ppszColValue[8] ? pRow->ppszColValue[8] : "NULL",
                          Val(pRow, 2)) != 0) {
                DIAG_LOG("Update Modify File/Folder Error\n");
                return -1;
            }
        }
        DIAG_LOG("Update Table Modify Files or Folder End\n");
        if (batch.Commit() != 0)
            return -1;
    }
}

}  // namespace

int UpdateRemoteTableWith(VapraApiFSM *pFSM, const char *pszID, const char *pszDir, int ilevel,
                          const char *pszTableName)
{
    if (!pFSM || !pszID || !pszDir || !pszTableName)
        return kErrInvalid;
    DIAG_LOG("UpdateRemoteTable %d %s\n", ilevel, pszDir);
    char szSnap[64];
    snprintf(szSnap, sizeof(szSnap), "TmpTable%d", ilevel);
    char szDirPath[4096];
    int iRet = FolderPathOf(szDirPath, pszDir, sizeof(szDirPath));

    if (iRet == 0) {
        if (IsTableExist(szSnap))
            DeleteTable(szSnap);
        iRet = CreateFileInfoTable(szSnap);
        if (iRet != 0)
            DIAG_LOG("Create temp table error\n");
    }
    bool bWhole = strcmp(pszID, "/") == 0;
    if (iRet == 0 && bWhole) {
        ManifestCache_Load();
        LargeObject_PassBegin();
    }
    if (iRet == 0)
        iRet = TakeSnapshot(pFSM, pszID, szSnap);
    if (iRet == 0 && bWhole)
        LargeObject_PassEnd();
    if (iRet == 0) {
        DIAG_LOG("insert new files\n");
        iRet = SendQuery(
            nullptr,
            "INSERT into %s ( ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,DIGEST,MTIMENS) SELECT a.ID, a.name, "
            "a.path, a.parent, a.size, a.MTIME, a.isfolder, a.DIGEST, a.MTIMENS FROM %s a LEFT JOIN %s b on "
            "a.path = b.path WHERE b.path is NULL and a.isfolder = 0 ;",
            pszTableName, szSnap, pszTableName);
        if (iRet != 0)
            DIAG_LOG("Insert New File Error\n");
    }
    if (iRet == 0)
        iRet = InsertNewFolders(pszTableName, szSnap);
    if (iRet == 0)
        iRet = RemoveVanished(pszTableName, szSnap, szDirPath);
    if (iRet == 0)
        iRet = UpdateChanged(pszTableName, szSnap, szDirPath);

    if (iRet == 0 && bWhole)
        ManifestCache_AfterPass(pFSM, time(nullptr));

    DIAG_LOG("exit_update_tree\n");
    if (IsTableExist(szSnap))
        DeleteTable(szSnap);
    DIAG_LOG("UpdateRemoteTable Exit %d %s\n", ilevel, pszDir);
    return iRet;
}

int UpdateRemoteTable(const char *pszID, const char *pszDir, int ilevel, const char *pszTableName)
{
    return UpdateRemoteTableWith(g_pVapraFSM, pszID, pszDir, ilevel, pszTableName);
}

void *RemoteTableUpdater(void *)
{
    int iSID = -1;
    g_StatusM.Add(&iSID, StatusManagement::Top, "Indexing Remote Files...");
    while (!RemoteIndexer_StopRequested()) {
        g_StatusM.Add(&iSID, StatusManagement::Top, "%s",
                      bRemoteIndexed ? "Update Remote File List" : "Indexing Remote Files...");
        DIAG_LOG("List Remote fs\n");
        Summary_ListingBegin();
        for (;;) {
            Guard_CloudNamesBegin();
            bool bListed = UpdateRemoteTable("/", "/", 0, "RemoteFiles") == 0;
            Guard_CloudNamesDone(bListed);
            if (bListed)
                break;
            DIAG_LOG("UpdateRemoteTable Fail...\n");
            PauseMs(kRetryMs);
            if (RemoteIndexer_StopRequested())
                break;
        }
        if (RemoteIndexer_StopRequested())
            break;
        Summary_ListingDone();
        DIAG_LOG("UpdateRemoteTable over\n");
        bRemoteIndexed = true;
        g_bReSync = true;
        g_StatusM.Remove(&iSID);
        for (int i = 0; i < kRelistSlices && !RemoteIndexer_StopRequested(); ++i)
            PauseMs(kRelistMs);
    }
    g_StatusM.Remove(&iSID);
    return nullptr;
}
