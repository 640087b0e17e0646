// The sync database on a real SQLite file in a temporary folder: result rows, table
// lifetimes across a reopen, filters and what the planner's LIKE joins make of them, the
// row helpers, the two sync-cycle steps, and names that carry SQL's special characters.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filetable.h"
#include "filetable_int.h"
#include "mem_entry.h"
#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

// The last constructor argument is the folder flag; false makes this a plain file.
MemEntry FileEntry(const std::string &strPath, long long llSize, long long llTime)
{
    return MemEntry(strPath, llSize, llTime, false);
}

// Folders get the fixed size 4096, which differs from the 0 used for a remote folder further down.
// That makes it visible whose size ends up in a sync record.
MemEntry FolderEntry(const std::string &strPath, long long llTime = 0)
{
    return MemEntry(strPath, 4096, llTime, true);
}

// All rows of a query as vectors of column texts, in the order the statement returned them
// ("<null>" for SQL NULL).
std::vector<std::vector<std::string>> Rows(const char *pszSql)
{
    TableList *pList = nullptr;
    // SendQuery treats its text as a format, so the statement goes through "%s"; a LIKE pattern
    // with a percent sign would otherwise be read as a conversion. EXPECT is used because ASSERT
    // needs a function returning void.
    EXPECT_EQ(0, SendQuery(&pList, "%s", pszSql)) << pszSql;
    std::vector<std::vector<std::string>> rows;
    for (TableList *p = pList; p; p = p->pNext) {
        std::vector<std::string> row;
        for (int i = 0; i < p->iCol; ++i)
            row.push_back(p->ppszColValue[i] ? p->ppszColValue[i] : "<null>");
        // The list starts with the last row of the result, so each row is put in front to restore
        // the order of the statement.
        rows.insert(rows.begin(), row);
    }
    // Deleting the head releases the rows behind it too; the texts were copied into strings
    // before.
    delete pList;
    return rows;
}

// The first column of every row, in statement order.
std::vector<std::string> Column(const char *pszSql)
{
    // at(0) throws on a row without columns instead of reading past its end.
    std::vector<std::string> col;
    for (auto &row : Rows(pszSql))
        col.push_back(row.at(0));
    return col;
}

// The tail is passed as data, so percent signs in it are written once. Direct calls to
// GetResultNumber have to double them.
int Count(const char *pszTail) { return GetResultNumber("%s", pszTail); }

// Counts occurrences of a text in a captured log. The search goes on one character after each hit,
// so overlapping hits would count as well.
int CountLines(const std::string &strLog, const std::string &strLine)
{
    int n = 0;
    for (size_t pos = strLog.find(strLine); pos != std::string::npos; pos = strLog.find(strLine, pos + 1))
        ++n;
    return n;
}

// Gives each test its own database file in its own folder. The connection is shared by the whole
// process, so a test that closes it or opens another file returns to strDb before it ends, which
// leaves TearDown the expected state.
class FileTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char szTemplate[] = "/tmp/vapra_filetable_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        strDir = szTemplate;
        strDb = strDir + "/test.db";
        ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
    }
    void TearDown() override
    {
        // The database is closed before its folder is removed, so no open connection is left on
        // deleted files.
        EXPECT_EQ(0, DeinitFilesTables());
        std::string strCmd = "rm -rf '" + strDir + "'";
        (void)!system(strCmd.c_str());
    }
    // Closes and opens the same file, as a restart of the program would. What is found afterwards
    // was stored in the file and survived the table setup on opening.
    void Reopen()
    {
        ASSERT_EQ(0, DeinitFilesTables());
        ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
    }

    std::string strDir, strDb;
};

/* ---------------------------------------------------------------- result rows */

TEST_F(FileTableTest, RowsComeBackLastFirstWithTotals)
{
    // The pointer value 1 is a marker that is never followed. A null pointer afterwards proves
    // that the call itself set it for an empty result.
    TableList *pList = reinterpret_cast<TableList *>(1);
    EXPECT_EQ(0, SendQuery(&pList, "SELECT 1 WHERE 0;"));
    EXPECT_EQ(nullptr, pList);

    // SQLite names the columns of a bare VALUES list column1, column2 and so on. The rows 1, 2, 3
    // come back as 3, 2, 1.
    ASSERT_EQ(0, SendQuery(&pList, "SELECT column1, column2 FROM (VALUES (1,'a'),(2,'b'),(3,'c'));"));
    ASSERT_NE(nullptr, pList);
    EXPECT_EQ(3, pList->GetTotalRows());
    const char *aszExpect[] = {"3", "2", "1"};
    int i = 0;
    for (TableList *p = pList; p; p = p->pNext, ++i) {
        EXPECT_STREQ(aszExpect[i], p->GetValue(0));
        // The total counts from a node to the end of the list, so it falls from 3 to 1 along the
        // way. Only the head gives the size of the whole result.
        EXPECT_EQ(3 - i, p->GetTotalRows());
    }
    EXPECT_EQ(3, i);
    delete pList;

    // A failing statement reports -1 and hands back no rows.
    pList = reinterpret_cast<TableList *>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, SendQuery(&pList, "SELECT * FROM NoSuchTable;"));
    std::string strLog = testing::internal::GetCapturedStderr();
    // The marker is overwritten on failure too, so a caller may delete or test the pointer without
    // looking at the return value first.
    EXPECT_EQ(nullptr, pList);
    EXPECT_NE(std::string::npos, strLog.find("SQL error: no such table: NoSuchTable\n"));
    // The log carries the finished statement next to SQLite's message, so a failure can be traced
    // to its text.
    EXPECT_NE(std::string::npos, strLog.find("SQL : SELECT * FROM NoSuchTable;\n"));
}

// A destructor that deleted its successor recursively would need one stack frame per row, here
// 300,000 of them. The delete at the end is the real check: a stack overflow there would end the
// test program.
TEST_F(FileTableTest, LongResultListIsFreedWithoutDeepRecursion)
{
    TableList *pList = nullptr;
    ASSERT_EQ(
        0,
        SendQuery(
            &pList,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) SELECT i FROM n;"));
    ASSERT_NE(nullptr, pList);
    EXPECT_EQ(300000, pList->GetTotalRows());
    // The head holds the last row generated, which is the number 300000.
    EXPECT_STREQ("300000", pList->GetValue(0));
    delete pList;
}

TEST_F(FileTableTest, GetValueOutOfRangeAndNull)
{
    TableList *pList = nullptr;
    // Four columns make 0 to 3 the valid indexes; index 2 is valid but holds SQL NULL.
    ASSERT_EQ(0, SendQuery(&pList, "SELECT 'w', 'x', NULL, 42;"));
    ASSERT_NE(nullptr, pList);

    testing::internal::CaptureStderr();
    // An index past the end returns null and logs the column count, the values of the row and the
    // index asked for. The NULL column prints as "(null)".
    EXPECT_EQ(nullptr, pList->GetValue(5));
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("iCol = 4\n"));
    EXPECT_NE(std::string::npos, strLog.find("value:  w  x  (null)  42 \n"));
    EXPECT_NE(std::string::npos, strLog.find("Out of index 5\n"));

    testing::internal::CaptureStderr();
    // A negative index has to be caught as well; a test against the column count alone would let
    // it through.
    EXPECT_EQ(nullptr, pList->GetValue(-1));
    strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("Out of index -1\n"));

    testing::internal::CaptureStderr();
    // A NULL value also returns a null pointer, so the return value cannot tell it from a bad
    // index. The different log line can.
    EXPECT_EQ(nullptr, pList->GetValue(2));
    strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("NULL ColValue\n"));

    EXPECT_STREQ("42", pList->GetValue(3));
    delete pList;
}

