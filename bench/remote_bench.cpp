// Remote side figures, printed as "name value unit" lines:
//   remote_bench index HOME          one remote indexing pass over the user's whole container
//                                    into a fresh database (time, rows, peak resident memory),
//                                    then a second pass with nothing changed
//   remote_bench put HOME FILE PATH  one upload through VapraApiFSM (time, MiB/s)
//   remote_bench get HOME PATH       one download through VapraApiFSM into its temporary
//                                    folder (time, MiB/s); the file is removed afterwards
//   remote_bench lookups HOME PATH N N lookups of one object in a row (time per lookup)
// HOME holds .vapra/auth.json of a test-cloud user; VAPRA_DEPLOY_CONF points at the
// emulator's deployment settings. bench/remote_bench.sh drives it and compares with curl.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "filetable.h"
#include "host.h"
#include "remote_indexer_int.h"
#include "vapra_api.h"
#include "vapra_fsm.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Peak resident set of this process in MiB (VmHWM).
double PeakRssMiB()
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    while (std::getline(in, strLine))
        if (strLine.compare(0, 6, "VmHWM:") == 0)
            return atof(strLine.c_str() + 6) / 1024.0;
    return -1;
}

int Index(VapraApiFSM &fsm, const std::string &strHome)
{
    std::string strDb = strHome + "/bench-index.db";
    unlink(strDb.c_str());
    if (InitFilesTables(strDb.c_str()) != 0) {
        fprintf(stderr, "cannot open %s\n", strDb.c_str());
        return 1;
    }
    double t0 = Now();
    int iRet = UpdateRemoteTableWith(&fsm, "/", "/", 0, "RemoteFiles");
    double t1 = Now();
    long long llRows = GetResultNumber("FROM RemoteFiles;");
    printf("index_pass_result %d\n", iRet);
    printf("index_rows %lld rows\n", llRows);
    printf("index_first_pass %.2f s\n", t1 - t0);
    printf("index_rate %.0f objects/s\n", llRows / (t1 - t0));
    printf("index_peak_rss_after_first %.1f MiB\n", PeakRssMiB());
    double t2 = Now();
    int iRet2 = UpdateRemoteTableWith(&fsm, "/", "/", 0, "RemoteFiles");
    double t3 = Now();
    printf("index_second_pass_result %d\n", iRet2);
    printf("index_second_pass %.2f s\n", t3 - t2);
    printf("index_peak_rss %.1f MiB\n", PeakRssMiB());
    DeinitFilesTables();
    unlink(strDb.c_str());
    return iRet == 0 && iRet2 == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: remote_bench index HOME | put HOME FILE PATH | get HOME PATH | lookups HOME PATH N\n");
        return 2;
    }
    // The pass logs every step of every entry; the figures go to stdout.
    if (!getenv("REMOTE_BENCH_LOG"))
        if (!freopen("/dev/null", "w", stderr))
            return 2;
    curl_global_init(CURL_GLOBAL_ALL);
    Deploy_Reload();
    std::string strMode = argv[1];
    std::string strHome = argv[2];
    LiveAPI api;
    api.SetHomePath(strHome.c_str());
    VapraApiFSM fsm(&api, (strHome + "/.vapra/time_map").c_str());
    std::string strTemp = strHome + "/bench-tmp";
    if (fsm.SetTempDir(&strTemp[0]) != 0) {
        fprintf(stdout, "cannot prepare %s\n", strTemp.c_str());
        return 1;
    }

    if (strMode == "index")
        return Index(fsm, strHome);

    if (strMode == "put" && argc >= 5) {
        struct stat st;
        if (stat(argv[3], &st) != 0)
            return 1;
        ProgressStatus progress;
        double t0 = Now();
        int iRet = fsm.Put(argv[3], argv[4], &progress);
        double t1 = Now();
        printf("put_result %d\n", iRet);
        printf("put_time %.3f s\n", t1 - t0);
        printf("put_rate %.1f MiB/s\n", st.st_size / 1048576.0 / (t1 - t0));
        return iRet == 0 ? 0 : 1;
    }
    if (strMode == "get" && argc >= 4) {
        ProgressStatus progress;
        char *pszPath = nullptr;
        double t0 = Now();
        int iRet = fsm.Get(argv[3], &progress, &pszPath);
        double t1 = Now();
        struct stat st;
        long long llSize = pszPath && stat(pszPath, &st) == 0 ? (long long)st.st_size : 0;
        printf("get_result %d\n", iRet);
        printf("get_time %.3f s\n", t1 - t0);
        printf("get_rate %.1f MiB/s\n", llSize / 1048576.0 / (t1 - t0));
        if (pszPath)
            unlink(pszPath);
        free(pszPath);
        return iRet == 0 ? 0 : 1;
    }
    if (strMode == "lookups" && argc >= 5) {
        int iCount = atoi(argv[4]);
        int iFound = 0;
        double t0 = Now();
        for (int i = 0; i < iCount; ++i)
            iFound += fsm.GetFileInfo(argv[3]) != nullptr;
        double t1 = Now();
        printf("lookups_found %d of %d\n", iFound, iCount);
        printf("lookups_time %.3f s\n", t1 - t0);
        printf("lookup_ms %.2f ms\n", (t1 - t0) * 1000 / (iCount > 0 ? iCount : 1));
        return iFound == iCount ? 0 : 1;
    }
    fprintf(stdout, "unknown mode %s\n", strMode.c_str());
    return 2;
}
