// The daemon's sync database: LocalFiles, RemoteFiles, SyncFiles, the filter tables and
// Parameters in one SQLite file, reached through one connection that every daemon thread
// shares under one recursive mutex. This file: the connection, its statements, the rows the
// indexers and tasks write and the sync cycle's steps over the tables. The schema, opening
// and closing are in filetable_schema.cpp, the result-row list in filetable_list.cpp.
//
// Must not: run a statement without the mutex, put outside text into SQL other than through
// "%q", or change the tables other than by adding columns with AddIdentityColumns (the file
// persists across versions: ALTER TABLE ADD COLUMN keeps every record, and older files are
// upgraded when opened). Indexes may be added: every per-entry statement has to be served by
// one, or indexing becomes quadratic.
//
// The added columns, on the file-entry tables and SyncFiles: MTIMENS, CTIMENS, INODE (a local
// file's identity, file_identity.h; NULL when unknown, INODE 0 in SyncFiles for "no local
// version is known to hold this content"; in RemoteFiles MTIMENS is the storage's own time,
// whole seconds in nanoseconds) and DIGEST (the content's MD5 in upper-case hex: the listing's
// hash in RemoteFiles, the synced version's in SyncFiles, in LocalFiles the digest a check read
// of the file as its row describes it, NULL until then).
#include "filetable.h"
#include "filetable_int.h"
#include "fs_util.h"
#include "vapra_errors.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "vapra_util.h"

#include "file_identity.h"
#include "localfsm.h"
#include "vapra_fsm.h"

sqlite3 *pDB = nullptr;
// Recursive from the start, so statements issued before InitFilesTables still serialise.
// Outermost lock of the daemon (see the header).
pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Rows per statement of the merge loop.
const int kSyncBatch = 512;
struct SqliteFree {
    void operator()(char *p) const { sqlite3_free(p); }
};

// Row callback of sqlite3_exec: puts each row at the head of the list. Returns non-zero
// (aborting the statement) only when memory runs out.
int CollectRow(void *pArg, int iCol, char **ppszValues, char ** /*ppszNames*/)
{
    if (!pArg)
        return 0;
    TableList **ppHead = static_cast<TableList **>(pArg);
    try {
        *ppHead = new TableList(iCol, ppszValues, *ppHead);
    } catch (...) {
        return 1;
    }
    return 0;
}

int VSendQuery(TableList **ppReturnTable, const char *pszSqlFmt, va_list ap)
{
    if (ppReturnTable)
        *ppReturnTable = nullptr;
    Lock guard(&mutex);
    std::unique_ptr<char, SqliteFree> pszSql(sqlite3_vmprintf(pszSqlFmt, ap));
    if (!pszSql) {
        DIAG_LOG("SQL error: %s\n", "out of memory");
        return -1;
    }
    if (!pDB) {
        DIAG_LOG("SQL error: %s\n", "database not open");
        DIAG_LOG("SQL : %s\n", pszSql.get());
        return -1;
    }
    char *pszErr = nullptr;
    int rc = sqlite3_exec(pDB, pszSql.get(), CollectRow, ppReturnTable, &pszErr);
    if (rc != SQLITE_OK) {
        DIAG_LOG("SQL error: %s\n", pszErr ? pszErr : sqlite3_errstr(rc));
        DIAG_LOG("SQL : %s\n", pszSql.get());
        sqlite3_free(pszErr);
        return -1;
    }
    return 0;
}

// What the added columns hold for an entry: a local file's identity; a remote entry's hash
// and the storage's own time (in the MTIMENS column, the other two identity columns NULL).
struct EntryExtra {
    FileIdentity id;  // unknown for anything but a local entry
    const char *pszDigest = nullptr;
    bool bStorageTime = false;
    long long llStorageNs = 0;
};

EntryExtra ExtraOf(FileInfo *pFileInfo)
{
    EntryExtra extra;
    if (LocalFile *pLocal = dynamic_cast<LocalFile *>(pFileInfo)) {
        extra.id = FileIdentity_FromStat(pLocal->filestat);
    } else if (VapraApiFile *pRemote = dynamic_cast<VapraApiFile *>(pFileInfo)) {
        extra.pszDigest = pRemote->getSha1();
        extra.bStorageTime = true;
        extra.llStorageNs = pRemote->tMTime * 1000000000LL;
    }
    return extra;
}