TEST_F(FileTableTest, CopyIsAnIndependentSingleRow)
{
    TableList *pList = nullptr;
    ASSERT_EQ(0, SendQuery(&pList, "SELECT column1, column2 FROM (VALUES ('a', NULL), ('b', 'c'));"));
    ASSERT_NE(nullptr, pList);
    // The head is the last row, ('b', 'c'). Its copy must stand alone: no successor and a total of
    // 1.
    TableList *pCopy = pList->Copy();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(nullptr, pCopy->pNext);
    EXPECT_EQ(1, pCopy->GetTotalRows());
    EXPECT_EQ(2, pCopy->iCol);
    // Different pointers show that the text was duplicated and not shared, which the delete below
    // depends on.
    EXPECT_NE(pList->ppszColValue[0], pCopy->ppszColValue[0]);
    // The second node is the row ('a', NULL), which checks that a NULL column stays a null pointer
    // in the copy.
    TableList *pSecond = pList->pNext->Copy();
    delete pList;  // the copies outlive the list they came from
    EXPECT_STREQ("b", pCopy->GetValue(0));
    EXPECT_STREQ("c", pCopy->GetValue(1));
    EXPECT_STREQ("a", pSecond->GetValue(0));
    // Reads the array directly, because GetValue would log a message for a NULL column.
    EXPECT_EQ(nullptr, pSecond->ppszColValue[1]);
    delete pCopy;
    delete pSecond;
}

TEST_F(FileTableTest, ResultNumber)
{
    MemEntry a = FileEntry("/a", 1, 1), b = FileEntry("/b", 1, 1);
    ASSERT_EQ(0, InsertFileInfo(&a, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&b, "LocalFiles"));
    // The arguments fill in the tail as in a format string: both rows have size 1, so the count is
    // 2.
    EXPECT_EQ(2, GetResultNumber("FROM %s WHERE SIZE = %d;", "LocalFiles", 1));
    EXPECT_EQ(0, GetResultNumber("FROM %s WHERE PATH = '%q';", "LocalFiles", "/c"));
    testing::internal::CaptureStderr();
    // A failing count gives -1, which keeps an error apart from a count of 0.
    EXPECT_EQ(-1, GetResultNumber("FROM NoSuchTable;"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Get Result Number error\n"));
}

/* ---------------------------------------------------------------- opening, lifetimes */

TEST_F(FileTableTest, ReopenKeepsRemoteSyncAndParametersOnly)
{
    MemEntry f = FileEntry("/f", 10, 100);
    ASSERT_EQ(0, InsertFileInfo(&f, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&f, "RemoteFiles"));
    // The same entry stands for both sides, so the two agree and the record is accepted.
    ASSERT_EQ(0, InsertSyncEntries(&f, &f));
    ASSERT_EQ(0, SettleSyncTable("/volume1/home/u/vapra"));
    const char *aszFilters[] = {"ExtNameFilter", "NameFilter", "FrontNameFilter", "MiddleNameFilter"};
    for (const char *pszTable : aszFilters)
        ASSERT_EQ(0, InsertFileFilter("x", pszTable));
    ASSERT_EQ(0, InsertPathFilter("/p", "ExtPathFilter"));

    Reopen();

    // A count of 0 and not -1 means that the emptied tables exist again after opening; a missing
    // table would make the count fail.
    EXPECT_EQ(0, Count("FROM LocalFiles;"));
    for (const char *pszTable : aszFilters)
        EXPECT_EQ(0, GetResultNumber("FROM %s;", pszTable)) << pszTable;
    EXPECT_EQ(0, Count("FROM ExtPathFilter;"));
    EXPECT_EQ(1, Count("FROM RemoteFiles;"));
    EXPECT_EQ(1, Count("FROM SyncFiles;"));
    EXPECT_EQ((std::vector<std::string>{"/volume1/home/u/vapra"}),
              Column("SELECT VALUE FROM Parameters WHERE KEY = 'local_root';"));
}

// A file of a version before the identity and digest columns: opened, it gains them and
// keeps every record; a record whose sides still match it takes the local identity and the
// remote digest in the next cycle step, without reading a file, and one they no longer match
// keeps them unknown.
TEST_F(FileTableTest, AnEarlierDatabaseFileIsUpgradedKeepingItsRecords)
{
    // The connection has to be closed before the file is deleted and rebuilt with plain SQLite
    // calls, without the program's own table setup.
    ASSERT_EQ(0, DeinitFilesTables());
    ASSERT_EQ(0, unlink(strDb.c_str()));
    sqlite3 *pOld = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(strDb.c_str(), &pOld));
    // The older layout: neither table has the columns MTIMENS, CTIMENS, INODE and DIGEST.
    // LocalFiles is absent as well and has to be created on opening.
    const char *pszOld =
        "CREATE TABLE RemoteFiles(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,ID\tTEXT\tNOT NULL,NAME           TEXT    NOT NULL,PATH            TEXT   UNIQUE  NOT NULL,PARENT            TEXT     NOT NULL,SIZE            INT     DEFAULT 0 NOT NULL,MTIME           INT     DEFAULT 0 NOT NULL,ISFOLDER            BOOLEAN     NOT NULL);"
        "CREATE TABLE SyncFiles(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,lID\tTEXT\tNOT NULL,rID\tTEXT\tNOT NULL,NAME           TEXT    NOT NULL,PATH            TEXT  UNIQUE   NOT NULL,PARENT            TEXT     NOT NULL,SIZE            INT     DEFAULT 0 NOT NULL,MTIME           INT     DEFAULT 0 NOT NULL,ISFOLDER            BOOLEAN     NOT NULL);"
        "INSERT INTO RemoteFiles (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) VALUES ('/a','a','/a','/',5,100,0), ('/b','b','/b','/',5,100,0);"
        "INSERT INTO SyncFiles (lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) VALUES ('/a','/a','a','/a','/',5,100,0), ('/b','/b','b','/b','/',5,100,0);";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(pOld, pszOld, nullptr, nullptr, nullptr));
    sqlite3_close(pOld);

    ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
    for (const char *pszTable : {"LocalFiles", "RemoteFiles", "SyncFiles"})
        EXPECT_EQ(4, GetResultNumber(
                         "FROM pragma_table_info('%q') WHERE name IN ('MTIMENS','CTIMENS','INODE','DIGEST');",
                         pszTable))
            << pszTable;
    // Records carried over have NULL in the new columns, which stands for "not known yet".
    EXPECT_EQ(2, Count("FROM SyncFiles WHERE INODE IS NULL AND DIGEST IS NULL;"));
    EXPECT_EQ(2, Count("FROM RemoteFiles;"));

    // /a is as recorded on both sides; /b changed on the NAS since.
    ASSERT_EQ(
        0,
        SendQuery(nullptr,
                  "INSERT INTO LocalFiles (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,MTIMENS,CTIMENS,INODE) VALUES "
                  "('/a','a','/a','/',5,100,0,100000000123,100000000456,77), "
                  "('/b','b','/b','/',6,200,0,200000000000,200000000000,78);"));
    // Each digest contains its own path, so a value copied from the wrong row would show.
    ASSERT_EQ(0, SendQuery(nullptr, "UPDATE RemoteFiles SET DIGEST = 'H' || PATH;"));
    // Both sides of /a still have size 5 and time 100 like the record, so it takes the times,
    // inode 77 and "H/a". The local row of /b has 6 and 200, so its identity stays NULL, while its
    // remote row still matches the record and supplies "H/b".
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/a", "100000000123", "100000000456", "77", "H/a"},
                                                     {"/b", "<null>", "<null>", "<null>", "H/b"}}),
              Rows("SELECT PATH, MTIMENS, CTIMENS, INODE, DIGEST FROM SyncFiles ORDER BY PATH;"));

    // Opening it again changes nothing more.
    Reopen();
    // The digests filled in before are still there, so opening an upgraded file does not rebuild
    // the table or clear the columns.
    EXPECT_EQ(2, Count("FROM SyncFiles WHERE DIGEST IS NOT NULL;"));
}

