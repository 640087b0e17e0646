// Transport figures on a loopback Swift (driven by bench/transport_bench.py):
//   limited  URL TOKEN SECONDS LIMIT OBJ...  parallel downloads through the write callback
//            with a shared download limit (bytes/s); prints the aggregate rate over the whole
//            run and over the run after its first two seconds (the bucket's initial burst).
//   single   URL TOKEN OUTFILE OBJ            one unlimited download through the write
//            callback into OUTFILE; prints seconds and MiB/s.
// URL is the storage URL of the account (…/v1/AUTH_…); objects are in container `default`.
#include <atomic>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "vapra_api.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counted {
    FILE *pf;
    std::atomic<long long> *pllBytes;
    Clock::time_point tEnd;
};

std::atomic<long long> g_llTotal{0};  // every byte written, by every download

size_t CountingWrite(void *data, size_t size, size_t nmemb, void *stream)
{
    Counted *pc = static_cast<Counted *>(stream);
    // The time is checked here too: with data always waiting, libcurl calls the progress
    // function only every hundred reads, which at a low limit is many seconds.
    if (Clock::now() >= pc->tEnd)
        return VAPRA_CURL_ABORT;
    size_t n = LiveAPI::Download_write_callback(data, size, nmemb, pc->pf);
    if (n != VAPRA_CURL_ABORT) {
        *pc->pllBytes += (long long)n;
        g_llTotal += (long long)n;
    }
    return n;
}

int StopAtEnd(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return Clock::now() >= static_cast<Counted *>(p)->tEnd ? 1 : 0;
}

// One download of URL/default/OBJ through the write callback. Returns the curl result.
CURLcode Download(const std::string &strUrl, const std::string &strToken, const std::string &strObj, Counted *pc,
                  bool bStopAtEnd)
{
    char szPath[4096];
    Url_EscapePath(szPath, ("/" + strObj).c_str(), sizeof(szPath));
    std::string strFull = strUrl + "/default" + szPath;
    CurlEasyPtr curl(curl_easy_init());
    CurlSlistPtr headers(AppendHeader(nullptr, "X-Auth-Token: %s", strToken.c_str()));
    CURL *p = curl.get();
    Vapra_CurlCommonOptions(p, false);
    curl_easy_setopt(p, CURLOPT_URL, strFull.c_str());
    curl_easy_setopt(p, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, CountingWrite);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, pc);
    if (bStopAtEnd) {
        curl_easy_setopt(p, CURLOPT_XFERINFOFUNCTION, StopAtEnd);
        curl_easy_setopt(p, CURLOPT_XFERINFODATA, pc);
        curl_easy_setopt(p, CURLOPT_NOPROGRESS, 0L);
    }
    return curl_easy_perform(p);
}

int Limited(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: limited URL TOKEN SECONDS LIMIT OBJ...\n");
        return 2;
    }
    std::string strUrl = argv[2], strToken = argv[3];
    double dSeconds = atof(argv[4]);
    double dLimit = atof(argv[5]);
    std::vector<std::string> objs(argv + 6, argv + argc);

    LiveAPI api;  // resets both limits; set ours afterwards
    LiveAPI::SetDownloadBandwidth(dLimit);
    FILE *pNull = fopen("/dev/null", "wb");
    Clock::time_point t0 = Clock::now();
    Clock::time_point tEnd = t0 + std::chrono::microseconds((long long)(dSeconds * 1e6));
    std::vector<std::thread> threads;
    std::vector<long long> perThread(objs.size());
    for (size_t i = 0; i < objs.size(); ++i)
        threads.emplace_back([&, i] {
            std::atomic<long long> llMine{0};
            Counted c{pNull, &llMine, tEnd};
            while (Clock::now() < tEnd)  // a finished object starts again until the time is up
                Download(strUrl, strToken, objs[i], &c, true);
            perThread[i] = llMine.load();
        });
    // The bucket may hold two seconds' worth when the run starts: sample the total after
    // that, so the steady rate is also shown.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
    long long llAt2 = g_llTotal.load();
    Clock::time_point t2 = Clock::now();
    for (auto &t : threads)
        t.join();
    Clock::time_point tDone = Clock::now();
    double dElapsed = std::chrono::duration<double>(tDone - t0).count();
    double dSteadySec = std::chrono::duration<double>(tDone - t2).count();
    fclose(pNull);
    long long llBytes = g_llTotal.load();
    double dRate = llBytes / dElapsed;
    double dSteady = (llBytes - llAt2) / dSteadySec;
    printf("limited: %zu parallel downloads, limit %.0f B/s (%.1f KiB/s), %.2f s\n", objs.size(), dLimit,
           dLimit / 1024, dElapsed);
    for (size_t i = 0; i < objs.size(); ++i)
        printf("  download %zu: %lld bytes (%.1f KiB/s)\n", i, perThread[i], perThread[i] / dElapsed / 1024);
    printf("  aggregate over the whole run: %lld bytes, %.1f KiB/s = %.2f%% of the limit\n", llBytes, dRate / 1024,
           100.0 * dRate / dLimit);
    printf("  aggregate after the first 2 s (initial burst excluded): %.1f KiB/s = %.2f%% of the limit\n",
           dSteady / 1024, 100.0 * dSteady / dLimit);
    return 0;
}

int Single(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: single URL TOKEN OUTFILE OBJ\n");
        return 2;
    }
    LiveAPI api;  // no limits
    FILE *pf = fopen(argv[4], "wb");
    if (!pf) {
        perror(argv[4]);
        return 1;
    }
    std::atomic<long long> llBytes{0};
    Counted c{pf, &llBytes, Clock::time_point::max()};
    Clock::time_point t0 = Clock::now();
    CURLcode rc = Download(argv[2], argv[3], argv[5], &c, false);
    fflush(pf);
    double dElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    fclose(pf);
    if (rc != CURLE_OK) {
        fprintf(stderr, "download failed: %s\n", curl_easy_strerror(rc));
        return 1;
    }
    printf("single: %lld bytes in %.3f s = %.1f MiB/s\n", llBytes.load(), dElapsed,
           llBytes.load() / dElapsed / 1048576);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_ALL);
    if (argc >= 2 && strcmp(argv[1], "limited") == 0)
        return Limited(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "single") == 0)
        return Single(argc, argv);
    fprintf(stderr, "usage: transport_bench limited|single ...\n");
    return 2;
}