// An integer column's value as SQL text: the number, or NULL.
std::string SqlNumber(bool bKnown, long long ll) { return bKnown ? std::to_string(ll) : std::string("NULL"); }

// InsertFileInfo runs once per entry of a whole index, so its two statements are prepared
// once per table and bound, instead of formatted and parsed every time. Guarded by the
// database mutex; finalized before the connection closes.
struct InsertStatements {
    sqlite3_stmt *pDelete = nullptr;
    sqlite3_stmt *pInsert = nullptr;
};
std::map<std::string, InsertStatements> g_mapInsertStatements;

// The cached statement in rpStmt, prepared from pszFmt with the table name on first use.
// Null (logged) when it cannot be prepared; nothing is cached then.
sqlite3_stmt *PreparedFor(sqlite3_stmt *&rpStmt, const char *pszFmt, const char *pszTableName)
{
    if (rpStmt || !pDB)
        return rpStmt;
    std::unique_ptr<char, SqliteFree> pszSql(sqlite3_mprintf(pszFmt, pszTableName));
    if (!pszSql) {
        DIAG_LOG("SQL error: %s\n", "out of memory");
        return nullptr;
    }
    if (sqlite3_prepare_v2(pDB, pszSql.get(), -1, &rpStmt, nullptr) != SQLITE_OK) {
        DIAG_LOG("SQL error: %s\n", sqlite3_errmsg(pDB));
        DIAG_LOG("SQL : %s\n", pszSql.get());
        sqlite3_finalize(rpStmt);
        rpStmt = nullptr;
    }
    return rpStmt;
}

// Runs a bound statement to its end and makes it ready for the next use: 0 or -1 (logged
// like SendQuery does).
int StepBound(sqlite3_stmt *pStmt)
{
    int iRet = 0;
    int rc = sqlite3_step(pStmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::unique_ptr<char, SqliteFree> pszSql(sqlite3_expanded_sql(pStmt));
        DIAG_LOG("SQL error: %s\n", sqlite3_errmsg(pDB));
        DIAG_LOG("SQL : %s\n", pszSql ? pszSql.get() : sqlite3_sql(pStmt));
        iRet = -1;
    }
    sqlite3_reset(pStmt);
    sqlite3_clear_bindings(pStmt);
    return iRet;
}