TEST_F(FileTableTest, OpenFailsOnAnUnusableFile)
{
    ASSERT_EQ(0, DeinitFilesTables());
    testing::internal::CaptureStderr();
    // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
    EXPECT_EQ(-1, InitFilesTables((strDir + "/missing/test.db").c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Can't open database: "));
    // After a failed open the shared handle is null. Statements then return -1, and closing is
    // still allowed and returns 0.
    EXPECT_EQ(nullptr, pDB);
    EXPECT_EQ(-1, SendQuery(nullptr, "SELECT 1;"));
    EXPECT_EQ(0, DeinitFilesTables());
    // The fixture's own file is opened again, so TearDown finds the state it expects.
    ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
}

// Another process reading the file holds a shared lock for a moment. The daemon waits for
// it: failing would leave a table uncreated or a commit undone, and the daemon stuck.
TEST_F(FileTableTest, AnOutsideReaderIsWaitedFor)
{
    MemEntry f = FileEntry("/f", 10, 100);
    ASSERT_EQ(0, InsertFileInfo(&f, "LocalFiles"));
    sqlite3 *pReader = nullptr;
    // A second connection in the same process stands in for the outside reader.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(strDb.c_str(), &pReader, SQLITE_OPEN_READONLY, nullptr));
    // BEGIN alone takes no lock in SQLite; the SELECT starts the read that holds the shared lock.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(pReader, "BEGIN; SELECT COUNT(*) FROM LocalFiles;", nullptr, nullptr, nullptr));
    // The release has to come from another thread, because the main thread is meanwhile waiting
    // inside the calls below.
    std::thread release([pReader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sqlite3_exec(pReader, "END;", nullptr, nullptr, nullptr);
    });

    // Dropping and creating tables and committing a transaction all need the file to
    // themselves.
    ASSERT_EQ(0, DeinitFilesTables());
    EXPECT_EQ(0, InitFilesTables(strDb.c_str()));
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    ASSERT_EQ(0, InsertFileInfo(&f, "RemoteFiles"));
    EXPECT_EQ(0, EndTransaction(true));
    // The thread still uses the reader's connection until it ends, so the join must come before
    // the close.
    release.join();
    sqlite3_close(pReader);
    // LocalFiles was emptied by the reopen, while the row inserted in the transaction was
    // committed.
    EXPECT_EQ(0, Count("FROM LocalFiles;"));
    EXPECT_EQ(1, Count("FROM RemoteFiles;"));
}

// Commits append to a write-ahead log without a sync of their own; a reader of the file (a
// backup, the sqlite3 shell) sees the last commit and never waits for a write in progress.
TEST_F(FileTableTest, CommitsGoToAWriteAheadLogThatReadersDoNotWaitFor)
{
    EXPECT_EQ((std::vector<std::string>{"wal"}), Column("PRAGMA journal_mode;"));
    EXPECT_EQ((std::vector<std::string>{"1"}), Column("PRAGMA synchronous;"));  // NORMAL
    MemEntry f = FileEntry("/f", 10, 100);
    ASSERT_EQ(0, InsertFileInfo(&f, "RemoteFiles"));

    // Opens a write transaction that stays uncommitted while the reader below looks at the file.
    FileTableTransaction tx;
    MemEntry g = FileEntry("/g", 20, 200);
    ASSERT_EQ(0, InsertFileInfo(&g, "RemoteFiles"));
    sqlite3 *pReader = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(strDb.c_str(), &pReader, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt *pStmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(pReader, "SELECT COUNT(*) FROM RemoteFiles;", -1, &pStmt, nullptr));
    // The reader sets no busy timeout, so having to wait for the writer would return SQLITE_BUSY
    // at once instead of a row.
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(pStmt));  // no busy wait: the open write is invisible
    // The reader sees the last commit: /f counts, /g is not committed yet.
    EXPECT_EQ(1, sqlite3_column_int(pStmt, 0));
    // The statement is finalized first, because sqlite3_close refuses a connection that still has
    // one open.
    sqlite3_finalize(pStmt);
    sqlite3_close(pReader);
    EXPECT_EQ(0, tx.Commit());
    EXPECT_EQ(2, Count("FROM RemoteFiles;"));
}

// A task's rows go into one commit; a transaction given up rolls all of them back, and while
// one is open the statements of other threads wait for it.
TEST_F(FileTableTest, ATransactionCommitsAllOrNothingAndKeepsOtherThreadsOut)
{
    MemEntry a = FileEntry("/a", 1, 10), b = FileEntry("/b", 2, 20);
    {
        // The block ends without a Commit, so the destructor gives the transaction up and both
        // inserts are undone.
        FileTableTransaction tx;
        ASSERT_TRUE(tx.IsOpen());
        ASSERT_EQ(0, InsertFileInfo(&a, "RemoteFiles"));
        ASSERT_EQ(0, InsertFileInfo(&b, "RemoteFiles"));
    }
    EXPECT_EQ(0, Count("FROM RemoteFiles;"));

    std::atomic<bool> bOtherDone(false);
    // Declared outside the block, because the join has to follow the end of the transaction.
    // Joining inside would wait for ever: the other thread is itself waiting for the transaction
    // to end.
    std::thread other;
    {
        FileTableTransaction tx;
        ASSERT_EQ(0, InsertFileInfo(&a, "RemoteFiles"));
        other = std::thread([&] {
            InsertFileInfo(&b, "LocalFiles");
            bOtherDone = true;
        });
        // Gives the other thread ample time to finish its insert if nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(bOtherDone);
        // The thread that owns the transaction can go on running statements inside it.
        ASSERT_EQ(0, InsertFileInfo(&b, "RemoteFiles"));
        EXPECT_EQ(0, tx.Commit());
    }
    other.join();
    EXPECT_EQ(2, Count("FROM RemoteFiles;"));
    EXPECT_EQ(1, Count("FROM LocalFiles;"));
}

TEST_F(FileTableTest, EndTransactionNeverLeavesOneOpen)
{
    // A deferred foreign key makes the COMMIT itself fail.
    ASSERT_EQ(0, SendQuery(nullptr, "PRAGMA foreign_keys = ON;"));
    ASSERT_EQ(0, SendQuery(nullptr, "CREATE TABLE P (ID INTEGER PRIMARY KEY);"));
    // An initially deferred key is checked at COMMIT and not at the INSERT, so the insert of an
    // unmatched 5 succeeds and the failure comes at the end.
    ASSERT_EQ(0, SendQuery(nullptr, "CREATE TABLE C (P INTEGER REFERENCES P(ID) DEFERRABLE INITIALLY DEFERRED);"));
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    ASSERT_EQ(0, SendQuery(nullptr, "INSERT INTO C VALUES (5);"));
    // SQLite leaves a transaction open when a deferred key makes its COMMIT fail. EndTransaction
    // therefore has to roll back as well as report -1.
    EXPECT_EQ(-1, EndTransaction(true));
    // A nonzero autocommit state means that no transaction is open on the connection.
    EXPECT_NE(0, sqlite3_get_autocommit(pDB));
    EXPECT_EQ(0, Count("FROM C;"));

    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    ASSERT_EQ(0, SendQuery(nullptr, "INSERT INTO P VALUES (5);"));
    // Giving up on purpose returns -1 too: 0 is reserved for a commit that took place.
    EXPECT_EQ(-1, EndTransaction(false));
    EXPECT_NE(0, sqlite3_get_autocommit(pDB));
    EXPECT_EQ(0, Count("FROM P;"));

    // With the parent row 5 present, the same insert into C satisfies the key and the commit goes
    // through.
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    ASSERT_EQ(0, SendQuery(nullptr, "INSERT INTO P VALUES (5);"));
    ASSERT_EQ(0, SendQuery(nullptr, "INSERT INTO C VALUES (5);"));
    EXPECT_EQ(0, EndTransaction(true));
    EXPECT_EQ(1, Count("FROM C;"));
}

// Per-entry statements must find their rows through an index: a scan per entry makes
// indexing 100,000 files quadratic.
TEST_F(FileTableTest, PerEntryStatementsUseIndexes)
{
    // Returns the plan as text, one step per line. The last column of EXPLAIN QUERY PLAN describes
    // the step.
    auto Plan = [](const char *pszSql) {
        std::string strPlan;
        for (auto &row : Rows((std::string("EXPLAIN QUERY PLAN ") + pszSql).c_str()))
            strPlan += row.back() + "\n";
        return strPlan;
    };
    for (const char *pszTable : {"LocalFiles", "RemoteFiles"}) {
        std::string strTable = pszTable;
        // Both sides of the OR need an index: if either lacked one, SQLite would have to read the
        // whole table.
        std::string strPlan = Plan(("DELETE FROM " + strTable + " WHERE ID = '/a' OR PATH = '/a';").c_str());
        // SQLite writes SEARCH for a lookup and SCAN for reading a table through, so the word SCAN
        // must not appear.
        EXPECT_EQ(std::string::npos, strPlan.find("SCAN")) << strPlan;
        EXPECT_NE(std::string::npos, strPlan.find("_ID_IDX")) << strPlan;
        // "0" directly follows "/" in ASCII, so the range from 'a/' up to but not including 'a0'
        // holds exactly the paths that begin with "a/". A range like this can use the index on
        // PATH.
        strPlan = Plan(("DELETE FROM " + strTable + " WHERE PATH >= 'a/' AND PATH < 'a0';").c_str());
        EXPECT_EQ(std::string::npos, strPlan.find("SCAN")) << strPlan;
        EXPECT_NE(std::string::npos, strPlan.find("USING INDEX")) << strPlan;
    }
    std::string strPlan = Plan("UPDATE SyncFiles SET SIZE = 1 WHERE PATH = '/a';");
    EXPECT_EQ(std::string::npos, strPlan.find("SCAN")) << strPlan;
}

// A database file written without the ID index gets it on open; rows are untouched.
TEST_F(FileTableTest, ExistingFileGetsTheIdIndex)
{
    ASSERT_EQ(0, DeinitFilesTables());
    std::string strOld = strDir + "/old.db";
    {
        sqlite3 *pOld = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(strOld.c_str(), &pOld));
        // This table has the automatic index of its UNIQUE path but none on ID.
        const char *pszSchema =
            "CREATE TABLE RemoteFiles(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,ID\tTEXT\tNOT NULL,NAME           TEXT    NOT NULL,PATH            TEXT   UNIQUE  NOT NULL,PARENT            TEXT     NOT NULL,SIZE            INT     DEFAULT 0 NOT NULL,MTIME           INT     DEFAULT 0 NOT NULL,ISFOLDER            BOOLEAN     NOT NULL);"
            "INSERT INTO RemoteFiles VALUES (NULL, '/r', 'r', '/r', '/', 5, 6, 0);";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(pOld, pszSchema, nullptr, nullptr, nullptr));
        sqlite3_close(pOld);
    }
    ASSERT_EQ(0, InitFilesTables(strOld.c_str()));
    // The automatic index has no SQL text in sqlite_master, so it cannot match the LIKE. The
    // single hit is the ID index added on opening.
    EXPECT_EQ(1,
              Count(
                  "FROM sqlite_master WHERE type = 'index' AND tbl_name = 'RemoteFiles' AND sql LIKE '%(ID)%';"));
    // The size 5 and time 6 of the old row are unchanged after the index was added.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/r", "5", "6"}}),
              Rows("SELECT ID, SIZE, MTIME FROM RemoteFiles;"));
    ASSERT_EQ(0, DeinitFilesTables());
    ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
}

