// The sync database's schema and life: the tables and their added columns, the journal,
// opening (tables made or upgraded, the filters stored, the account and the root settled)
// and closing, and the transaction guard. The rule of the file's head in filetable.cpp holds
// here: tables change only by added columns, and outside text reaches SQL only through "%q".
#include "filetable.h"
#include "filetable_int.h"
#include "fs_util.h"
#include "vapra_errors.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "vapra_util.h"

namespace {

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
const char *const kParameterSchema = "CREATE TABLE %s(KEY\tTEXT\tPRIMARY\tKEY,VALUE           TEXT    NOT NULL);";

// InsertFileInfo deletes by ID as well as by path; without this index every insert scans
// the table. "IF NOT EXISTS" also gives it to tables of an older database file.
const char *const kIdIndex = "CREATE INDEX IF NOT EXISTS %s_ID_IDX ON %s(ID);";

// Columns added to the tables of the schema above (see the head of this file).
const char *const kAddedColumns[][2] = {{"MTIMENS", "INT"},
                                        {"CTIMENS", "INT"},
                                        {"INODE", "INT"},
                                        {"DIGEST", "TEXT"}};

// Paths whose transfer or verification waits after failures (backoff.h); per run only.
const char *const kWaitingSchema =
    "CREATE TEMP TABLE IF NOT EXISTS WaitingPaths(PATH TEXT PRIMARY KEY, UNTIL INT NOT NULL, "
    "FAILS INT NOT NULL DEFAULT 0, WHY TEXT);";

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

/* ---------------------------------------------------------------- tables */

int AddIdentityColumns(const char *pszTableName)
{
    if (!pszTableName)
        return kErrInvalid;
    Lock guard(&mutex);
    TableList *pList = nullptr;
    if (SendQuery(&pList, "PRAGMA table_info('%q');", pszTableName) != 0 || !pList) {
        delete pList;
        return -1;
    }
    std::set<std::string> setHave;
    for (TableList *p = pList; p; p = p->pNext)
        if (p->iCol > 1 && p->ppszColValue[1])
            setHave.insert(p->ppszColValue[1]);
    delete pList;
    int iRet = 0;
    for (const auto &col : kAddedColumns) {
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

void CreateFileFilterTable(const char *pszTableName) { SendQuery(nullptr, kFileFilterSchema, pszTableName); }

void CreatePathFilterTable(const char *pszTableName) { SendQuery(nullptr, kPathFilterSchema, pszTableName); }

void CreateSyncTable(const char *pszTableName)
{
    Lock guard(&mutex);
    if (SendQuery(nullptr, kSyncSchema, pszTableName) == 0)
        AddIdentityColumns(pszTableName);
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
    if (bLead && bTrail) {
        pszValue = szValue + 1;
        if (*pszValue)
            szValue[nValue - 1] = '\0';
        pszTable = "MiddleNameFilter";
    } else if (bLead) {
        pszValue = szValue + 1;
        pszTable = "ExtNameFilter";
    } else {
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
    if (sqlite3_open(pszSqlitePath, &pDB) != SQLITE_OK) {
        DIAG_LOG("Can't open database: %s\n", pDB ? sqlite3_errmsg(pDB) : "out of memory");
        sqlite3_close(pDB);
        pDB = nullptr;
        return -1;
    }
    // The folder that holds the database file ("." for a bare file name).
    std::string strDbFolder = Vapra_FolderOf(pszSqlitePath);
    if (strDbFolder.empty())
        strDbFolder = ".";
    if (SendQuery(nullptr, "pragma temp_store_directory = '%q';", strDbFolder.c_str()) != 0) {
        DIAG_LOG("Set temp dir error\n");
        return -1;
    }
    // Someone reading the file (a backup, a look with the sqlite3 shell) holds a shared lock
    // for a moment; wait for it instead of failing the statement, which would leave a table
    // uncreated or a transaction open.
    sqlite3_busy_timeout(pDB, kBusyTimeoutMs);
    SetJournal();
    // 4 MiB of page cache: the file itself stays in the system's cache, so a page read again
    // costs a copy, not a disk read; a 16 MiB cache held 3.6 MiB more at 20,000 files.
    SendQuery(nullptr, "PRAGMA cache_size = -4096;");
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
    for (const char *pszKept : {"RemoteFiles", "SyncFiles"}) {
        if (IsTableExist(pszKept) && AddIdentityColumns(pszKept) != 0) {
            DIAG_LOG("Upgrade of table %s failed\n", pszKept);
            return -1;
        }
    }
    if (SendQuery(nullptr, kWaitingSchema) != 0)
        return -1;

    static const char *const aszNameFilters[] = {"ExtNameFilter", "NameFilter", "FrontNameFilter",
                                                 "MiddleNameFilter"};
    for (const char *pszTable : aszNameFilters) {
        if (IsTableExist(pszTable))
            DeleteTable(pszTable);
        CreateFileFilterTable(pszTable);
    }
    if (IsTableExist("ExtPathFilter"))
        DeleteTable("ExtPathFilter");
    CreatePathFilterTable("ExtPathFilter");

    // Every later statement relies on these tables: a daemon without one would run on and
    // never sync, so a table that could not be made fails the start.
    static const char *const aszNeeded[] = {"LocalFiles", "RemoteFiles",     "SyncFiles",        "ExtNameFilter",
                                            "NameFilter", "FrontNameFilter", "MiddleNameFilter", "ExtPathFilter"};
    for (const char *pszTable : aszNeeded) {
        if (!IsTableExist(pszTable)) {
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
            iRet = SendQuery(nullptr, "UPDATE %q SET VALUE = '%q' WHERE KEY = '%q';", "Parameters", pszAccount,
                             "account");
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
    if (!IsTableExist("Parameters") && SendQuery(nullptr, kParameterSchema, "Parameters") != 0) {
        DIAG_LOG("Creat Parmtable error\n");
        return -1;
    }
    TableList *pList = nullptr;
    if (SendQuery(&pList, "SELECT VALUE FROM %q WHERE KEY = '%q';", "Parameters", "local_root") != 0) {
        delete pList;
        DIAG_LOG("Select error\n");
        return -1;
    }
    int iRet = 0;
    if (pList) {
        const char *pszOld = pList->GetValue(0);
        if (!pszOld || strcmp(pszOld, pszLocalRoot) != 0) {
            DeleteTable("SyncFiles");
            CreateSyncTable("SyncFiles");
            DIAG_LOG("Local Change to %s from %s\n", pszLocalRoot, pszOld ? pszOld : "(null)");
            if (SendQuery(nullptr, "UPDATE %q SET VALUE = '%q' WHERE KEY = '%q';", "Parameters", pszLocalRoot,
                          "local_root") != 0) {
                DIAG_LOG("Update Error\n");
                iRet = -1;
            }
        } else {
            DIAG_LOG("Local No Change %s\n", pszLocalRoot);
        }
    } else {
        DIAG_LOG("Save Local %s\n", pszLocalRoot);
        if (SendQuery(nullptr, "INSERT INTO %q VALUES ('%q', '%q');", "Parameters", "local_root", pszLocalRoot) !=
            0) {
            DIAG_LOG("Insert error\n");
            iRet = -1;
        }
    }
    delete pList;
    return iRet;
}

/* ---------------------------------------------------------------- daemon start-up */

int OpenSyncDatabase(const char *pszSqlitePath, const char *pszLocalRoot, Vapra_Setting &Config)
{
    int iRet = InitFilesTables(pszSqlitePath);
    if (iRet < 0) {
        DIAG_LOG("Init database error\n");
        return iRet;
    }
    iRet = SettleSyncTable(pszLocalRoot);
    if (iRet < 0) {
        DIAG_LOG("Settle SyncTable error\n");
        return iRet;
    }
    InsertFilter(Config);
    for (const std::string &strPath : Config.listExPath) {
        InsertPathFilter(strPath.c_str(), "ExtPathFilter");
        DIAG_LOG("Path Filter: %s\n", strPath.c_str());
    }
    return 0;
}