// Steps 2 to 4 of InsertFileInfo with the given time; the caller holds the mutex. The
// strings are bound without copies: they outlive the two steps.
int WriteFileInfo(FileInfo *pFileInfo, const char *pszTableName, long long llTime)
{
    InsertStatements &stmts = g_mapInsertStatements[pszTableName];
    const char *pszID = pFileInfo->getID();
    const char *pszPath = pFileInfo->getFullPath();

    sqlite3_stmt *pDelete = PreparedFor(stmts.pDelete, "DELETE FROM %q WHERE ID = ?1 OR PATH = ?2;", pszTableName);
    if (pDelete) {
        sqlite3_bind_text(pDelete, 1, pszID, -1, SQLITE_STATIC);
        sqlite3_bind_text(pDelete, 2, pszPath, -1, SQLITE_STATIC);
        StepBound(pDelete);
    }

    int iRet = -1;
    sqlite3_stmt *pInsert = PreparedFor(
        stmts.pInsert,
        "INSERT INTO %q (FID,ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 ); ",
        pszTableName);
    if (pInsert) {
        EntryExtra extra = ExtraOf(pFileInfo);
        sqlite3_bind_text(pInsert, 1, pszID, -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 2, pFileInfo->getName(), -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 3, pszPath, -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 4, pFileInfo->getParentPath(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pInsert, 5, pFileInfo->getSize());
        sqlite3_bind_int64(pInsert, 6, llTime);
        sqlite3_bind_int(pInsert, 7, pFileInfo->isFolder() ? 1 : 0);
        if (extra.id.IsKnown()) {
            sqlite3_bind_int64(pInsert, 8, extra.id.llMtimeNs);
            sqlite3_bind_int64(pInsert, 9, extra.id.llCtimeNs);
            sqlite3_bind_int64(pInsert, 10, extra.id.llInode);
        } else if (extra.bStorageTime) {
            sqlite3_bind_int64(pInsert, 8, extra.llStorageNs);
        }
        if (extra.pszDigest)
            sqlite3_bind_text(pInsert, 11, extra.pszDigest, -1, SQLITE_STATIC);
        iRet = StepBound(pInsert);
    }
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

// Merge loop of UpdateSyncData (mutex and transaction held by the caller): refreshes, 512
// at a time, records that differ from both sides while the two sides agree. 0 or -1.
int MergeSyncRecords(const char *pszSynTable, const char *pszLocalTable, const char *pszRemoteTable)
{
    for (;;) {
        // A side differs from its record in kind, time or, for files, size; the two sides
        // agree in kind and, for files, in time and size. Sizes count so that a file
        // rewritten within the same second is never recorded as in sync.
        TableList *pList = nullptr;
        if (SendQuery(
                &pList,
                "SELECT L.ID, R.ID, L.SIZE, R.MTIME, R.ISFOLDER, R.PATH, L.MTIMENS, L.CTIMENS, L.INODE, R.DIGEST From %s S JOIN %s L On (S.path = L.path and (S.MTIME <> L.MTIME or S.ISFOLDER <> L.ISFOLDER or (L.ISFOLDER = 0 and S.SIZE <> L.SIZE))) JOIN %s R On (S.path = R.path and (S.MTIME <> R.MTIME or S.ISFOLDER <> R.ISFOLDER or (R.ISFOLDER = 0 and S.SIZE <> R.SIZE))) Where ( (L.MTIME = R.MTIME and L.SIZE = R.SIZE and " SAME_CONTENT_VOUCHED
                ") OR L.ISFOLDER = 1) and L.ISFOLDER = R.ISFOLDER LIMIT %d;",
                pszSynTable, pszLocalTable, pszRemoteTable, kSyncBatch) != 0) {
            delete pList;
            return -1;
        }
        if (!pList)
            return 0;
        DIAG_LOG("Many files\n");
        int iRet = 0;
        for (TableList *pRow = pList; pRow; pRow = pRow->pNext) {
            // The record takes the local identity and the remote digest of the agreeing
            // sides (NULL where a side has none: numeric text or NULL, as SQLite gave it).
            char **ppsz = pRow->ppszColValue;
            bool bExtra = pRow->iCol >= 10;
            // A row left unchanged would match the SELECT again: the loop would never end.
            if (SendQuery(
                    nullptr,
                    "UPDATE %s set lID = '%q', rID = '%q', SIZE = %q, MTIME = %q, ISFOLDER = %q, MTIMENS = %s, CTIMENS = %s, INODE = %s, DIGEST = %Q WHERE PATH = '%q';",
                    pszSynTable, pRow->GetValue(0), pRow->GetValue(1), pRow->GetValue(2), pRow->GetValue(3),
                    pRow->GetValue(4), bExtra && ppsz[6] ? ppsz[6] : "NULL", bExtra && ppsz[7] ? ppsz[7] : "NULL",
                    bExtra && ppsz[8] ? ppsz[8] : "NULL", bExtra ? ppsz[9] : nullptr, pRow->GetValue(5)) != 0 ||
                sqlite3_changes(pDB) == 0) {
                DIAG_LOG("Update sync record error %s\n", pRow->GetValue(5));
                iRet = -1;
                break;
            }
        }
        delete pList;
        if (iRet != 0)
            return iRet;
    }
}

}  // namespace

void FinalizeInsertStatements()
{
    for (auto &item : g_mapInsertStatements) {
        sqlite3_finalize(item.second.pDelete);
        sqlite3_finalize(item.second.pInsert);
    }
    g_mapInsertStatements.clear();
}

/* ---------------------------------------------------------------- statements */

int SendQuery(TableList **ppReturnTable, const char *pszSqlFmt, ...)
{
    va_list ap;
    va_start(ap, pszSqlFmt);
    int iRet = VSendQuery(ppReturnTable, pszSqlFmt, ap);
    va_end(ap);
    return iRet;
}

int GetResultNumber(const char *pszSqlFmt, ...)
{
    va_list ap;
    va_start(ap, pszSqlFmt);
    std::unique_ptr<char, SqliteFree> pszTail(sqlite3_vmprintf(pszSqlFmt, ap));
    va_end(ap);
    TableList *pList = nullptr;
    int iRet = -1;
    if (pszTail)
        SendQuery(&pList, "SELECT COUNT(*) %s", pszTail.get());
    if (pList && pList->GetValue(0))
        iRet = static_cast<int>(strtol(pList->GetValue(0), nullptr, 10));
    else
        DIAG_LOG("Get Result Number error\n");
    delete pList;
    return iRet;
}

bool IsTableExist(const char *pszTableName)
{
    TableList *pList = nullptr;
    SendQuery(&pList, "SELECT name FROM sqlite_master WHERE type='table' AND name='%q';", pszTableName);
    bool bExist = pList != nullptr;
    delete pList;
    return bExist;
}

void DeleteTable(const char *pszTableName) { SendQuery(nullptr, "DROP TABLE %s;", pszTableName); }

/* ---------------------------------------------------------------- row helpers */

int InsertFileInfo(FileInfo *pFileInfo, const char *pszTableName)
{
    if (!pFileInfo || !pszTableName)
        return kErrInvalid;
    Lock guard(&mutex);  // the DELETE and the INSERT belong together
    return WriteFileInfo(pFileInfo, pszTableName, pFileInfo->getTime());
}

int InsertUnsyncFolderInfo(FileInfo *pFileInfo, const char *pszTableName)
{
    if (!pFileInfo || !pszTableName)
        return kErrInvalid;
    if (!pFileInfo->isFolder()) {
        DIAG_LOG("Error not a folder FileInfo.\n");
        return kErrInvalid;
    }
    Lock guard(&mutex);
    return WriteFileInfo(pFileInfo, pszTableName, 0);
}

int UpdateFileInfo(FileInfo *pFileInfo, const char *pszTableName)
{
    if (!pFileInfo || !pszTableName)
        return kErrInvalid;
    // The row now describes the entry as it is: its identity, and for a local file no
    // digest (one found earlier belonged to another state of the file).
    EntryExtra extra = ExtraOf(pFileInfo);
    bool bId = extra.id.IsKnown();
    int iRet = SendQuery(
        nullptr,
        "UPDATE %s SET ID = '%q', NAME = '%q', PATH = '%q', PARENT = '%q', SIZE = %lld, MTIME = %lld, ISFOLDER = %d, MTIMENS = %s, CTIMENS = %s, INODE = %s, DIGEST = %Q WHERE PATH = '%q';",
        pszTableName, pFileInfo->getID(), pFileInfo->getName(), pFileInfo->getFullPath(),
        pFileInfo->getParentPath(), pFileInfo->getSize(), pFileInfo->getTime(), pFileInfo->isFolder() ? 1 : 0,
        extra.bStorageTime ? std::to_string(extra.llStorageNs).c_str()
                           : SqlNumber(bId, extra.id.llMtimeNs).c_str(),
        SqlNumber(bId, extra.id.llCtimeNs).c_str(), SqlNumber(bId, extra.id.llInode).c_str(), extra.pszDigest,
        pFileInfo->getFullPath());
    if (iRet == 0)
        DIAG_LOG("Update Success\n");
    else
        DIAG_LOG("Update error\n");
    return iRet;
}

int InsertSyncEntries(FileInfo *pLocal, FileInfo *pRemote)
{
    if (!pLocal || !pRemote)
        return kErrInvalid;
    const char *pszLocalPath = pLocal->getFullPath();
    const char *pszRemotePath = pRemote->getFullPath();
    bool bSync = pszLocalPath && pszRemotePath && strcmp(pszLocalPath, pszRemotePath) == 0 &&
                 pLocal->getSize() == pRemote->getSize() && pLocal->getTime() == pRemote->getTime() &&
                 pLocal->isFolder() == pRemote->isFolder();
    if (!bSync) {
        DIAG_LOG("File %s is not sync.\n", pszRemotePath ? pszRemotePath : "(null)");
        return kErrInvalid;
    }
    // The record keeps the local side's identity and the remote side's digest.
    FileIdentity id = ExtraOf(pLocal).id;
    bool bId = id.IsKnown();
    Lock guard(&mutex);
    SendQuery(nullptr, "DELETE FROM %q WHERE PATH = '%q';", "SyncFiles", pszRemotePath);
    int iRet = SendQuery(
        nullptr,
        "INSERT INTO %q (lID, rID, NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) VALUES ( '%q', '%q', '%q', '%q', '%q', %lld, %lld, %d, %s, %s, %s, %Q ); ",
        "SyncFiles", pLocal->getID(), pRemote->getID(), pLocal->getName(), pszLocalPath, pLocal->getParentPath(),
        pLocal->getSize(), pLocal->getTime(), pLocal->isFolder() ? 1 : 0, SqlNumber(bId, id.llMtimeNs).c_str(),
        SqlNumber(bId, id.llCtimeNs).c_str(), SqlNumber(bId, id.llInode).c_str(), ExtraOf(pRemote).pszDigest);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int InsertSyncFileInfo(LocalFile *pLocal, VapraApiFile *pRemote) { return InsertSyncEntries(pLocal, pRemote); }

int InsertSyncFileInfo(VapraApiFile *pRemote, LocalFile *pLocal) { return InsertSyncEntries(pLocal, pRemote); }

namespace {

// Name and parent of a path ("/a/b.txt": "b.txt" in "/a", "/b.txt": "b.txt" in "/").
void SplitPath(const char *pszPath, std::string &strName, std::string &strParent)
{
    const char *pszSlash = strrchr(pszPath, '/');
    strName = pszSlash ? pszSlash + 1 : pszPath;
    strParent = (!pszSlash || pszSlash == pszPath) ? "/" : std::string(pszPath, (size_t)(pszSlash - pszPath));
}

}  // namespace

int WriteSyncRecord(const char *pszPath, long long llTime, long long llSize, const FileIdentity *pLocal,
                    const char *pszDigest)
{
    if (!pszPath || pszPath[0] != '/')
        return kErrInvalid;
    std::string strName, strParent;
    SplitPath(pszPath, strName, strParent);
    bool bId = pLocal && pLocal->IsKnown();
    int iRet = SendQuery(
        nullptr,
        "INSERT OR REPLACE INTO %q (lID, rID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, MTIMENS, CTIMENS, INODE, DIGEST) VALUES ('%q', '%q', '%q', '%q', '%q', %lld, %lld, 0, %s, %s, %s, %Q);",
        "SyncFiles", pszPath, pszPath, strName.c_str(), pszPath, strParent.c_str(), llSize, llTime,
        SqlNumber(bId, bId ? pLocal->llMtimeNs : 0).c_str(), SqlNumber(bId, bId ? pLocal->llCtimeNs : 0).c_str(),
        SqlNumber(true, bId ? pLocal->llInode : 0).c_str(), pszDigest);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int WriteRemoteRecord(const char *pszPath, long long llTime, long long llSize, const char *pszDigest)
{
    if (!pszPath || pszPath[0] != '/')
        return kErrInvalid;
    std::string strName, strParent;
    SplitPath(pszPath, strName, strParent);
    int iRet = SendQuery(
        nullptr,
        "INSERT OR REPLACE INTO %q (ID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, DIGEST) VALUES ('%q', '%q', '%q', '%q', %lld, %lld, 0, %Q);",
        "RemoteFiles", pszPath, strName.c_str(), pszPath, strParent.c_str(), llSize, llTime, pszDigest);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int InsertPathFilter(const char *pszPath, const char *pszTableName)
{
    if (!pszPath || !pszTableName)
        return kErrInvalid;
    int iRet = SendQuery(nullptr, "INSERT INTO %q (FID,PATH) VALUES (NULL, '%q' ); ", pszTableName, pszPath);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int InsertFileFilter(const char *pszName, const char *pszTableName)
{
    if (!pszName || !pszTableName)
        return kErrInvalid;
    int iRet = SendQuery(nullptr, "INSERT INTO %q (FID,NAME) VALUES (NULL, '%q' ); ", pszTableName, pszName);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int DeleteSubPaths(const char *pszTableName, const char *pszPath)
{
    if (!pszTableName || !pszPath)
        return kErrInvalid;
    // Every text that begins with "p/" sorts at or after "p/" and before "p0" ('0' follows
    // '/'), byte for byte: literal, case-sensitive, and a range the PATH index serves.
    return SendQuery(nullptr, "DELETE FROM %s WHERE PATH >= '%q/' AND PATH < '%q0';", pszTableName, pszPath,
                     pszPath);
}

/* ---------------------------------------------------------------- sync cycle steps */

int UpdateSyncData(const char *pszSynTable, const char *pszLocalTable, const char *pszRemoteTable)
{
    if (!pszSynTable || !pszLocalTable || !pszRemoteTable)
        return -1;
    Lock guard(&mutex);  // no other thread's statement may land inside the transaction
    if (SendQuery(nullptr, "BEGIN;") != 0) {
        DIAG_LOG("END UpdateSyncData\n");
        return -1;
    }
    int iRet = 0;

    DIAG_LOG("Synchronized Delete File \n");
    iRet = SendQuery(
        nullptr,
        "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s L On S.path = L.path Left JOIN %s R  On S.path = R.path   Where L.path is NULL and R.path is NULL );",
        pszSynTable, pszSynTable, pszLocalTable, pszRemoteTable);

    if (iRet == 0) {
        DIAG_LOG("Synchronized New File\n");
        // Files count as equal only with the same time and the same size.
        iRet = SendQuery(
            nullptr,
            "INSERT INTO %s (lID, rID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, MTIMENS, CTIMENS, INODE, DIGEST) SELECT L.id, R.id, L.name, L.path, L.parent, L.size, L.MTIME, L.ISFOLDER, L.MTIMENS, L.CTIMENS, L.INODE, R.DIGEST FROM %s L,%s R Left JOIN %s S On S.Path = L.Path WHERE L.PATH = R.PATH and ( (L.MTIME = R.MTIME and L.SIZE = R.SIZE and " SAME_CONTENT_VOUCHED
            ") or L.ISFOLDER = 1) and L.ISFOLDER = R.ISFOLDER and S.Path is NULL;",
            pszSynTable, pszLocalTable, pszRemoteTable, pszSynTable);
    }

    if (iRet == 0) {
        // Records written before the identity columns existed take them from the sides that
        // still match them by time and size, as those were trusted before: no file is read.
        iRet = SendQuery(
            nullptr,
            "UPDATE %s SET MTIMENS = L.MTIMENS, CTIMENS = L.CTIMENS, INODE = L.INODE FROM %s L WHERE %s.PATH = L.PATH AND %s.INODE IS NULL AND %s.ISFOLDER = 0 AND L.ISFOLDER = 0 AND L.MTIME = %s.MTIME AND L.SIZE = %s.SIZE AND L.INODE IS NOT NULL;",
            pszSynTable, pszLocalTable, pszSynTable, pszSynTable, pszSynTable, pszSynTable, pszSynTable);
        if (iRet == 0)
            iRet = SendQuery(
                nullptr,
                "UPDATE %s SET DIGEST = R.DIGEST FROM %s R WHERE %s.PATH = R.PATH AND %s.DIGEST IS NULL AND %s.ISFOLDER = 0 AND R.ISFOLDER = 0 AND R.MTIME = %s.MTIME AND R.SIZE = %s.SIZE AND R.DIGEST IS NOT NULL;",
                pszSynTable, pszRemoteTable, pszSynTable, pszSynTable, pszSynTable, pszSynTable, pszSynTable);
    }

    if (iRet == 0) {
        DIAG_LOG("Synchronized Merdify File\n");
        iRet = MergeSyncRecords(pszSynTable, pszLocalTable, pszRemoteTable);
    }

    if (EndTransaction(iRet == 0) != 0)
        iRet = -1;
    DIAG_LOG("END UpdateSyncData\n");
    return iRet;
}

int CleanDeleteSyncData(bool bLocalDelete, bool bRemoteDelete)
{
    if (!bLocalDelete) {
        int iRet = SendQuery(
            nullptr,
            "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s R On S.path = R.path  Where R.path is NULL );",
            "SyncFiles", "SyncFiles", "RemoteFiles");
        if (iRet != 0)
            return iRet;
    }
    if (!bRemoteDelete) {
        return SendQuery(
            nullptr,
            "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s L On S.path = L.path  Where L.path is NULL );",
            "SyncFiles", "SyncFiles", "LocalFiles");
    }
    return 0;
}

pthread_mutex_t *GetFileTableMutex() { return &mutex; }