TEST_F(FileTableTest, SettleSyncTableEmptiesSyncFilesWhenTheFolderChanges)
{
    MemEntry f = FileEntry("/f", 1, 1);
    // The cases build on each other: each compares its folder with the one stored by the case
    // before. The comparison is by exact text, so a trailing slash or a different case already
    // counts as another folder and empties SyncFiles.
    struct Case {
        const char *pszRoot;
        bool bKept;
        const char *pszLog;
    } aCases[] = {
        {"/volume1/home/u/vapra", true, "Save Local /volume1/home/u/vapra\n"},
        {"/volume1/home/u/vapra", true, "Local No Change /volume1/home/u/vapra\n"},
        {"/volume1/home/u/vapra/", false, "Local Change to /volume1/home/u/vapra/ from /volume1/home/u/vapra\n"},
        {"/volume1/home/u/Vapra/", false, "Local Change to /volume1/home/u/Vapra/ from /volume1/home/u/vapra/\n"},
        {"/volume1/home/u/it's", false, "Local Change to /volume1/home/u/it's from /volume1/home/u/Vapra/\n"},
        {"/volume1/home/u/it's", true, "Local No Change /volume1/home/u/it's\n"},
    };
    for (const Case &c : aCases) {
        // Inserting a path again replaces its record, so there is exactly one to lose, whether or
        // not the previous case emptied the table.
        ASSERT_EQ(0, InsertSyncEntries(&f, &f));
        // The stored folder must be read back from the file, not from something remembered in
        // memory.
        Reopen();
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, SettleSyncTable(c.pszRoot));
        std::string strLog = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, strLog.find(c.pszLog)) << c.pszRoot << "\n" << strLog;
        EXPECT_EQ(c.bKept ? 1 : 0, Count("FROM SyncFiles;")) << c.pszRoot;
        // The new folder replaces the stored one, so Parameters keeps a single row.
        EXPECT_EQ((std::vector<std::string>{c.pszRoot}), Column("SELECT VALUE FROM Parameters;"));
    }
}

/* ---------------------------------------------------------------- filters */

TEST_F(FileTableTest, SettleAccountDropsRecordsOfAnotherAccount)
{
    MemEntry f = FileEntry("/f", 1, 1);
    struct Case {
        const char *pszAccount;
        bool bKept;
    } aCases[] = {
        {"", true},               // no identity known: nothing is touched
        {"a@example.org", true},  // the first account is only stored
        {"a@example.org", true},
        {"b@example.org", false},  // another account: its files must not look deleted
        {"b@example.org", true},
    };
    for (const Case &c : aCases) {
        // The rows are put back for each case, since a change of account empties SyncFiles and
        // RemoteFiles.
        ASSERT_EQ(0, InsertFileInfo(&f, "LocalFiles"));
        ASSERT_EQ(0, InsertFileInfo(&f, "RemoteFiles"));
        ASSERT_EQ(0, InsertSyncEntries(&f, &f));
        EXPECT_EQ(0, SettleAccount(c.pszAccount));
        EXPECT_EQ(c.bKept ? 1 : 0, Count("FROM SyncFiles;")) << c.pszAccount;
        EXPECT_EQ(c.bKept ? 1 : 0, Count("FROM RemoteFiles;")) << c.pszAccount;
        // The local index does not depend on the account, so it is kept in every case.
        EXPECT_EQ(1, Count("FROM LocalFiles;")) << c.pszAccount;
    }
    EXPECT_EQ((std::vector<std::string>{"b@example.org"}),
              Column("SELECT VALUE FROM Parameters WHERE KEY = 'account';"));
}

