// Common foundation shared by vaprad, vapra_cgi and vapractl: the diagnostic line, the
// scoped mutex guard, the sync settings, file and name helpers, the bandwidth limiter,
// the worker slots and the progress status board.
//
// Lock order (outermost first; see docs/HACKING.md): the database mutex, then the local
// event queue's eventMutex, then the status board mutex, which is always taken last and
// never held while another is taken. The session token mutex, the two limiters' mutexes
// and the crypto lock table are independent of the others.
#ifndef VAPRA_UTIL_H
#define VAPRA_UTIL_H

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <time.h>

/* ---------------------------------------------------------------- diagnostics */

// Base name of a compile-time path: the text after the last '/'.
constexpr const char *Diag_BaseName(const char *pszPath)
{
    const char *pszBase = pszPath;
    for (const char *p = pszPath; *p; ++p)
        if (*p == '/')
            pszBase = p + 1;
    return pszBase;
}

// Writes the prefix "[file:line]-[HH:MM:SS]->\t" and the message to stderr, flushes, and
// rewinds the stream to its start once it has passed 50 MiB. errno is preserved.
void Diag_Write(const char *pszFile, int iLine, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

#define DIAG_LOG(...) Diag_Write(Diag_BaseName(__FILE__), __LINE__, __VA_ARGS__)

// Rewind limit of the diagnostic stream, in bytes.
#define DIAG_REWIND_LIMIT 52428800L

/* ---------------------------------------------------------------- mutex guard */

// Scoped guard around a POSIX mutex. The guard never owns or destroys the mutex; a null
// pointer makes it do nothing. Lock(m, TYPE_UNLOCK) releases a held mutex for the scope.
class Lock
{
public:
    static const int TYPE_LOCK = 0;
    static const int TYPE_UNLOCK = 1;

    explicit Lock(pthread_mutex_t *pMutex) : pMutex(pMutex), iType(TYPE_LOCK) { Do(); }
    explicit Lock(pthread_mutex_t &mutex) : pMutex(&mutex), iType(TYPE_LOCK) { Do(); }
    Lock(pthread_mutex_t *pMutex, int iType) : pMutex(pMutex), iType(iType) { Do(); }
    ~Lock() { Undo(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // Makes pMutex a recursive mutex: 0, or the negated error number of the failing call.
    static int Init(pthread_mutex_t *pMutex);

private:
    void Do()
    {
        if (!pMutex)
            return;
        if (iType == TYPE_LOCK)
            pthread_mutex_lock(pMutex);
        else if (iType == TYPE_UNLOCK)
            pthread_mutex_unlock(pMutex);
    }
    void Undo()
    {
        if (!pMutex)
            return;
        if (iType == TYPE_LOCK)
            pthread_mutex_unlock(pMutex);
        else if (iType == TYPE_UNLOCK)
            pthread_mutex_lock(pMutex);
    }

    pthread_mutex_t *pMutex;
    int iType;
};

/* ---------------------------------------------------------------- sync settings */
// The user's settings file $HOME/.vapra/vapra_setting.json in memory. Used by one thread at
// a time; no lock. Save writes a temporary file and renames it over the old one.

#include <set>
#include <string>
#include <stdint.h>

struct json_object;

// Default sync folder name under the user's home.
#define SZ_NAME_DEFDIR "vapra"
// Current settings layout version; files of version 1 or less are refused.
#define VAPRA_SETTING_VERSION 2

class Vapra_Setting
{
public:
    Vapra_Setting();
    ~Vapra_Setting();
    Vapra_Setting(const Vapra_Setting &) = delete;
    Vapra_Setting &operator=(const Vapra_Setting &) = delete;

    // Default sync folder $HOME/vapra; other fields keep their values. 0, -22, or the
    // negated errno of resolving pszHome.
    int SetDefault(const char *pszUser, const char *pszHome);
    // Takes every field from pObj, stopping at the first missing key: 0 or -22.
    int SetJson(json_object *pObj);
    // A new object (caller releases) with the twelve keys: 0, or -22 without a sync folder.
    int GetJson(json_object **ppObj);
    // 0, -2 (missing or not JSON), -22 (missing key), -1 (version 1 or less).
    int Load(const char *pszConf);
    // Writes the file atomically: 0 or negative.
    int Save(const char *pszConf);

    const char *GetLocalRoot() const { return pszLocalRootPath; }
    int GetUploadLimit() const { return iUploadLimit; }
    int GetDownloadLimit() const { return iDownloadLimit; }
    uint64_t GetFileSizeLimit() const { return iFileSizeLimit; }
    bool IsDownloadEnabled() const { return bEnableDownload; }
    bool IsUploadEnabled() const { return bEnableUpload; }
    bool IsLocalDeleteEnabled() const { return bDeleteLocal; }
    bool IsRemoteDeleteEnabled() const { return bDeleteRemote; }
    int GetVersion() const { return iVersion; }
    void SetVersion(int iNewVersion) { iVersion = iNewVersion; }

    char *pszLocalRoot;       // "local_root": the sync folder as the user names it
    char *pszLocalRootPath;   // its physical path; the folder the daemon synchronises
    int iUploadLimit;         // KiB/s, 0 = no limit
    int iDownloadLimit;       // KiB/s, 0 = no limit
    bool bEnableDownload;
    bool bEnableUpload;
    bool bDeleteLocal;        // always false while download is off
    bool bDeleteRemote;       // always false while upload is off
    uint64_t iFileSizeLimit;  // MiB, 0 = no limit
    int iVersion;
    std::set<std::string> listExExtendName;       // "filter_extname"
    std::set<std::string> listUserDefExtendName;  // "user_def_extname"
    std::set<std::string> listExPath;             // "filter_path"
};

/* ---------------------------------------------------------------- test-time scale */
// Every fixed wait of the daemon goes through Vapra_ScaledMs: lMs multiplied by the factor
// in $VAPRA_TIME_SCALE (a number in (0, 1], default 1; anything else counts as 1), never
// below 1 ms for a positive lMs. Read once per process.
long Vapra_ScaledMs(long lMs);
// Sleeps Vapra_ScaledMs(lMs) milliseconds (restarting after signals).
void Vapra_SleepMs(long lMs);

/* ---------------------------------------------------------------- file and name helpers */

/* ---------------------------------------------------------------- bandwidth limiter */
// Token bucket capping the byte rate of all transfers in one direction. The process holds
// two, LiveAPI::uploadBL and LiveAPI::downloadBL, shared by every transfer thread.
// mutexLock guards every field and is never held while another lock is taken; a caller
// keeps it through its sleep, so threads sharing a limiter wait in turn.

#include <atomic>
#include <stddef.h>
#include <sys/time.h>

class BandwidthLimiter
{
public:
    BandwidthLimiter();
    ~BandwidthLimiter();
    BandwidthLimiter(const BandwidthLimiter &) = delete;
    BandwidthLimiter &operator=(const BandwidthLimiter &) = delete;

    // Rate in bytes per second (0 = unlimited); the burst becomes twice the rate. The
    // bucket's content and refill time are kept. Waits for a request that is sleeping.
    void SetBandwidth(double bMaxBandwidth);
    // Seconds since the last refill (microsecond resolution); changes nothing.
    double TimeDiff();
    // How many items of `size` bytes out of `nmemb` may move now: at most about one
    // second's worth, at least one item. Sleeps until the bucket holds that many bytes.
    size_t GetAvailableSize(size_t size, size_t nmemb);
    // Returns granted but unused bytes; the bucket never exceeds its burst.
    void PushBack(size_t bytes);

private:
    friend struct BandwidthLimiterInt;  // clock seam for tests (src/bandwidth_int.h)

    timeval last_count_time;
    pthread_mutex_t mutexLock;
    double dBurstSize;
    double dReserveSize;
    // Atomic only because the unlimited fast path reads it without the mutex.
    std::atomic<double> dBandwidth;
};

/* ---------------------------------------------------------------- worker slots */

/* ---------------------------------------------------------------- status board */

#endif
