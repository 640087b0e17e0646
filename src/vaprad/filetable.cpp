// The daemon's sync database: LocalFiles, RemoteFiles, SyncFiles, the filter tables and
// Parameters in one SQLite file, reached through one connection that every daemon thread
// shares under one recursive mutex.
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
#include "vapra_errors.h"
#include "fs_util.h"
#include "filetable_int.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <new>
#include <string>

#include "vapra_util.h"

#include "file_identity.h"
#include "localfsm.h"
#include "vapra_fsm.h"

sqlite3 *pDB = nullptr;
// Recursive from the start, so statements issued before InitFilesTables still serialise.
// Outermost lock of the daemon (see the header).
pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace
{

// Rows per statement of the merge loop.
const int kSyncBatch = 512;
// How long a statement waits for another process's lock on the database file.
const int kBusyTimeoutMs = 10000;

const char *const kFileInfoSchema =
    "CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,ID\tTEXT\tNOT NULL,NAME           TEXT    NOT NULL,PATH            TEXT   UNIQUE  NOT NULL,PARENT            TEXT     NOT NULL,SIZE            INT     DEFAULT 0 NOT NULL,MTIME           INT     DEFAULT 0 NOT NULL,ISFOLDER            BOOLEAN     NOT NULL);";
const char *const kSyncSchema =
    "CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,lID\tTEXT\tNOT NULL,rID\tTEXT\tNOT NULL,NAME           TEXT    NOT NULL,PATH            TEXT  UNIQUE   NOT NULL,PARENT            TEXT     NOT NULL,SIZE            INT     DEFAULT 0 NOT NULL,MTIME           INT     DEFAULT 0 NOT NULL,ISFOLDER            BOOLEAN     NOT NULL);";
const char *const kFileFilterSchema =
    "CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,NAME           TEXT    NOT NULL);";
const char *const kPathFilterSchema =
    "CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,PATH           TEXT    NOT NULL);";
const char *const kParameterSchema =
    "CREATE TABLE %s(KEY\tTEXT\tPRIMARY\tKEY,VALUE           TEXT    NOT NULL);";

// InsertFileInfo deletes by ID as well as by path; without this index every insert scans
// the table. "IF NOT EXISTS" also gives it to tables of an older database file.
const char *const kIdIndex = "CREATE INDEX IF NOT EXISTS %s_ID_IDX ON %s(ID);";

// Columns added to the tables of the schema above (see the head of this file).
const char *const kAddedColumns[][2] = {
    {"MTIMENS", "INT"}, {"CTIMENS", "INT"}, {"INODE", "INT"}, {"DIGEST", "TEXT"}};

// Paths whose transfer or verification waits after failures (backoff.h); per run only.
const char *const kWaitingSchema =
    "CREATE TEMP TABLE IF NOT EXISTS WaitingPaths(PATH TEXT PRIMARY KEY, UNTIL INT NOT NULL, "
    "FAILS INT NOT NULL DEFAULT 0, WHY TEXT);";

struct SqliteFree
{
    void operator()(char *p) const { sqlite3_free(p); }
};

// Row callback of sqlite3_exec: puts each row at the head of the list. Returns non-zero
// (aborting the statement) only when memory runs out.
int CollectRow(void *pArg, int iCol, char **ppszValues, char ** /*ppszNames*/)
{
    if (!pArg)
        return 0;
    TableList **ppHead = static_cast<TableList **>(pArg);
    try
    {
        *ppHead = new TableList(iCol, ppszValues, *ppHead);
    }
    catch (...)
    {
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
    if (!pszSql)
    {
        DIAG_LOG("SQL error: %s\n", "out of memory");
        return -1;
    }
    if (!pDB)
    {
        DIAG_LOG("SQL error: %s\n", "database not open");
        DIAG_LOG("SQL : %s\n", pszSql.get());
        return -1;
    }
    char *pszErr = nullptr;
    int rc = sqlite3_exec(pDB, pszSql.get(), CollectRow, ppReturnTable, &pszErr);
    if (rc != SQLITE_OK)
    {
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
    FileIdentity id;              // unknown for anything but a local entry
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
std::string SqlNumber(bool bKnown, long long ll)
{
    return bKnown ? std::to_string(ll) : std::string("NULL");
}

// InsertFileInfo runs once per entry of a whole index, so its two statements are prepared
// once per table and bound, instead of formatted and parsed every time. Guarded by the
// database mutex; finalized before the connection closes.
struct InsertStatements
{
    sqlite3_stmt *pDelete = nullptr;
    sqlite3_stmt *pInsert = nullptr;
};
std::map<std::string, InsertStatements> g_mapInsertStatements;

void FinalizeInsertStatements()
{
    for (auto &item : g_mapInsertStatements)
    {
        sqlite3_finalize(item.second.pDelete);
        sqlite3_finalize(item.second.pInsert);
    }
    g_mapInsertStatements.clear();
}

// The cached statement in rpStmt, prepared from pszFmt with the table name on first use.
// Null (logged) when it cannot be prepared; nothing is cached then.
sqlite3_stmt *PreparedFor(sqlite3_stmt *&rpStmt, const char *pszFmt, const char *pszTableName)
{
    if (rpStmt || !pDB)
        return rpStmt;
    std::unique_ptr<char, SqliteFree> pszSql(sqlite3_mprintf(pszFmt, pszTableName));
    if (!pszSql)
    {
        DIAG_LOG("SQL error: %s\n", "out of memory");
        return nullptr;
    }
    if (sqlite3_prepare_v2(pDB, pszSql.get(), -1, &rpStmt, nullptr) != SQLITE_OK)
    {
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
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
    {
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
    if (pDelete)
    {
        sqlite3_bind_text(pDelete, 1, pszID, -1, SQLITE_STATIC);
        sqlite3_bind_text(pDelete, 2, pszPath, -1, SQLITE_STATIC);
        StepBound(pDelete);
    }

    int iRet = -1;
    sqlite3_stmt *pInsert = PreparedFor(stmts.pInsert,
                                        "INSERT INTO %q (FID,ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 ); ",
                                        pszTableName);
    if (pInsert)
    {
        EntryExtra extra = ExtraOf(pFileInfo);
        sqlite3_bind_text(pInsert, 1, pszID, -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 2, pFileInfo->getName(), -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 3, pszPath, -1, SQLITE_STATIC);
        sqlite3_bind_text(pInsert, 4, pFileInfo->getParentPath(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pInsert, 5, pFileInfo->getSize());
        sqlite3_bind_int64(pInsert, 6, llTime);
        sqlite3_bind_int(pInsert, 7, pFileInfo->isFolder() ? 1 : 0);
        if (extra.id.IsKnown())
        {
            sqlite3_bind_int64(pInsert, 8, extra.id.llMtimeNs);
            sqlite3_bind_int64(pInsert, 9, extra.id.llCtimeNs);
            sqlite3_bind_int64(pInsert, 10, extra.id.llInode);
        }
        else if (extra.bStorageTime)
        {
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
    for (;;)
    {
        // A side differs from its record in kind, time or, for files, size; the two sides
        // agree in kind and, for files, in time and size. Sizes count so that a file
        // rewritten within the same second is never recorded as in sync.
        TableList *pList = nullptr;
        if (SendQuery(&pList,
                      "SELECT L.ID, R.ID, L.SIZE, R.MTIME, R.ISFOLDER, R.PATH, L.MTIMENS, L.CTIMENS, L.INODE, R.DIGEST From %s S JOIN %s L On (S.path = L.path and (S.MTIME <> L.MTIME or S.ISFOLDER <> L.ISFOLDER or (L.ISFOLDER = 0 and S.SIZE <> L.SIZE))) JOIN %s R On (S.path = R.path and (S.MTIME <> R.MTIME or S.ISFOLDER <> R.ISFOLDER or (R.ISFOLDER = 0 and S.SIZE <> R.SIZE))) Where ( (L.MTIME = R.MTIME and L.SIZE = R.SIZE and " SAME_CONTENT_VOUCHED ") OR L.ISFOLDER = 1) and L.ISFOLDER = R.ISFOLDER LIMIT %d;",
                      pszSynTable, pszLocalTable, pszRemoteTable, kSyncBatch) != 0)
        {
            delete pList;
            return -1;
        }
        if (!pList)
            return 0;
        DIAG_LOG("Many files\n");
        int iRet = 0;
        for (TableList *pRow = pList; pRow; pRow = pRow->pNext)
        {
            // The record takes the local identity and the remote digest of the agreeing
            // sides (NULL where a side has none: numeric text or NULL, as SQLite gave it).
            char **ppsz = pRow->ppszColValue;
            bool bExtra = pRow->iCol >= 10;
            // A row left unchanged would match the SELECT again: the loop would never end.
            if (SendQuery(nullptr,
                          "UPDATE %s set lID = '%q', rID = '%q', SIZE = %q, MTIME = %q, ISFOLDER = %q, MTIMENS = %s, CTIMENS = %s, INODE = %s, DIGEST = %Q WHERE PATH = '%q';",
                          pszSynTable, pRow->GetValue(0), pRow->GetValue(1), pRow->GetValue(2),
                          pRow->GetValue(3), pRow->GetValue(4),
                          bExtra && ppsz[6] ? ppsz[6] : "NULL", bExtra && ppsz[7] ? ppsz[7] : "NULL",
                          bExtra && ppsz[8] ? ppsz[8] : "NULL", bExtra ? ppsz[9] : nullptr,
                          pRow->GetValue(5)) != 0 ||
                sqlite3_changes(pDB) == 0)
            {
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

// A write-ahead log with synchronous=NORMAL: a commit appends to the log and does not sync
// (the log is synced when it is copied back, every thousand pages or so), where the rollback
// journal synced several times per commit, each under the database mutex. A crash of the
// daemon loses nothing. A power cut may lose the last commits, never the file; losing them
// is safe because it only puts the database back to an earlier state: both sides' rows are
// rebuilt from the folder and the container before any deletion pass runs, and a path whose
// sync record is missing looks new on both sides, so it is compared or copied, never
// deleted. A file system that cannot hold the log keeps the rollback journal (logged).
void SetJournal()
{
    TableList *pList = nullptr;
    SendQuery(&pList, "PRAGMA journal_mode = WAL;");
    const char *pszMode = pList ? pList->GetValue(0) : nullptr;
    if (!pszMode || strcmp(pszMode, "wal") != 0)
        DIAG_LOG("Database keeps journal mode %s\n", pszMode ? pszMode : "(unknown)");
    delete pList;
    SendQuery(nullptr, "PRAGMA synchronous = NORMAL;");
}

}  // namespace

/* ---------------------------------------------------------------- TableList */

TableList::TableList(int iCol, char **values, TableList *next)
    : iCol(iCol < 0 ? 0 : iCol), iTotalRow(next ? next->iTotalRow + 1 : 1),
      ppszColValue(nullptr), pNext(nullptr)
{
    ppszColValue = new char *[this->iCol]();
    for (int i = 0; i < this->iCol; ++i)
    {
        if (!values || !values[i])
            continue;
        ppszColValue[i] = strdup(values[i]);
        if (!ppszColValue[i])
        {
            for (int j = 0; j < i; ++j)
                free(ppszColValue[j]);
            delete[] ppszColValue;
            throw std::bad_alloc();
        }
    }
    pNext = next;
}

TableList::~TableList()
{
    for (int i = 0; i < iCol; ++i)
        free(ppszColValue[i]);
    delete[] ppszColValue;
    // Unlink before deleting so that a long list does not recurse once per row.
    TableList *p = pNext;
    pNext = nullptr;
    while (p)
    {
        TableList *pAfter = p->pNext;
        p->pNext = nullptr;
        delete p;
        p = pAfter;
    }
}

TableList *TableList::Copy()
{
    try
    {
        return new TableList(iCol, ppszColValue, nullptr);
    }
    catch (...)
    {
        DIAG_LOG("Copy row error\n");
        return nullptr;
    }
}

int TableList::GetTotalRows()
{
    return iTotalRow;
}

const char *TableList::GetValue(int i)
{
    if (i < 0 || i >= iCol)
    {
        DIAG_LOG("iCol = %d\n", iCol);
        std::string strValues;
        for (int j = 0; j < iCol; ++j)
        {
            strValues += " ";
            strValues += ppszColValue[j] ? ppszColValue[j] : "(null)";
            strValues += " ";
        }
        DIAG_LOG("value: %s\n", strValues.c_str());
        DIAG_LOG("Out of index %d\n", i);
        return nullptr;
    }
    if (!ppszColValue[i])
    {
        DIAG_LOG("NULL ColValue\n");
        return nullptr;
    }
    return ppszColValue[i];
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

void DeleteTable(const char *pszTableName)
{
    SendQuery(nullptr, "DROP TABLE %s;", pszTableName);
}

int AddIdentityColumns(const char *pszTableName)
{
    if (!pszTableName)
        return kErrInvalid;
    Lock guard(&mutex);
    TableList *pList = nullptr;
    if (SendQuery(&pList, "PRAGMA table_info('%q');", pszTableName) != 0 || !pList)
    {
        delete pList;
        return -1;
    }
    std::set<std::string> setHave;
    for (TableList *p = pList; p; p = p->pNext)
        if (p->iCol > 1 && p->ppszColValue[1])
            setHave.insert(p->ppszColValue[1]);
    delete pList;
    int iRet = 0;
    for (const auto &col : kAddedColumns)
    {
        if (iRet == 0 && !setHave.count(col[0]))
            iRet = SendQuery(nullptr, "ALTER TABLE %s ADD COLUMN %s %s;", pszTableName, col[0], col[1]);
    }
    return iRet;
}

int CreateFileInfoTable(const char *pszTableName)
{
    Lock guard(&mutex);
    int iRet = SendQuery(nullptr, kFileInfoSchema, pszTableName);
    if (iRet == 0)
        iRet = SendQuery(nullptr, kIdIndex, pszTableName, pszTableName);
    if (iRet == 0)
        iRet = AddIdentityColumns(pszTableName);
    return iRet;
}

void CreateFileFilterTable(const char *pszTableName)
{
    SendQuery(nullptr, kFileFilterSchema, pszTableName);
}

void CreatePathFilterTable(const char *pszTableName)
{
    SendQuery(nullptr, kPathFilterSchema, pszTableName);
}

void CreateSyncTable(const char *pszTableName)
{
    Lock guard(&mutex);
    if (SendQuery(nullptr, kSyncSchema, pszTableName) == 0)
        AddIdentityColumns(pszTableName);
}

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
    if (!pFileInfo->isFolder())
    {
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
    int iRet = SendQuery(nullptr,
                         "UPDATE %s SET ID = '%q', NAME = '%q', PATH = '%q', PARENT = '%q', SIZE = %lld, MTIME = %lld, ISFOLDER = %d, MTIMENS = %s, CTIMENS = %s, INODE = %s, DIGEST = %Q WHERE PATH = '%q';",
                         pszTableName, pFileInfo->getID(), pFileInfo->getName(),
                         pFileInfo->getFullPath(), pFileInfo->getParentPath(), pFileInfo->getSize(),
                         pFileInfo->getTime(), pFileInfo->isFolder() ? 1 : 0,
                         extra.bStorageTime ? std::to_string(extra.llStorageNs).c_str()
                                            : SqlNumber(bId, extra.id.llMtimeNs).c_str(),
                         SqlNumber(bId, extra.id.llCtimeNs).c_str(),
                         SqlNumber(bId, extra.id.llInode).c_str(), extra.pszDigest,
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
                 pLocal->getSize() == pRemote->getSize() &&
                 pLocal->getTime() == pRemote->getTime() &&
                 pLocal->isFolder() == pRemote->isFolder();
    if (!bSync)
    {
        DIAG_LOG("File %s is not sync.\n", pszRemotePath ? pszRemotePath : "(null)");
        return kErrInvalid;
    }
    // The record keeps the local side's identity and the remote side's digest.
    FileIdentity id = ExtraOf(pLocal).id;
    bool bId = id.IsKnown();
    Lock guard(&mutex);
    SendQuery(nullptr, "DELETE FROM %q WHERE PATH = '%q';", "SyncFiles", pszRemotePath);
    int iRet = SendQuery(nullptr,
                         "INSERT INTO %q (lID, rID, NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE,DIGEST) VALUES ( '%q', '%q', '%q', '%q', '%q', %lld, %lld, %d, %s, %s, %s, %Q ); ",
                         "SyncFiles", pLocal->getID(), pRemote->getID(), pLocal->getName(),
                         pszLocalPath, pLocal->getParentPath(), pLocal->getSize(),
                         pLocal->getTime(), pLocal->isFolder() ? 1 : 0,
                         SqlNumber(bId, id.llMtimeNs).c_str(), SqlNumber(bId, id.llCtimeNs).c_str(),
                         SqlNumber(bId, id.llInode).c_str(), ExtraOf(pRemote).pszDigest);
    if (iRet != 0)
        DIAG_LOG("Insert error\n");
    return iRet;
}

int InsertSyncFileInfo(LocalFile *pLocal, VapraApiFile *pRemote)
{
    return InsertSyncEntries(pLocal, pRemote);
}

int InsertSyncFileInfo(VapraApiFile *pRemote, LocalFile *pLocal)
{
    return InsertSyncEntries(pLocal, pRemote);
}

namespace
{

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
    int iRet = SendQuery(nullptr,
                         "INSERT OR REPLACE INTO %q (lID, rID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, MTIMENS, CTIMENS, INODE, DIGEST) VALUES ('%q', '%q', '%q', '%q', '%q', %lld, %lld, 0, %s, %s, %s, %Q);",
                         "SyncFiles", pszPath, pszPath, strName.c_str(), pszPath, strParent.c_str(),
                         llSize, llTime, SqlNumber(bId, bId ? pLocal->llMtimeNs : 0).c_str(),
                         SqlNumber(bId, bId ? pLocal->llCtimeNs : 0).c_str(),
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
    int iRet = SendQuery(nullptr,
                         "INSERT OR REPLACE INTO %q (ID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, DIGEST) VALUES ('%q', '%q', '%q', '%q', %lld, %lld, 0, %Q);",
                         "RemoteFiles", pszPath, strName.c_str(), pszPath, strParent.c_str(), llSize,
                         llTime, pszDigest);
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
    return SendQuery(nullptr, "DELETE FROM %s WHERE PATH >= '%q/' AND PATH < '%q0';",
                     pszTableName, pszPath, pszPath);
}

/* ---------------------------------------------------------------- filters */

int InsertFilterEntry(const char *pszEntry)
{
    if (!pszEntry || !*pszEntry)
        return 0;
    size_t nLen = strlen(pszEntry);
    bool bLead = pszEntry[0] == '*';
    bool bTrail = pszEntry[nLen - 1] == '*';
    if (!bLead && !bTrail)
        return InsertFileFilter(pszEntry, "NameFilter") == 0 ? 0 : -1;

    // Patterns pass through a 255-byte name buffer: at most 254 characters are used.
    char szValue[255];
    snprintf(szValue, sizeof(szValue), "%s", pszEntry);
    size_t nValue = strlen(szValue);
    const char *pszTable = nullptr;
    const char *pszValue = szValue;
    if (bLead && bTrail)
    {
        pszValue = szValue + 1;
        if (*pszValue)
            szValue[nValue - 1] = '\0';
        pszTable = "MiddleNameFilter";
    }
    else if (bLead)
    {
        pszValue = szValue + 1;
        pszTable = "ExtNameFilter";
    }
    else
    {
        szValue[nValue - 1] = '\0';
        pszTable = "FrontNameFilter";
    }
    return InsertFileFilter(pszValue, pszTable) == 0 ? 0 : -1;
}

int InsertFilter(Vapra_Setting &Config)
{
    // Failures are logged where they happen; one bad entry must not drop the others.
    for (const std::string &strEntry : Config.listExExtendName)
        InsertFilterEntry(strEntry.c_str());
    return 0;
}

/* ---------------------------------------------------------------- opening and closing */

int InitFilesTables(const char *pszSqlitePath)
{
    if (!pszSqlitePath)
        return -1;
    Lock guard(&mutex);
    if (pDB)
        DeinitFilesTables();
    if (sqlite3_open(pszSqlitePath, &pDB) != SQLITE_OK)
    {
        DIAG_LOG("Can't open database: %s\n", pDB ? sqlite3_errmsg(pDB) : "out of memory");
        sqlite3_close(pDB);
        pDB = nullptr;
        return -1;
    }
    // The folder that holds the database file ("." for a bare file name).
    std::string strDbFolder = Vapra_FolderOf(pszSqlitePath);
    if (strDbFolder.empty())
        strDbFolder = ".";
    if (SendQuery(nullptr, "pragma temp_store_directory = '%q';", strDbFolder.c_str()) != 0)
    {
        DIAG_LOG("Set temp dir error\n");
        return -1;
    }
    // Someone reading the file (a backup, a look with the sqlite3 shell) holds a shared lock
    // for a moment; wait for it instead of failing the statement, which would leave a table
    // uncreated or a transaction open.
    sqlite3_busy_timeout(pDB, kBusyTimeoutMs);
    SetJournal();
    // A 16 MiB page cache keeps the indexers' batches over large tables off the disk.
    SendQuery(nullptr, "PRAGMA cache_size = -16384;");
    if (IsTableExist("LocalFiles"))
        DeleteTable("LocalFiles");
    CreateFileInfoTable("LocalFiles");
    if (!IsTableExist("RemoteFiles"))
        CreateFileInfoTable("RemoteFiles");
    else
        SendQuery(nullptr, kIdIndex, "RemoteFiles", "RemoteFiles");
    if (!IsTableExist("SyncFiles"))
        CreateSyncTable("SyncFiles");
    // Files of earlier versions get the added columns; their records stay as they are.
    for (const char *pszKept : {"RemoteFiles", "SyncFiles"})
    {
        if (IsTableExist(pszKept) && AddIdentityColumns(pszKept) != 0)
        {
            DIAG_LOG("Upgrade of table %s failed\n", pszKept);
            return -1;
        }
    }
    if (SendQuery(nullptr, kWaitingSchema) != 0)
        return -1;

    static const char *const aszNameFilters[] = {"ExtNameFilter", "NameFilter", "FrontNameFilter",
                                                 "MiddleNameFilter"};
    for (const char *pszTable : aszNameFilters)
    {
        if (IsTableExist(pszTable))
            DeleteTable(pszTable);
        CreateFileFilterTable(pszTable);
    }
    if (IsTableExist("ExtPathFilter"))
        DeleteTable("ExtPathFilter");
    CreatePathFilterTable("ExtPathFilter");

    // Every later statement relies on these tables: a daemon without one would run on and
    // never sync, so a table that could not be made fails the start.
    static const char *const aszNeeded[] = {"LocalFiles", "RemoteFiles", "SyncFiles", "ExtNameFilter",
                                            "NameFilter", "FrontNameFilter", "MiddleNameFilter",
                                            "ExtPathFilter"};
    for (const char *pszTable : aszNeeded)
    {
        if (!IsTableExist(pszTable))
        {
            DIAG_LOG("Table %s missing\n", pszTable);
            return -1;
        }
    }
    return 0;
}

int EndTransaction(bool bCommit)
{
    Lock guard(&mutex);
    if (bCommit && SendQuery(nullptr, "COMMIT;") == 0)
        return 0;
    // A failed COMMIT leaves the transaction open; every later BEGIN would then fail.
    if (pDB && !sqlite3_get_autocommit(pDB))
        SendQuery(nullptr, "ROLLBACK;");
    return -1;
}

FileTableTransaction::FileTableTransaction() : pMutex(&mutex), bOpen(false)
{
    pthread_mutex_lock(pMutex);
    bOpen = SendQuery(nullptr, "BEGIN;") == 0;
}

FileTableTransaction::~FileTableTransaction()
{
    if (bOpen)
        EndTransaction(false);
    pthread_mutex_unlock(pMutex);
}

int FileTableTransaction::Commit()
{
    if (!bOpen)
        return -1;
    bOpen = false;
    return EndTransaction(true);
}

int DeinitFilesTables()
{
    Lock guard(&mutex);
    if (!pDB)
        return 0;
    FinalizeInsertStatements();
    int iRet = sqlite3_close(pDB);
    if (iRet == SQLITE_OK)
        pDB = nullptr;
    else
        DIAG_LOG("Close database error: %s\n", sqlite3_errmsg(pDB));
    return iRet;
}

int SettleAccount(const char *pszAccount)
{
    if (!pszAccount || !*pszAccount)
        return 0;
    Lock guard(&mutex);
    if (!IsTableExist("Parameters") && SendQuery(nullptr, kParameterSchema, "Parameters") != 0)
        return -1;
    TableList *pList = nullptr;
    if (SendQuery(&pList, "SELECT VALUE FROM %q WHERE KEY = '%q';", "Parameters", "account") != 0) {
        delete pList;
        return -1;
    }
    int iRet = 0;
    const char *pszOld = pList ? pList->GetValue(0) : nullptr;
    if (!pList) {
        iRet = SendQuery(nullptr, "INSERT INTO %q VALUES ('%q', '%q');", "Parameters", "account", pszAccount);
    } else if (!pszOld || strcmp(pszOld, pszAccount) != 0) {
        // Records made against another account say nothing about this one: kept, they would
        // make that account's files look deleted in the cloud and be deleted on the NAS.
        DIAG_LOG("Cloud account changed: sync records dropped\n");
        iRet = SendQuery(nullptr, "BEGIN;");
        if (iRet == 0)
            iRet = SendQuery(nullptr, "DELETE FROM %s;", "SyncFiles");
        if (iRet == 0)
            iRet = SendQuery(nullptr, "DELETE FROM %s;", "RemoteFiles");
        if (iRet == 0)
            iRet = SendQuery(nullptr, "UPDATE %q SET VALUE = '%q' WHERE KEY = '%q';", "Parameters",
                             pszAccount, "account");
        iRet = EndTransaction(iRet == 0);
    }
    delete pList;
    return iRet == 0 ? 0 : -1;
}

int SettleSyncTable(const char *pszLocalRoot)
{
    if (!pszLocalRoot)
        return -1;
    Lock guard(&mutex);
    if (!IsTableExist("Parameters") && SendQuery(nullptr, kParameterSchema, "Parameters") != 0)
    {
        DIAG_LOG("Creat Parmtable error\n");
        return -1;
    }
    TableList *pList = nullptr;
    if (SendQuery(&pList, "SELECT VALUE FROM %q WHERE KEY = '%q';", "Parameters", "local_root") != 0)
    {
        delete pList;
        DIAG_LOG("Select error\n");
        return -1;
    }
    int iRet = 0;
    if (pList)
    {
        const char *pszOld = pList->GetValue(0);
        if (!pszOld || strcmp(pszOld, pszLocalRoot) != 0)
        {
            DeleteTable("SyncFiles");
            CreateSyncTable("SyncFiles");
            DIAG_LOG("Local Change to %s from %s\n", pszLocalRoot, pszOld ? pszOld : "(null)");
            if (SendQuery(nullptr, "UPDATE %q SET VALUE = '%q' WHERE KEY = '%q';", "Parameters",
                          pszLocalRoot, "local_root") != 0)
            {
                DIAG_LOG("Update Error\n");
                iRet = -1;
            }
        }
        else
        {
            DIAG_LOG("Local No Change %s\n", pszLocalRoot);
        }
    }
    else
    {
        DIAG_LOG("Save Local %s\n", pszLocalRoot);
        if (SendQuery(nullptr, "INSERT INTO %q VALUES ('%q', '%q');", "Parameters", "local_root", pszLocalRoot) != 0)
        {
            DIAG_LOG("Insert error\n");
            iRet = -1;
        }
    }
    delete pList;
    return iRet;
}

/* ---------------------------------------------------------------- sync cycle steps */

int UpdateSyncData(const char *pszSynTable, const char *pszLocalTable, const char *pszRemoteTable)
{
    if (!pszSynTable || !pszLocalTable || !pszRemoteTable)
        return -1;
    Lock guard(&mutex);  // no other thread's statement may land inside the transaction
    if (SendQuery(nullptr, "BEGIN;") != 0)
    {
        DIAG_LOG("END UpdateSyncData\n");
        return -1;
    }
    int iRet = 0;

    DIAG_LOG("Synchronized Delete File \n");
    iRet = SendQuery(nullptr,
                     "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s L On S.path = L.path Left JOIN %s R  On S.path = R.path   Where L.path is NULL and R.path is NULL );",
                     pszSynTable, pszSynTable, pszLocalTable, pszRemoteTable);

    if (iRet == 0)
    {
        DIAG_LOG("Synchronized New File\n");
        // Files count as equal only with the same time and the same size.
        iRet = SendQuery(nullptr,
                         "INSERT INTO %s (lID, rID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER, MTIMENS, CTIMENS, INODE, DIGEST) SELECT L.id, R.id, L.name, L.path, L.parent, L.size, L.MTIME, L.ISFOLDER, L.MTIMENS, L.CTIMENS, L.INODE, R.DIGEST FROM %s L,%s R Left JOIN %s S On S.Path = L.Path WHERE L.PATH = R.PATH and ( (L.MTIME = R.MTIME and L.SIZE = R.SIZE and " SAME_CONTENT_VOUCHED ") or L.ISFOLDER = 1) and L.ISFOLDER = R.ISFOLDER and S.Path is NULL;",
                         pszSynTable, pszLocalTable, pszRemoteTable, pszSynTable);
    }

    if (iRet == 0)
    {
        // Records written before the identity columns existed take them from the sides that
        // still match them by time and size, as those were trusted before: no file is read.
        iRet = SendQuery(nullptr,
                         "UPDATE %s SET MTIMENS = L.MTIMENS, CTIMENS = L.CTIMENS, INODE = L.INODE FROM %s L WHERE %s.PATH = L.PATH AND %s.INODE IS NULL AND %s.ISFOLDER = 0 AND L.ISFOLDER = 0 AND L.MTIME = %s.MTIME AND L.SIZE = %s.SIZE AND L.INODE IS NOT NULL;",
                         pszSynTable, pszLocalTable, pszSynTable, pszSynTable, pszSynTable,
                         pszSynTable, pszSynTable);
        if (iRet == 0)
            iRet = SendQuery(nullptr,
                             "UPDATE %s SET DIGEST = R.DIGEST FROM %s R WHERE %s.PATH = R.PATH AND %s.DIGEST IS NULL AND %s.ISFOLDER = 0 AND R.ISFOLDER = 0 AND R.MTIME = %s.MTIME AND R.SIZE = %s.SIZE AND R.DIGEST IS NOT NULL;",
                             pszSynTable, pszRemoteTable, pszSynTable, pszSynTable, pszSynTable,
                             pszSynTable, pszSynTable);
    }

    if (iRet == 0)
    {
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
    if (!bLocalDelete)
    {
        int iRet = SendQuery(nullptr,
                             "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s R On S.path = R.path  Where R.path is NULL );",
                             "SyncFiles", "SyncFiles", "RemoteFiles");
        if (iRet != 0)
            return iRet;
    }
    if (!bRemoteDelete)
    {
        return SendQuery(nullptr,
                         "Delete From %s WHERE path in ( select S.path FROM %s S Left JOIN %s L On S.path = L.path  Where L.path is NULL );",
                         "SyncFiles", "SyncFiles", "LocalFiles");
    }
    return 0;
}

pthread_mutex_t *GetFileTableMutex()
{
    return &mutex;
}

/* ---------------------------------------------------------------- daemon start-up */

int OpenSyncDatabase(const char *pszSqlitePath, const char *pszLocalRoot, Vapra_Setting &Config)
{
    int iRet = InitFilesTables(pszSqlitePath);
    if (iRet < 0)
    {
        DIAG_LOG("Init database error\n");
        return iRet;
    }
    iRet = SettleSyncTable(pszLocalRoot);
    if (iRet < 0)
    {
        DIAG_LOG("Settle SyncTable error\n");
        return iRet;
    }
    InsertFilter(Config);
    for (const std::string &strPath : Config.listExPath)
    {
        InsertPathFilter(strPath.c_str(), "ExtPathFilter");
        DIAG_LOG("Path Filter: %s\n", strPath.c_str());
    }
    return 0;
}