TEST_F(FileTableTest, InsertFilterSortsEntriesIntoTables)
{
    Vapra_Setting config;
    // The position of the stars picks the table. A leading star gives an ending (".tmp"), a
    // trailing star a beginning ("~$"), and both give a middle part ("backup"). "*" and "**" leave
    // an empty middle part, and a star inside the name, as in "a*b", makes it a literal name. The
    // empty entry is stored nowhere.
    config.listExExtendName = {"*.tmp", "~$*", "*backup*", "*", "**", "a*b", "", "Thumbs.db", "*%_x"};
    // This list is not read by InsertFilter: ".ignored" turns up in none of the tables checked
    // below.
    config.listUserDefExtendName = {"*.ignored"};
    EXPECT_EQ(0, InsertFilter(config));

    EXPECT_EQ((std::vector<std::string>{"%_x", ".tmp"}), Column("SELECT NAME FROM ExtNameFilter ORDER BY NAME;"));
    EXPECT_EQ((std::vector<std::string>{"~$"}), Column("SELECT NAME FROM FrontNameFilter ORDER BY NAME;"));
    EXPECT_EQ((std::vector<std::string>{"", "", "backup"}),
              Column("SELECT NAME FROM MiddleNameFilter ORDER BY NAME;"));
    EXPECT_EQ((std::vector<std::string>{"Thumbs.db", "a*b"}),
              Column("SELECT NAME FROM NameFilter ORDER BY NAME;"));
}

// What the planner's joins leave out for a given set of entries: ASCII letters without
// regard to case, "%" and "_" in a stored value as wildcards.
TEST_F(FileTableTest, PlannerJoinsMatchStoredFilters)
{
    // Each LEFT JOIN leaves NULL where no filter matches, so the WHERE clause keeps the names that
    // no filter caught. Ending, beginning and middle use LIKE, while the plain name is compared
    // with "=", where case counts.
    const char *pszKept =
        "SELECT l.NAME FROM LocalFiles l LEFT JOIN ExtNameFilter F ON l.NAME LIKE '%' || F.NAME "
        "LEFT JOIN FrontNameFilter FF ON l.NAME LIKE FF.NAME || '%' "
        "LEFT JOIN MiddleNameFilter FM ON l.NAME LIKE '%' || FM.NAME || '%' "
        "LEFT JOIN NameFilter N ON l.NAME = N.NAME LEFT JOIN ExtPathFilter P ON l.PATH LIKE P.PATH || '/%' "
        "WHERE F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL "
        "ORDER BY l.NAME;";
    // listEntries is the configured list, listKept the names that pass it, in SQLite's byte order:
    // capitals first, the umlaut last. For "*_txt" the stored "_txt" matches "doc.txt" and
    // "ä.txt", because the underscore also stands for the dot.
    struct Case {
        std::vector<std::string> listEntries;
        std::vector<std::string> listKept;
    } aCases[] = {
        {{"*.tmp"}, {"MyBACKUPfile", "a*b", "axb", "doc.txt", "tmp", "~$doc", "ä.txt"}},
        {{"~$*"}, {"MyBACKUPfile", "a*b", "a.TMP", "axb", "doc.txt", "report.tmp", "tmp", "ä.txt"}},
        {{"*backup*"}, {"a*b", "a.TMP", "axb", "doc.txt", "report.tmp", "tmp", "~$doc", "ä.txt"}},
        {{"*"}, {}},
        {{"**"}, {}},
        {{"a*b"}, {"MyBACKUPfile", "a.TMP", "axb", "doc.txt", "report.tmp", "tmp", "~$doc", "ä.txt"}},
        {{""}, {"MyBACKUPfile", "a*b", "a.TMP", "axb", "doc.txt", "report.tmp", "tmp", "~$doc", "ä.txt"}},
        // "_" stands for any one character, "%" for any run of them.
        {{"*_txt"}, {"MyBACKUPfile", "a*b", "a.TMP", "axb", "report.tmp", "tmp", "~$doc"}},
        {{"%*"}, {}},
        // Case is ignored for ASCII letters only.
        {{"*Ä.TXT"}, {"MyBACKUPfile", "a*b", "a.TMP", "axb", "doc.txt", "report.tmp", "tmp", "~$doc", "ä.txt"}},
    };

    // The set has names differing in case, a name without a dot, and both "a*b" and "axb", which
    // tell a literal star from a wildcard.
    const char *aszNames[] = {"report.tmp", "a.TMP", "tmp",     "~$doc", "MyBACKUPfile",
                              "a*b",        "axb",   "doc.txt", "ä.txt"};
    for (const char *pszName : aszNames) {
        MemEntry e = FileEntry(std::string("/") + pszName, 1, 1);
        ASSERT_EQ(0, InsertFileInfo(&e, "LocalFiles"));
    }
    for (const Case &c : aCases) {
        // Only the filters are emptied between cases; the file entries stay for the whole test.
        for (const char *pszTable : {"ExtNameFilter", "NameFilter", "FrontNameFilter", "MiddleNameFilter"})
            ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM %s;", pszTable));
        Vapra_Setting config;
        config.listExExtendName.insert(c.listEntries.begin(), c.listEntries.end());
        ASSERT_EQ(0, InsertFilter(config));
        EXPECT_EQ(c.listKept, Column(pszKept)) << "entry " << c.listEntries.at(0);
    }
}

TEST_F(FileTableTest, PathFilterLeavesOutEverythingBelowTheFolder)
{
    for (const char *pszPath :
         {"/Photos", "/Photos/a.jpg", "/Photos/2024/b.jpg", "/PhotosOld/c.jpg", "/photos/d.jpg"}) {
        MemEntry e = FileEntry(pszPath, 1, 1);
        ASSERT_EQ(0, InsertFileInfo(&e, "LocalFiles"));
    }
    ASSERT_EQ(0, InsertPathFilter("/Photos", "ExtPathFilter"));
    // The pattern becomes "/Photos/%". The folder itself has no slash after its name and stays, as
    // does "/PhotosOld/c.jpg". "/photos/d.jpg" goes too, because LIKE ignores the case of ASCII
    // letters.
    EXPECT_EQ(
        (std::vector<std::string>{"/Photos", "/PhotosOld/c.jpg"}),
        Column(
            "SELECT l.PATH FROM LocalFiles l LEFT JOIN ExtPathFilter P ON l.PATH LIKE P.PATH || '/%' WHERE P.PATH is NULL ORDER BY l.PATH;"));
    EXPECT_EQ(kErrInvalid, InsertPathFilter(nullptr, "ExtPathFilter"));
    EXPECT_EQ(kErrInvalid, InsertFileFilter("x", nullptr));
}

