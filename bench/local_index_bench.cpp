// Local indexer figures: a full index of a tree of 100,000 files in 1,000 folders (warm
// cache) into a real SQLite file, with wall time and peak resident memory, `find` over the
// same tree for comparison, and 10,000 due change events applied in one batch.
//
// Usage: local_index_bench [folders] [files per folder] [events]
// The tree, database and diagnostic log go to a temporary folder that is removed at the end.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "filetable.h"
#include "local_indexer_int.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "vapra_util.h"
#include "vaprad.h"

extern char **environ;

namespace {

std::atomic<int64_t> g_llNow{1700000000000LL};
int64_t BenchClock() { return g_llNow.load(); }

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long ReadStatusKiB(const char *pszKey)
{
    FILE *pFile = fopen("/proc/self/status", "r");
    if (!pFile)
        return -1;
    char szLine[256];
    long lValue = -1;
    size_t iKeyLen = strlen(pszKey);
    while (fgets(szLine, sizeof(szLine), pFile)) {
        if (strncmp(szLine, pszKey, iKeyLen) == 0) {
            lValue = atol(szLine + iKeyLen);
            break;
        }
    }
    fclose(pFile);
    return lValue;
}

// Resets the peak resident size to the current one, so VmHWM afterwards is the peak of
// what follows.
void ResetPeakRss()
{
    int iFd = open("/proc/self/clear_refs", O_WRONLY);
    if (iFd >= 0) {
        if (write(iFd, "5", 1) != 1) {
        }
        close(iFd);
    }
}

// Runs argv (no shell) with its output sent to /dev/null; wall seconds, or -1.
double TimeCommand(const char *const *argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    double d = Seconds(t0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? d : -1;
}

// CPU seconds (user + system) of the calling thread: on a busy machine this shows the work
// itself apart from waiting for a core.
double ThreadCpu()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int RemoveOne(const char *pszPath, const struct stat *, int, struct FTW *) { return remove(pszPath); }

long CountRows() { return GetResultNumber("FROM LocalFiles;"); }

}  // namespace

int main(int argc, char **argv)
{
    int iFolders = argc > 1 ? atoi(argv[1]) : 1000;
    int iFilesPer = argc > 2 ? atoi(argv[2]) : 100;
    int iEvents = argc > 3 ? atoi(argv[3]) : 10000;

    char szBase[] = "/tmp/vapra_bench.XXXXXX";
    if (!mkdtemp(szBase)) {
        perror("mkdtemp");
        return 1;
    }
    std::string strBase = szBase;
    std::string strRoot = strBase + "/root";
    mkdir(strRoot.c_str(), 0755);

    // The daemon's log is a file; so is the benchmark's.
    std::string strLog = getenv("VAPRA_BENCH_LOG") ? getenv("VAPRA_BENCH_LOG") : strBase + "/vaprad.log";
    if (!freopen(strLog.c_str(), "w", stderr)) {
        perror("freopen");
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    for (int d = 0; d < iFolders; ++d) {
        std::string strDir = strRoot + "/folder" + std::to_string(d / 100) + "/sub" + std::to_string(d);
        if (d % 100 == 0)
            mkdir((strRoot + "/folder" + std::to_string(d / 100)).c_str(), 0755);
        mkdir(strDir.c_str(), 0755);
        for (int f = 0; f < iFilesPer; ++f) {
            std::string strFile = strDir + "/file_" + std::to_string(f) + ".dat";
            int iFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (iFd >= 0) {
                if (write(iFd, "x", (size_t)(f % 2)) < 0) {
                }
                close(iFd);
            }
        }
    }
    printf("tree: %d folders, %d files (+ %d parent folders), made in %.2f s\n", iFolders, iFolders * iFilesPer,
           (iFolders + 99) / 100, Seconds(t0));

    // Warm the cache, then time find twice: names only, and with a stat of every entry.
    const char *const argvFind[] = {"find", strRoot.c_str(), nullptr};
    const char *const argvFindStat[] = {"find", strRoot.c_str(), "-printf", "%s %T@\\n", nullptr};
    TimeCommand(argvFindStat);
    double dFind = TimeCommand(argvFind);
    double dFindStat = TimeCommand(argvFindStat);
    printf("find (names):              %.3f s\n", dFind);
    printf("find -printf '%%s %%T@':     %.3f s\n", dFindStat);

    LocalFSM_SetClock(BenchClock);
    if (InitFilesTables((strBase + "/test.db").c_str()) != 0) {
        printf("cannot open the database\n");
        return 1;
    }
    if (getenv("VAPRA_BENCH_CACHE_KIB"))  // compare with a larger SQLite page cache
        SendQuery(nullptr, "PRAGMA cache_size = -%d;", atoi(getenv("VAPRA_BENCH_CACHE_KIB")));
    LocalFSM *pFSM = new LocalFSM(strRoot.c_str());
    int iSID = -1, iLast = 0;

    long lRssBefore = ReadStatusKiB("VmRSS:");
    ResetPeakRss();
    t0 = std::chrono::steady_clock::now();
    double dCpu0 = ThreadCpu();
    LocalIndexerStep(pFSM, &iSID, &iLast);
    double dIndex = Seconds(t0);
    double dIndexCpu = ThreadCpu() - dCpu0;
    long lPeak = ReadStatusKiB("VmHWM:");
    printf("full index:                %.3f s wall, %.3f s CPU, result %d, %ld rows\n", dIndex, dIndexCpu, iLast,
           CountRows());
    printf("  resident before %.1f MiB, peak during %.1f MiB (target: < 5 s, < 64 MiB)\n", lRssBefore / 1024.0,
           lPeak / 1024.0);

    // Second full index on the now warm database file.
    pFSM->ResetEvent();
    t0 = std::chrono::steady_clock::now();
    LocalIndexerStep(pFSM, &iSID, &iLast);
    printf("full index again:          %.3f s, result %d\n", Seconds(t0), iLast);

    // Due events: new files, modified files and deleted files, one event per path, all in
    // folders watched since the full index.
    int iCreates = iEvents / 2, iModifies = iEvents / 4, iDeletes = iEvents - iCreates - iModifies;
    auto FileOf = [&](int k, const char *pszPrefix) {
        return strRoot + "/folder" + std::to_string(k % iFolders / 100) + "/sub" + std::to_string(k % iFolders) +
               "/" + pszPrefix + std::to_string(k / iFolders) + ".dat";
    };
    for (int i = 0; i < iCreates; ++i) {
        int iFd = open(FileOf(i, "new_").c_str(), O_WRONLY | O_CREAT, 0644);
        if (iFd >= 0)
            close(iFd);
    }
    for (int i = 0; i < iModifies; ++i) {
        int iFd = open(FileOf(i, "file_").c_str(), O_WRONLY | O_APPEND);
        if (iFd >= 0) {
            if (write(iFd, "more", 4) < 0) {
            }
            close(iFd);
        }
    }
    for (int i = 0; i < iDeletes; ++i)
        unlink(FileOf(i + iModifies, "file_").c_str());
    auto tWait = std::chrono::steady_clock::now();
    size_t iQueued = 0;
    while (Seconds(tWait) < 60) {
        {
            Lock guard(&pFSM->eventMutex);
            iQueued = pFSM->mapEventByID.size();
        }
        if (iQueued >= (size_t)iEvents)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_llNow += 11000;
    t0 = std::chrono::steady_clock::now();
    dCpu0 = ThreadCpu();
    int iRet = UpdateLocalTableIn(pFSM);
    double dBatch = Seconds(t0);
    printf(
        "event batch:               %.3f s wall, %.3f s CPU for %zu due events (%d new, %d modified, %d deleted), "
        "result %d, %ld rows (target: < 2 s)\n",
        dBatch, ThreadCpu() - dCpu0, iQueued, iCreates, iModifies, iDeletes, iRet, CountRows());

    struct stat stLog;
    if (stat(strLog.c_str(), &stLog) == 0)
        printf("diagnostic log written:    %.1f MiB\n", stLog.st_size / 1048576.0);

    delete pFSM;
    g_StatusM.Remove(&iSID);
    DeinitFilesTables();
    if (getenv("VAPRA_BENCH_KEEP"))
        printf("kept %s\n", strBase.c_str());
    else
        nftw(strBase.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
    return 0;
}
