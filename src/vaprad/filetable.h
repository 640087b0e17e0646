// The daemon's sync database: one SQLite connection (pDB) shared by every daemon thread and
// serialised by one recursive mutex, the result-row list TableList, the helpers that write
// one entry, the opening of the database, the filter tables, and the two steps that bring
// SyncFiles up to date at the start of a sync cycle.
//
// Every statement runs through SendQuery. Outside text only ever enters a statement through
// "%q" inside '...'; "%s" is kept for table names (program constants) and numeric text.
//
// Lock order: the database mutex is the outermost lock of the daemon; it is taken before the
// local event queue's eventMutex and the status board mutex, never after them.
#ifndef VAPRA_FILETABLE_H
#define VAPRA_FILETABLE_H

#include <pthread.h>
#include <sqlite3.h>

#include "fsmanagement.h"

class Vapra_Setting;
class LocalFile;
struct FileIdentity;
class VapraApiFile;

// The daemon's only connection (null while closed) and the recursive mutex that serialises
// every use of it. Prefer GetFileTableMutex() to naming the mutex.
extern sqlite3 *pDB;
extern pthread_mutex_t mutex;

// Result rows of one statement. Rows are put at the head as they arrive, so the head holds
// the last row and its iTotalRow is the number of rows. The head owns the whole list.
class TableList
{
public:
    // Copies the iCol values (null stays null); iTotalRow is one more than next's, or 1.
    TableList(int iCol, char **values, TableList *next);
    // Frees this row and every row after it (without recursion, so long lists are safe).
    ~TableList();
    TableList(const TableList &) = delete;
    TableList &operator=(const TableList &) = delete;

    // A new one-row list holding copies of this node's values; the caller owns it.
    TableList *Copy();
    int GetTotalRows();
    // Column i's value, or null (logged) when i is out of range or the value is SQL NULL.
    const char *GetValue(int i);

    int iCol;
    int iTotalRow;
    char **ppszColValue;
    TableList *pNext;
};

// Runs one statement under the database mutex. 0, or -1 when SQLite reports an error. When
// ppReturnTable is given it receives the rows (null when there are none); rows collected
// before an error are still handed back.
int SendQuery(TableList **ppReturnTable, const char *pszSqlFmt, ...);
// Runs "SELECT COUNT(*) <tail>": the count, or -1.
int GetResultNumber(const char *pszSqlFmt, ...);

bool IsTableExist(const char *pszTableName);
void DeleteTable(const char *pszTableName);
int CreateFileInfoTable(const char *pszTableName);
// Adds the identity and digest columns (MTIMENS, CTIMENS, INODE, DIGEST) that a table lacks,
// keeping its rows. 0, or -1.
int AddIdentityColumns(const char *pszTableName);
void CreateFileFilterTable(const char *pszTableName);
void CreatePathFilterTable(const char *pszTableName);
void CreateSyncTable(const char *pszTableName);

// Row helpers: 0; -22 for a null argument (or, as stated, a wrong kind of entry); -1 on an
// SQL error.
int InsertFileInfo(FileInfo *pFileInfo, const char *pszTableName);          // replaces same ID or path
int InsertUnsyncFolderInfo(FileInfo *pFileInfo, const char *pszTableName);  // folders only, time 0
int UpdateFileInfo(FileInfo *pFileInfo, const char *pszTableName);          // row with the same path
// Records a path as in sync; -22 when the two entries differ (path, kind, size or time).
int InsertSyncFileInfo(LocalFile *pLocal, VapraApiFile *pRemote);
int InsertSyncFileInfo(VapraApiFile *pRemote, LocalFile *pLocal);
// The sync record of a file, written whole (replacing any record of the path): the synced
// version's time, size and digest, and the identity the local file had with that content;
// null for pLocal records that no local version is known to hold it (INODE 0: a digest check
// decides). 0, -22 or -1.
int WriteSyncRecord(const char *pszPath, long long llTime, long long llSize, const FileIdentity *pLocal,
                    const char *pszDigest);