TEST_F(FileTableTest, OpenSyncDatabaseSettlesAndStoresFilters)
{
    // The fixture has already opened the file; it is closed here so that OpenSyncDatabase does the
    // opening.
    ASSERT_EQ(0, DeinitFilesTables());
    Vapra_Setting config;
    config.listExExtendName = {"*.tmp"};
    // Listed here as /b, /a, but the log and the row numbers show them handled in sorted order.
    config.listExPath = {"/b", "/a"};
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, OpenSyncDatabase(strDb.c_str(), "/volume1/u/vapra", config));
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_LT(strLog.find("Path Filter: /a\n"), strLog.find("Path Filter: /b\n"));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), Column("SELECT PATH FROM ExtPathFilter ORDER BY FID;"));
    EXPECT_EQ((std::vector<std::string>{".tmp"}), Column("SELECT NAME FROM ExtNameFilter;"));
    EXPECT_EQ((std::vector<std::string>{"/volume1/u/vapra"}), Column("SELECT VALUE FROM Parameters;"));

    ASSERT_EQ(0, DeinitFilesTables());
    testing::internal::CaptureStderr();
    // An open that fails is passed on as -1 instead of going on to the folder and the filters.
    EXPECT_EQ(-1, OpenSyncDatabase((strDir + "/missing/test.db").c_str(), "/x", config));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Init database error\n"));
    ASSERT_EQ(0, InitFilesTables(strDb.c_str()));
}

/* ---------------------------------------------------------------- row helpers */

TEST_F(FileTableTest, InsertFileInfoReplacesSamePathOrId)
{
    MemEntry a = FileEntry("/a", 1, 10);
    ASSERT_EQ(0, InsertFileInfo(&a, "LocalFiles"));
    // Remembers the row number, so that the test can tell a replaced row from one changed in
    // place.
    std::string strFid = Column("SELECT FID FROM LocalFiles WHERE PATH = '/a';").at(0);
    a.llSize = 2;
    ASSERT_EQ(0, InsertFileInfo(&a, "LocalFiles"));
    auto rows = Rows("SELECT FID, SIZE FROM LocalFiles;");
    ASSERT_EQ(1u, rows.size());
    // A replaced row is deleted and inserted again, and AUTOINCREMENT never gives out an old
    // number, so FID grows. The numbers are compared as integers because as text "10" sorts before
    // "9".
    EXPECT_GT(std::stoll(rows[0][0]), std::stoll(strFid));
    EXPECT_EQ("2", rows[0][1]);

    EXPECT_EQ(kErrInvalid, InsertFileInfo(nullptr, "LocalFiles"));
    EXPECT_EQ(kErrInvalid, InsertFileInfo(&a, nullptr));
    testing::internal::CaptureStderr();
    // Null arguments are refused with kErrInvalid, while a statement that SQLite rejects gives -1.
    EXPECT_EQ(-1, InsertFileInfo(&a, "NoSuchTable"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Insert error\n"));
}

// The indexers drop and rebuild their tables between passes; inserts must follow.
TEST_F(FileTableTest, InsertFileInfoFollowsATableRebuild)
{
    MemEntry a = FileEntry("/a", 1, 1), b = FileEntry("/b", 2, 2);
    // The first pass starts without the table, the next two drop the one left by the pass before.
    // Inserts must work on the table that exists now, even though an earlier one had the same
    // name.
    for (int iPass = 0; iPass < 3; ++iPass) {
        if (IsTableExist("TmpTable0"))
            DeleteTable("TmpTable0");
        // While the table is missing the insert fails, and this failure must not spoil the inserts
        // after the table is created.
        EXPECT_EQ(-1, InsertFileInfo(&a, "TmpTable0"));
        ASSERT_EQ(0, CreateFileInfoTable("TmpTable0"));
        ASSERT_EQ(0, InsertFileInfo(&a, "TmpTable0"));
        ASSERT_EQ(0, InsertFileInfo(&b, "TmpTable0"));
        EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), Column("SELECT PATH FROM TmpTable0 ORDER BY PATH;"));
    }
    // The same check on a table that was created when the database was opened.
    DeleteTable("LocalFiles");
    ASSERT_EQ(0, CreateFileInfoTable("LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&b, "LocalFiles"));
    EXPECT_EQ((std::vector<std::string>{"/b"}), Column("SELECT PATH FROM LocalFiles;"));
}

TEST_F(FileTableTest, UnsyncFolderAndUpdateHelpers)
{
    // The folder's time of 77 is a value that can be told from the 0 stored for a folder that is
    // not synced yet.
    MemEntry d = FolderEntry("/d", 77), f = FileEntry("/f", 5, 6);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kErrInvalid, InsertUnsyncFolderInfo(&f, "RemoteFiles"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Error not a folder FileInfo.\n"));
    EXPECT_EQ(kErrInvalid, InsertUnsyncFolderInfo(nullptr, "RemoteFiles"));
    ASSERT_EQ(0, InsertUnsyncFolderInfo(&d, "RemoteFiles"));
    // The time is 0 although the entry says 77: the folder is known but not marked as up to date.
    // UpdateFileInfo below writes the real 77.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/d", "d", "/", "0", "1"}}),
              Rows("SELECT PATH, NAME, PARENT, MTIME, ISFOLDER FROM RemoteFiles;"));

    ASSERT_EQ(0, UpdateFileInfo(&d, "RemoteFiles"));
    EXPECT_EQ((std::vector<std::string>{"77"}), Column("SELECT MTIME FROM RemoteFiles;"));
    EXPECT_EQ(0, UpdateFileInfo(&f, "RemoteFiles"));  // no row: nothing changes, still fine
    EXPECT_EQ(1, Count("FROM RemoteFiles;"));
    EXPECT_EQ(kErrInvalid, UpdateFileInfo(nullptr, "RemoteFiles"));
}

TEST_F(FileTableTest, InsertSyncFileInfoRefusesEntriesThatDiffer)
{
    // Each case differs in a single property, so a refusal can be traced to the check on that
    // property. Paths differ already when the case of one letter does.
    struct Case {
        const char *pszWhat;
        MemEntry local, remote;
    } aCases[] = {
        {"one second apart", FileEntry("/a", 10, 100), FileEntry("/a", 10, 101)},
        {"sizes differ", FileEntry("/a", 10, 100), FileEntry("/a", 11, 100)},
        {"kinds differ", FileEntry("/a", 10, 100), MemEntry("/a", 10, 100, true)},
        {"paths differ", FileEntry("/a", 10, 100), FileEntry("/A", 10, 100)},
    };
    for (Case &c : aCases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kErrInvalid, InsertSyncEntries(&c.local, &c.remote)) << c.pszWhat;
        std::string strLog = testing::internal::GetCapturedStderr();
        // The message names the remote path, which in the last case is "/A" and not "/a".
        EXPECT_NE(std::string::npos, strLog.find("File " + c.remote.strPath + " is not sync.\n")) << c.pszWhat;
        EXPECT_EQ(0, Count("FROM SyncFiles;")) << c.pszWhat;
    }
    EXPECT_EQ(kErrInvalid, InsertSyncEntries(nullptr, &aCases[0].remote));

    MemEntry local = FileEntry("/a", 10, 100), remote = FileEntry("/a", 10, 100);
    ASSERT_EQ(0, InsertSyncEntries(&local, &remote));
    // Both sides change together, so they still agree. The second insert replaces the record of
    // the same path, leaving one row with size 12.
    local.llSize = remote.llSize = 12;
    ASSERT_EQ(0, InsertSyncEntries(&local, &remote));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/a", "/a", "a", "/a", "/", "12", "100", "0"}}),
              Rows("SELECT lID, rID, NAME, PATH, PARENT, SIZE, MTIME, ISFOLDER FROM SyncFiles;"));
}

/* ---------------------------------------------------------------- sync cycle steps */

