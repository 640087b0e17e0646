// Sync database figures on a real database file: InsertFileInfo rate inside one transaction
// (what a full local index does) and UpdateSyncData over two equal sides of N entries.
// Usage: filetable_bench [entries] [folder for the database file]   (default 100000, /tmp)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "filetable.h"
#include "mem_entry.h"
#include "vapra_util.h"

namespace {

// Entry i of a tree of 100-entry folders: every 100th entry is a folder, the rest files in it.
void Describe(MemEntry &e, int i)
{
    int iFolder = i / 100;
    e.bFolder = i % 100 == 0;
    e.strParent = e.bFolder ? "/" : "/Folder " + std::to_string(iFolder);
    e.strName = e.bFolder ? "Folder " + std::to_string(iFolder) : "photo_" + std::to_string(i) + ".jpg";
    e.strPath = (e.bFolder ? "" : e.strParent) + "/" + e.strName;
    e.llSize = e.bFolder ? 0 : 1000 + i;
    e.llTime = 1700000000 + i;
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int Fill(const char *pszTable, int iEntries)
{
    MemEntry e;
    if (SendQuery(nullptr, "BEGIN;") != 0)
        return -1;
    for (int i = 0; i < iEntries; ++i) {
        Describe(e, i);
        if (InsertFileInfo(&e, pszTable) != 0)
            return -1;
    }
    return SendQuery(nullptr, "END;");
}

}  // namespace

int main(int argc, char **argv)
{
    int iEntries = argc > 1 ? atoi(argv[1]) : 100000;
    std::string strBase = argc > 2 ? argv[2] : "/tmp";
    std::string strDir = strBase + "/vapra_filetable_bench_XXXXXX";
    if (!mkdtemp(&strDir[0])) {
        perror("mkdtemp");
        return 1;
    }
    std::string strDb = strDir + "/test.db";
    // The database's own log lines would drown the figures.
    if (!freopen("/dev/null", "w", stderr))
        return 1;
    if (InitFilesTables(strDb.c_str()) != 0) {
        printf("cannot open %s\n", strDb.c_str());
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    int iRet = Fill("LocalFiles", iEntries);
    double dInsert = Seconds(t0);
    if (iRet == 0)
        iRet = Fill("RemoteFiles", iEntries);

    t0 = std::chrono::steady_clock::now();
    if (iRet == 0)
        iRet = UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles");
    double dFirstSync = Seconds(t0);

    t0 = std::chrono::steady_clock::now();
    if (iRet == 0)
        iRet = UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles");
    double dSteadySync = Seconds(t0);
    int iRecords = GetResultNumber("FROM SyncFiles;");

    DeinitFilesTables();
    std::string strCmd = "rm -rf '" + strDir + "'";
    (void)!system(strCmd.c_str());
    if (iRet != 0) {
        printf("failed\n");
        return 1;
    }
    printf("database file in %s\n", strBase.c_str());
    printf("InsertFileInfo, %d entries in one transaction: %.3f s, %.0f inserts/s (target >= 30000/s)\n", iEntries,
           dInsert, iEntries / dInsert);
    printf("UpdateSyncData over %d equal local/remote rows, records all of them: %.3f s (target < 2 s)\n",
           iEntries, dFirstSync);
    printf("UpdateSyncData again, nothing to change: %.3f s\n", dSteadySync);
    printf("sync records: %d\n", iRecords);
    return 0;
}