// The remote row of a file the daemon itself stored (replacing any row of the path). 0, -22, -1.
int WriteRemoteRecord(const char *pszPath, long long llTime, long long llSize, const char *pszDigest);
int InsertPathFilter(const char *pszPath, const char *pszTableName);
int InsertFileFilter(const char *pszName, const char *pszTableName);

// Deletes from the table every row whose PATH begins with pszPath followed by "/": a literal,
// case-sensitive prefix ("%" and "_" are plain characters) served by the PATH index. The row
// of pszPath itself is kept. 0; -22 for a null argument; -1 on an SQL error.
int DeleteSubPaths(const char *pszTableName, const char *pszPath);

// Fills the four name filter tables from the settings' "filter_extname" list. 0.
int InsertFilter(Vapra_Setting &Config);

// Opens (creating if missing) the database file and sets the tables up for a new run:
// LocalFiles and the filter tables empty, RemoteFiles, SyncFiles and Parameters kept.
int InitFilesTables(const char *pszSqlitePath);
// Closes the connection: sqlite3_close's result, or 0 when none is open.
int DeinitFilesTables();
// Empties SyncFiles when the sync folder differs from the one it was built for. 0 or -1.
int SettleSyncTable(const char *pszLocalRoot);
// Empties SyncFiles and RemoteFiles when the cloud account differs from the one they were
// built for (the first account seen is only stored). 0, or -1.
int SettleAccount(const char *pszAccount);
// Ends the transaction begun with "BEGIN;": commits when bCommit, else rolls back. A commit
// that fails is rolled back, so no transaction is left open. 0 when committed, else -1.
int EndTransaction(bool bCommit);

// One transaction under the database mutex, held from construction to destruction so that
// no other thread's statement lands inside it. Commit() ends it (0, or -1 when it could not
// begin or commit); destroyed without Commit() it rolls back. The row writes of one finished
// task go into one commit this way. Must not be nested.
class FileTableTransaction
{
public:
    FileTableTransaction();
    ~FileTableTransaction();
    FileTableTransaction(const FileTableTransaction &) = delete;
    FileTableTransaction &operator=(const FileTableTransaction &) = delete;
    bool IsOpen() const { return bOpen; }
    int Commit();

private:
    pthread_mutex_t *pMutex;
    bool bOpen;
};

// Whether a local and a remote file of equal time and size hold one content, over the
// aliases L (LocalFiles) and R (RemoteFiles): the remote time is the local one the time map
// recorded after the contents were compared (it differs from the storage's own time, kept in
// R.MTIMENS), or a digest of the local file says so. Without either, equal times may be a
// coincidence of two versions (a file saved in the second another was uploaded).
#define SAME_CONTENT_VOUCHED \
    "(R.MTIMENS IS NULL OR R.MTIMENS <> R.MTIME * 1000000000 OR (L.DIGEST IS NOT NULL AND L.DIGEST = R.DIGEST))"

// Brings the sync table up to date from the two side tables, in one transaction. Files are
// recorded only where SAME_CONTENT_VOUCHED. 0 or -1.
int UpdateSyncData(const char *pszSynTable, const char *pszLocalTable, const char *pszRemoteTable);
// Forgets sync records of paths gone from a side whose deletions must not be carried over.
int CleanDeleteSyncData(bool bLocalDelete, bool bRemoteDelete);
pthread_mutex_t *GetFileTableMutex();

// The daemon's start-up steps for its database: InitFilesTables(pszSqlitePath),
// SettleSyncTable(pszLocalRoot), InsertFilter(Config) and the "filter_path" entries into
// ExtPathFilter. 0, or the negative result with which main must end.
int OpenSyncDatabase(const char *pszSqlitePath, const char *pszLocalRoot, Vapra_Setting &Config);

#endif