TEST_F(FileTableTest, UpdateSyncDataRecordsWhatIsEqualOnBothSides)
{
    // bLocal and bRemote say which tables receive the path, and bRecorded whether a sync record is
    // expected afterwards.
    struct Side {
        const char *pszPath;
        bool bLocal, bRemote;
        MemEntry local, remote;
        bool bRecorded;
    } aPaths[] = {
        {"/same", true, true, FileEntry("/same", 5, 100), FileEntry("/same", 5, 100), true},
        {"/time", true, true, FileEntry("/time", 5, 100), FileEntry("/time", 5, 101), false},
        // Same second, other content: never recorded as in sync.
        {"/size", true, true, FileEntry("/size", 5, 100), FileEntry("/size", 6, 100), false},
        {"/kind", true, true, FileEntry("/kind", 5, 100), FolderEntry("/kind", 100), false},
        {"/dir", true, true, FolderEntry("/dir", 100), MemEntry("/dir", 0, 300, true), true},
        // Its record, made below, stays while one side still has the path.
        {"/onlylocal", true, false, FileEntry("/onlylocal", 1, 1), FileEntry("/onlylocal", 1, 1), true},
    };
    for (Side &s : aPaths) {
        if (s.bLocal) {
            ASSERT_EQ(0, InsertFileInfo(&s.local, "LocalFiles"));
        }
        if (s.bRemote) {
            ASSERT_EQ(0, InsertFileInfo(&s.remote, "RemoteFiles"));
        }
    }
    // A record of a path gone from both sides is forgotten; one gone from one side stays.
    MemEntry gone = FileEntry("/gone", 1, 1), half = FileEntry("/onlylocal", 1, 1);
    ASSERT_EQ(0, InsertSyncEntries(&gone, &gone));
    ASSERT_EQ(0, InsertSyncEntries(&half, &half));

    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    std::vector<std::string> listRecorded;
    for (Side &s : aPaths)
        if (s.bRecorded)
            listRecorded.push_back(s.pszPath);
    // Sorted by bytes, the same order that ORDER BY PATH gives.
    std::sort(listRecorded.begin(), listRecorded.end());
    EXPECT_EQ(listRecorded, Column("SELECT PATH FROM SyncFiles ORDER BY PATH;"));
    // Folders agree by being folders on both sides; their sizes and times may differ. A new record
    // takes the local values, 4096 and 100, not the remote 0 and 300.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/dir", "/dir", "4096", "100", "1"}}),
              Rows("SELECT lID, rID, SIZE, MTIME, ISFOLDER FROM SyncFiles WHERE PATH = '/dir';"));
    // Nothing left to do: a second run changes nothing.
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    EXPECT_EQ(3, Count("FROM SyncFiles;"));
}

TEST_F(FileTableTest, UpdateSyncDataRefreshesOutdatedRecords)
{
    // Both sides agree on a new state; the record still holds the old one.
    struct Case {
        // record is the outdated state, stored as if both sides once had it. For /nowdir the
        // refreshed record takes the remote time 9 and not the local 5, and its kind changes from
        // file to folder.
        MemEntry local, remote, record;
        const char *pszExpect;  // SIZE|MTIME|ISFOLDER of the record afterwards
    } aCases[] = {
        {FileEntry("/newtime", 7, 200), FileEntry("/newtime", 7, 200), FileEntry("/newtime", 7, 100), "7|200|0"},
        {FileEntry("/newsize", 8, 100), FileEntry("/newsize", 8, 100), FileEntry("/newsize", 7, 100), "8|100|0"},
        {FolderEntry("/nowdir", 5), FolderEntry("/nowdir", 9), FileEntry("/nowdir", 7, 100), "4096|9|1"},
        // The sides disagree in size: the record must stay as it was.
        {FileEntry("/split", 8, 200), FileEntry("/split", 9, 200), FileEntry("/split", 7, 100), "7|100|0"},
    };
    for (Case &c : aCases) {
        ASSERT_EQ(0, InsertFileInfo(&c.local, "LocalFiles"));
        ASSERT_EQ(0, InsertFileInfo(&c.remote, "RemoteFiles"));
        ASSERT_EQ(0, InsertSyncEntries(&c.record, &c.record));
    }
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    for (Case &c : aCases) {
        // Joins the three columns into one text such as "7|200|0", so a single comparison covers
        // them.
        std::string strSql = "SELECT SIZE || '|' || MTIME || '|' || ISFOLDER FROM SyncFiles WHERE PATH = '" +
                             c.record.strPath + "';";
        EXPECT_EQ((std::vector<std::string>{c.pszExpect}), Column(strSql.c_str())) << c.record.strPath;
    }
}

TEST_F(FileTableTest, UpdateSyncDataRefreshesInBatchesOf512)
{
    // One transaction around the 3,000 inserts avoids a commit for each of them.
    ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
    for (int i = 0; i < 1000; ++i) {
        std::string strPath = "/dir" + std::to_string(i);
        // Local time 50, remote 60 and record 10 are all different, so the result shows which side
        // a refresh copied from.
        MemEntry local = FolderEntry(strPath, 50), remote = FolderEntry(strPath, 60),
                 record = FolderEntry(strPath, 10);
        ASSERT_EQ(0, InsertFileInfo(&local, "LocalFiles"));
        ASSERT_EQ(0, InsertFileInfo(&remote, "RemoteFiles"));
        ASSERT_EQ(0, InsertSyncEntries(&record, &record));
    }
    ASSERT_EQ(0, SendQuery(nullptr, "END;"));

    testing::internal::CaptureStderr();
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    std::string strLog = testing::internal::GetCapturedStderr();
    // The 1,000 outdated records are worked off as 512 and then 488, and each batch logs this line
    // once.
    EXPECT_EQ(2, CountLines(strLog, "Many files\n"));
    // All records carry the remote time 60, so no row was skipped between the two batches.
    EXPECT_EQ(1000, Count("FROM SyncFiles WHERE MTIME = 60 AND ISFOLDER = 1;"));
    EXPECT_LT(strLog.find("Synchronized Merdify File\n"), strLog.find("Many files\n"));
    EXPECT_NE(std::string::npos, strLog.find("END UpdateSyncData\n"));
}

TEST_F(FileTableTest, UpdateSyncDataRollsBackWhenARefreshFails)
{
    // /a needs a refresh, as its record has time 100 and both sides have 200. /fresh needs a new
    // record, which shows whether the earlier step is undone when the refresh fails.
    MemEntry local = FileEntry("/a", 1, 200), remote = FileEntry("/a", 1, 200), record = FileEntry("/a", 1, 100);
    MemEntry fresh = FileEntry("/fresh", 3, 3);
    ASSERT_EQ(0, InsertFileInfo(&local, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&remote, "RemoteFiles"));
    ASSERT_EQ(0, InsertFileInfo(&fresh, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&fresh, "RemoteFiles"));
    ASSERT_EQ(0, InsertSyncEntries(&record, &record));

    // A refused UPDATE, and one that succeeds without changing its row: either would leave
    // the row matching the merge SELECT for ever.
    for (const char *pszAction : {"SELECT RAISE(ABORT, 'refused');", "SELECT RAISE(IGNORE);"}) {
        // ABORT makes the UPDATE fail. IGNORE skips the row while the statement still reports
        // success, so the number of changed rows has to be checked as well.
        ASSERT_EQ(0,
                  SendQuery(nullptr, "CREATE TRIGGER Refuse BEFORE UPDATE ON SyncFiles BEGIN %s END;", pszAction));
        EXPECT_EQ(-1, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles")) << pszAction;
        // Rolled back: the new record of /fresh is gone too, the old one of /a unchanged.
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"/a", "100"}}),
                  Rows("SELECT PATH, MTIME FROM SyncFiles;"));
        // The trigger is removed before the next case creates it again and before the run that is
        // meant to succeed.
        ASSERT_EQ(0, SendQuery(nullptr, "DROP TRIGGER Refuse;"));
    }
    // No transaction was left open: the next run works.
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/a", "200"}, {"/fresh", "3"}}),
              Rows("SELECT PATH, MTIME FROM SyncFiles ORDER BY PATH;"));

    // An unknown table also makes the whole step fail, and the two records from the run before
    // stay.
    EXPECT_EQ(-1, UpdateSyncData("SyncFiles", "NoSuchTable", "RemoteFiles"));
    EXPECT_EQ(2, Count("FROM SyncFiles;"));
    // SQLite refuses a BEGIN inside an open transaction, so a 0 here proves that none was left.
    EXPECT_EQ(0, SendQuery(nullptr, "BEGIN;"));  // and again nothing was left open
    EXPECT_EQ(0, SendQuery(nullptr, "END;"));
}

TEST_F(FileTableTest, CleanDeleteSyncDataForEachSwitchCombination)
{
    // Records of: /both (on both sides), /local (local only), /remote (remote only), /none.
    struct Case {
        bool bLocalDelete, bRemoteDelete;
        std::vector<std::string> listKept;
    } aCases[] = {
        {true, true, {"/both", "/local", "/none", "/remote"}},
        {false, true, {"/both", "/remote"}},
        {true, false, {"/both", "/local"}},
        {false, false, {"/both"}},
    };
    MemEntry both = FileEntry("/both", 1, 1), local = FileEntry("/local", 1, 1);
    MemEntry remote = FileEntry("/remote", 1, 1), none = FileEntry("/none", 1, 1);
    ASSERT_EQ(0, InsertFileInfo(&both, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&both, "RemoteFiles"));
    ASSERT_EQ(0, InsertFileInfo(&local, "LocalFiles"));
    ASSERT_EQ(0, InsertFileInfo(&remote, "RemoteFiles"));
    for (const Case &c : aCases) {
        // Puts back the records that the previous case removed; the two file tables do not change
        // between cases.
        for (MemEntry *p : {&both, &local, &remote, &none})
            ASSERT_EQ(0, InsertSyncEntries(p, p));
        EXPECT_EQ(0, CleanDeleteSyncData(c.bLocalDelete, c.bRemoteDelete));
        EXPECT_EQ(c.listKept, Column("SELECT PATH FROM SyncFiles ORDER BY PATH;"))
            << c.bLocalDelete << " " << c.bRemoteDelete;
    }
}

/* ---------------------------------------------------------------- special characters */

TEST_F(FileTableTest, SpecialCharactersAreStoredAndMatchedExactly)
{
    // Names that would break a statement pasted together without escaping, or match too much as a
    // LIKE pattern: quotes, percent sign, underscore, line break, non-ASCII letters and a piece of
    // SQL.
    const char *aszNames[] = {
        "it's", "100%", "a_b", "say \"hi\"", "two\nlines", "Grüße 日本.txt", "'; DROP TABLE LocalFiles; --"};
    for (const char *pszName : aszNames) {
        std::string strPath = std::string("/") + pszName;
        MemEntry e = FileEntry(strPath, 3, 4);
        ASSERT_EQ(0, InsertFileInfo(&e, "LocalFiles")) << pszName;
        ASSERT_EQ(0, InsertFileInfo(&e, "RemoteFiles")) << pszName;
        // The size changes from 3 to 9 between insert and update, so the 9 read back below proves
        // that the update found its row under the special name.
        e.llSize = 9;
        ASSERT_EQ(0, UpdateFileInfo(&e, "LocalFiles")) << pszName;
        ASSERT_EQ(0, UpdateFileInfo(&e, "RemoteFiles")) << pszName;
    }
    ASSERT_EQ(0, UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"));
    for (const char *pszName : aszNames) {
        std::string strPath = std::string("/") + pszName;
        TableList *pList = nullptr;
        // %q doubles single quotes, so the name arrives in SQL unchanged. The join on PATH also
        // checks that SyncFiles stored the same bytes.
        ASSERT_EQ(
            0,
            SendQuery(
                &pList,
                "SELECT L.NAME, L.ID, L.SIZE, S.lID FROM LocalFiles L JOIN SyncFiles S ON S.PATH = L.PATH WHERE L.PATH = '%q';",
                strPath.c_str()));
        ASSERT_NE(nullptr, pList) << pszName;
        EXPECT_EQ(1, pList->GetTotalRows());
        EXPECT_STREQ(pszName, pList->GetValue(0));
        EXPECT_STREQ(strPath.c_str(), pList->GetValue(1));
        EXPECT_STREQ("9", pList->GetValue(2));
        EXPECT_STREQ(strPath.c_str(), pList->GetValue(3));
        delete pList;
    }
    // Seven names give seven rows in each table: none was merged with another, and the name that
    // contains a DROP statement was stored as plain text.
    EXPECT_EQ(7, Count("FROM LocalFiles;"));
    EXPECT_EQ(7, Count("FROM SyncFiles;"));
}

// Deleting below a folder is literal and case-sensitive: no character acts as a wildcard.
TEST_F(FileTableTest, DeleteSubPathsIsLiteralAndCaseSensitive)
{
    // listGone holds the paths that must disappear. For "/a" that is just "/a/", since a path with
    // the slash already counts as below the folder.
    struct Case {
        const char *pszFolder;
        std::vector<std::string> listGone;
    } aCases[] = {
        {"/a_b", {"/a_b/x", "/a_b/y/z"}}, {"/50%", {"/50%/x"}}, {"/it's", {"/it's/x"}},
        {"/Grüße", {"/Grüße/ü"}},         {"/a", {"/a/"}},
    };
    // Near misses surround each folder: "/aXb/x" would go if the underscore were a wildcard, and
    // "/A_B/x" if case were ignored. "/a_b.x/y" and "/a_b0" sort just before and just after the
    // paths below "/a_b".
    const char *aszPaths[] = {"/a_b",     "/a_b/x",   "/a_b/y/z",  "/aXb/x",  "/A_B/x", "/a_bc",   "/a_b0",
                              "/a_b.x/y", "/50%",     "/50%/x",    "/50xx/y", "/it's",  "/it's/x", "/its/x",
                              "/Grüße",   "/Grüße/ü", "/GRÜSSE/ü", "/a",      "/a/",    "/a0",     "/ab"};
    for (const Case &c : aCases) {
        // Each case starts from the full set, so the deletions of one do not hide those of the
        // next.
        ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM LocalFiles;"));
        for (const char *pszPath : aszPaths) {
            MemEntry e = FileEntry(pszPath, 1, 1);
            ASSERT_EQ(0, InsertFileInfo(&e, "LocalFiles"));
        }
        ASSERT_EQ(0, DeleteSubPaths("LocalFiles", c.pszFolder));
        // The expectation is the full set without listGone, so a path deleted by mistake is
        // noticed as well as one left behind.
        std::vector<std::string> listExpect;
        for (const char *pszPath : aszPaths) {
            bool bGone = false;
            for (auto &strGone : c.listGone)
                bGone = bGone || strGone == pszPath;
            if (!bGone)
                listExpect.push_back(pszPath);
        }
        // std::string compares bytes as unsigned values, like SQLite's default collation, so the
        // two lists also agree in the order of the non-ASCII paths.
        std::sort(listExpect.begin(), listExpect.end());
        EXPECT_EQ(listExpect, Column("SELECT PATH FROM LocalFiles ORDER BY PATH;")) << c.pszFolder;
    }
    EXPECT_EQ(kErrInvalid, DeleteSubPaths(nullptr, "/a"));
    EXPECT_EQ(kErrInvalid, DeleteSubPaths("LocalFiles", nullptr));
    // A missing table is an SQL failure and gives -1, apart from the kErrInvalid for null
    // arguments.
    EXPECT_EQ(-1, DeleteSubPaths("NoSuchTable", "/a"));
}

}  // namespace
