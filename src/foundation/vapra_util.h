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

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include "vapra_errors.h"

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
void Diag_Write(const char *pszFile, int iLine, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));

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
#include <stdint.h>
#include <string>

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

    char *pszLocalRoot;      // "local_root": the sync folder as the user names it
    char *pszLocalRootPath;  // its physical path; the folder the daemon synchronises
    int iUploadLimit;        // KiB/s, 0 = no limit
    int iDownloadLimit;      // KiB/s, 0 = no limit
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
// Free functions of all three programs; none keeps shared state except the crypto lock table.

#include <stddef.h>

class FileInfo;
class ProgressStatus;

// Name of the marker file in the sync root that identifies it (see the daemon's root guard).
#define VAPRA_ROOT_MARKER ".vapra_root"

// 1 (after logging "Excluded true <path>") when the entry is a configuration folder ".vapra",
// a recycle-bin or cache folder, lies below one, is a desktop metadata file, is the root's
// marker ("/" VAPRA_ROOT_MARKER, on either side), or has a character in its name that other
// clients cannot hold ("/\*<>?:|"); 0 otherwise.
int IsFileExcluded(FileInfo *pFile);
// True when a name holds a character that other clients cannot hold ("/\\*<>?:|"): such
// entries are left out by IsFileExcluded, and reported as not synced.
bool IsNameNotAllowed(const char *pszName);

// MD5 digest of a file's content as 32 upper-case hex digits into pszSha1 (iLeng must exceed
// 40, else -22 before the file is touched). Progress is reported per block read: byte counts
// into pPS->iTotal/iCurrent, or a fraction 0..1 into *pProgress; null disables it.
// 0, -22, -1 (read error) or the negated errno of open/seek. pszSha1 is untouched on failure.
// Pass a typed pointer (not a bare nullptr) to pick the form.
int Get_File_Sha1(const char *pszPath, char *pszSha1, size_t iLeng, ProgressStatus *pPS);
int Get_File_Sha1(const char *pszPath, char *pszSha1, size_t iLeng, double *pProgress);
// The same for an open file, read from its start with pread (its offset stays put).
int Get_Fd_Sha1(int fd, char *pszSha1, size_t iLeng);

// The next conflict name: report.pdf -> report(1).pdf, report(1).pdf -> report(2).pdf,
// notes(2) -> notes(3). pszOldFileName and pszNextName may be the same buffer; iMaxLeng is
// the size of pszNextName including the terminator. 0, or -1 (null pointer, a name that
// does not fit in iMaxLeng).
int GetNextFileName(const char *pszOldFileName, char *pszNextName, int iMaxLeng);

// Renames a file to the first free conflict name in its folder (x.txt -> x(1).txt, or
// x(2).txt when x(1).txt exists, ...). Never replaces an existing entry. 0, -1 or the
// negated errno of the rename.
int RenameFile(const char *pszPath);
// The same for a file kept elsewhere: moves pszFrom to the first free conflict name of
// pszNamedAfter in pszNamedAfter's folder (a version that must stay beside that file). The
// new path goes to pszNewPath (iLeng bytes) when it is given. 0, -1 or the negated errno.
int RenameToFreeName(const char *pszFrom, const char *pszNamedAfter, char *pszNewPath, size_t iLeng);
// The same relative to folder descriptors: pszFrom in iFromDirFd, pszNamedAfter (and the new
// name, which goes to pszNewPath in the same form) in iDirFd.
int RenameToFreeNameAt(int iFromDirFd, const char *pszFrom, int iDirFd, const char *pszNamedAfter,
                       char *pszNewPath, size_t iLeng);

// Whether NAS user pszUser may update the time stamp of pszPath: runs touch as that user
// through the "setuidgid" deployment tool. 0 yes, -1 touch failed, or the run error.
int Check_Access_Right(const char *pszUser, const char *pszPath);

// Install / remove the crypto library's thread-locking callbacks. Call while only one
// thread uses the crypto library. Both are inert with OpenSSL 3 and later.
void Init_Crypto_Locks();
void Kill_Crypto_Locks();
unsigned long thread_id();
void lock_callback(int mode, int type, const char *file, int line);

// The NAS volume number of a path: realpath, then "/volume%d" right after the deployment's
// "volume_prefix". The number, or -1 after logging why.
int GetVolumeID(const char *pszPath);
// The same for a path that is already physical (resolved); -1 when it has no volume number.
int Vapra_VolumeOfPhysicalPath(const char *pszReal);

/* ---------------------------------------------------------------- files of other owners */
// Root-run code reaches a user's files only through these (src/foundation/safe_files.cpp). Results: 0
// or a negated errno; none follows a link someone else could have planted.

#include <string>
#include <sys/types.h>

// cbLen random bytes from the kernel: 0 or the negated errno.
int Vapra_Random(void *pBuf, size_t cbLen);
// 2 * cbBytes random lower-case hex digits ("" when the kernel gave none).
std::string Vapra_RandomHex(size_t cbBytes);

// Reads pszName relative to iDirFd (AT_FDCWD: a path) into strOut: a regular file only, opened
// without waiting (a FIFO or device is -EINVAL, never read), at most cbMax bytes (-EFBIG when
// larger), a link in the last place followed only with bFollow (-ELOOP otherwise).
int Vapra_ReadFileAt(int iDirFd, const char *pszName, bool bFollow, size_t cbMax, std::string &strOut);

// Replaces pszName in the folder iDirFd by strData: a fresh file (never a link) written,
// synced, given uid:gid and iMode through its descriptor, then renamed into place, so a crash
// leaves the old or the new file.
int Vapra_WriteFileAt(int iDirFd, const char *pszName, const std::string &strData, uid_t uid, gid_t gid,
                      mode_t iMode);

// Removes pszName in iDirFd and, for a folder, everything below it, through descriptors: a
// link is removed, never followed. At most 64 levels deep (-ELOOP beyond).
int Vapra_RemoveTreeAt(int iDirFd, const char *pszName);

// Opens the folder pszName in iDirFd without following a link: it must be a folder owned by
// uidOwner or root that nobody else may enter (no group or other bits). With bCreate a
// missing one is made (0700). 0 and *piFd, -ENOTDIR (not a real folder, a link), -EPERM
// (wrong owner or open to others), -ENOENT, or another negated errno.
int Vapra_OpenPrivateDirAt(int iDirFd, const char *pszName, uid_t uidOwner, bool bCreate, int *piFd);

// A folder shared with other users (the host's temporary folder): owned by root or this
// process's user, and if others may write into it, sticky. 0, -ENOTDIR or -EPERM.
int Vapra_CheckSharedDir(int iFd);

// The daemon's temporary folder "<shared>/<user>/<leaf>": the shared folder of the host (any
// user may add entries) and the two private folders below it.
std::string Vapra_TempDirPath(int iVolume, const char *pszUser);  // "<prefix>/volume<N>/.@tmp/<user>/vapra"
int Vapra_SplitTempDir(const char *pszDir, std::string &strShared, std::string &strUser, std::string &strLeaf);
// Opens it for this process's user: the shared folder must pass Vapra_CheckSharedDir and
// "<user>" and "<leaf>" Vapra_OpenPrivateDirAt (created when missing with bCreate). 0 and
// *piFd (of "<leaf>") or negative. Callers open it anew before every use.
int Vapra_OpenTempDir(const char *pszDir, bool bCreate, int *piFd);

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
    friend struct BandwidthLimiterInt;  // clock seam for tests (src/foundation/bandwidth_int.h)

    timeval last_count_time;
    pthread_mutex_t mutexLock;
    double dBurstSize;
    double dReserveSize;
    // Atomic only because the unlimited fast path reads it without the mutex.
    std::atomic<double> dBandwidth;
};

/* ---------------------------------------------------------------- worker slots */
// Task: one joinable thread. Executer: named Task slots (four unless told otherwise);
// AddTask starts a function on the lowest free slot and, while all are busy, sleeps until a
// task ends (each task signals its end; nothing polls). Finished threads are reaped by the
// next look at their slot. Neither class is locked for its driver: one thread at a time
// drives an executer (the daemon's main loop); the tasks run concurrently.

#include <condition_variable>
#include <mutex>
#include <string>
#include <unistd.h>

class Task
{
public:
    Task() : t_Thread(0), ppRValue(nullptr), bRunning(false), bCanceled(false) {}
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    // Busy slot: reaps the thread first if it has ended. True while the thread runs.
    bool IsRunning()
    {
        if (bRunning)
            TryJoin();
        return bRunning;
    }

    // 0 (slot now free), EBUSY (still running), another error number, or -22 (empty slot).
    int TryJoin()
    {
        if (!bRunning) {
            DIAG_LOG("Join a empty task\n");
            return kErrInvalid;
        }
        void *pRet = nullptr;
        int iRet = pthread_tryjoin_np(t_Thread, &pRet);
        if (iRet == 0) {
            if (!bCanceled && ppRValue)
                *ppRValue = pRet;
            bRunning = false;
        }
        return iRet;
    }

    // Waits for the thread. The slot is free afterwards whatever the result. 0, an error
    // number, or -22 (empty slot).
    int Join()
    {
        if (!bRunning) {
            DIAG_LOG("Join a empty task\n");
            return kErrInvalid;
        }
        void *pRet = nullptr;
        int iRet = pthread_join(t_Thread, &pRet);
        if (iRet == 0) {
            if (!bCanceled && ppRValue)
                *ppRValue = pRet;
        } else {
            DIAG_LOG("Join error %d\n", iRet);
        }
        bRunning = false;
        return iRet;
    }

    // Starts fn(arg) on this slot: 0, -16 (slot busy) or pthread_create's error number.
    int Start(void *(*fn)(void *), void *arg, void **ppRet)
    {
        if (bRunning) {
            DIAG_LOG(" Error Start a running task\n");
            return kErrSlotBusy;
        }
        memset(&t_Thread, 0, sizeof(t_Thread));
        bCanceled = false;
        ppRValue = ppRet;
        int iRet = pthread_create(&t_Thread, nullptr, fn, arg);
        if (iRet == 0)
            bRunning = true;
        return iRet;
    }

    pthread_t t_Thread;
    void **ppRValue;  // where a join stores the result; may be null
    bool bRunning;    // started and not yet joined
    bool bCanceled;   // joins do not store the result
};

class Executer
{
public:
    // Pause before trying again after no thread could be created (ms).
    static constexpr int Is_Wait_Interval = 50;
    static constexpr int TASK_SLOTS = 4;  // slots of an executer made without a count
    static constexpr int MAX_SLOTS = 16;

    explicit Executer(int iSlots = TASK_SLOTS);
    ~Executer();  // waits for every running task
    Executer(const Executer &) = delete;
    Executer &operator=(const Executer &) = delete;

    // Slots whose thread still runs (finished ones are reaped on the way).
    int RunningTasks();
    // True when a running slot carries exactly this name (the empty name included).
    bool IsTaskRunning(std::string name);
    // Starts fn(arg) on the lowest free slot, waiting as long as it takes. fn owns arg.
    // Always 0.
    int AddTask(std::string name, void *(*fn)(void *), void *arg, void **ppRet);
    // Joins every running slot in order. Always 0.
    int JoinAll();
    // Number of slots in use: 1 to MAX_SLOTS. SetSlots only while no task runs (start-up).
    int Slots() const { return iSlots; }
    void SetSlots(int iCount);
    // pfn is called on a slot's thread after each task has returned, once the task no longer
    // counts as running: a pass woken by it never skips the task's name as still busy (a
    // signal from inside the task could come a moment too early and be used up by a pass
    // that still sees the task). Set while no task runs (start-up); null for none.
    void SetOnTaskEnd(void (*pfn)()) { pfnOnEnd = pfn; }
    // pfn is called on the driving thread each time a task has been started (it counts in
    // ActiveTasks by then). Set while no task runs (start-up); null for none.
    void SetOnTaskStart(void (*pfn)()) { pfnOnStart = pfn; }
    // Tasks started whose function has not yet returned; any thread may ask.
    int ActiveTasks() const { return iActive.load(); }

    Task Tasks[MAX_SLOTS];
    std::string TaskNames[MAX_SLOTS];

private:
    // What a slot's thread runs: the task's function, then the signal that it ended.
    struct SlotJob {
        void *(*pfn)(void *);
        void *pArg;
        Executer *pOwner;
        int iSlot;
    };
    static void *RunSlot(void *pJob);
    bool SlotFree(int i);

    int iSlots;
    SlotJob aJobs[MAX_SLOTS];
    // Guards abDone for the wait in AddTask; a leaf lock, held only around the flags.
    std::mutex mtxDone;
    std::condition_variable cvDone;
    bool abDone[MAX_SLOTS] = {};  // the slot's function has returned (its thread is ending)
    void (*pfnOnEnd)() = nullptr;
    void (*pfnOnStart)() = nullptr;
    std::atomic<int> iActive{0};
};

/* ---------------------------------------------------------------- status board */
// StatusManagement: eight HTML rows, each owned by the thread whose slot variable holds its
// number, printed as one table for the status socket. tLock guards the slot arrays and all of
// PrintMsg; it is the last lock in the order and never held while another is taken.
// ProgressStatus: counters of one transfer, written by its thread and read by the status
// server without a lock. Each field is a relaxed atomic (ProgressValue): a reader may see a
// figure a moment old, which only affects one displayed value, but never a torn one.

#include <stdarg.h>
#include <stdint.h>
#include <string>
#include <sys/time.h>

// A value written by one thread while others read it for display: relaxed atomic loads and
// stores behind plain value syntax. Updates are load-then-store, which is enough for the one
// writer a transfer has.
template <typename T>
class ProgressValue
{
public:
    ProgressValue(T v = T()) : val(v) {}
    ProgressValue(const ProgressValue &o) : val(o.load()) {}
    ProgressValue &operator=(const ProgressValue &o)
    {
        store(o.load());
        return *this;
    }
    ProgressValue &operator=(T v)
    {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return val.load(std::memory_order_relaxed); }
    void store(T v) { val.store(v, std::memory_order_relaxed); }
    ProgressValue &operator+=(T v)
    {
        store(load() + v);
        return *this;
    }
    ProgressValue &operator-=(T v)
    {
        store(load() - v);
        return *this;
    }
    T operator++()
    {
        T n = load() + 1;
        store(n);
        return n;
    }

private:
    std::atomic<T> val;
};

// The start of a speed window, readable while its transfer thread moves it.
struct ProgressTime {
    ProgressValue<time_t> tv_sec;
    ProgressValue<suseconds_t> tv_usec;
    ProgressTime &operator=(const timeval &tv)
    {
        tv_sec = tv.tv_sec;
        tv_usec = tv.tv_usec;
        return *this;
    }
};

class ProgressStatus
{
public:
    static constexpr int BandwidthDuration = 1;  // shortest speed window, whole seconds

    ProgressStatus() { Reset(); }

    void Reset()
    {
        tStartTime = time(nullptr);
        iTotal = 0;
        iCurrent = 0;
        iResumeFrom = 0;
        iNoProgressCount = 0;
        timeval tvNow;
        gettimeofday(&tvNow, nullptr);
        tvBWLastTime = tvNow;
        iBWLastLoc = 0;
        iBWLastBW = 0;
        dLastDuration = 0;
    }

    // Percent of the whole file in place, resumed part included; 0 for an empty total.
    double GetPercentage()
    {
        int64_t iWhole = iResumeFrom + iTotal;
        if (iWhole == 0)
            return 0;
        return (double)(iResumeFrom + iCurrent) * 100 / (double)iWhole;
    }

    // Bytes per second over the current window blended with the previous one.
    int GetSpeed()
    {
        double d = WindowLength(nullptr);
        if (iBWLastBW != 0)
            return (int)((iBWLastBW * dLastDuration + (double)(iCurrent - iBWLastLoc)) / (d + dLastDuration));
        if (d > 0)
            return (int)((double)(iCurrent - iBWLastLoc) / d);
        return 0;
    }

    // Seconds left at the current speed; 0 while the speed is 0.
    time_t GetRemainTime()
    {
        int iSpeed = GetSpeed();
        if (iSpeed != 0)
            return (time_t)((iTotal - iCurrent) / iSpeed);
        return 0;
    }

    // Closes the speed window once it is at least BandwidthDuration seconds long.
    void UpdateBandwidth()
    {
        long lSec = 0;
        timeval tvNow;
        double d = WindowLength(&tvNow, &lSec);
        if (lSec >= BandwidthDuration) {
            iBWLastBW = GetSpeed();
            dLastDuration = d;
            tvBWLastTime = tvNow;
            iBWLastLoc = iCurrent;
        }
    }

    ProgressValue<time_t> tStartTime;
    ProgressValue<int64_t> iTotal;
    ProgressValue<int64_t> iCurrent;
    ProgressValue<int64_t> iResumeFrom;
    ProgressValue<int64_t> iNoProgressCount;
    ProgressTime tvBWLastTime;
    ProgressValue<int64_t> iBWLastLoc;
    ProgressValue<int> iBWLastBW;
    ProgressValue<double> dLastDuration;

private:
    // Length of the current window in seconds; whole seconds (after the borrow) into *plSec.
    double WindowLength(timeval *ptvNow, long *plSec = nullptr)
    {
        timeval tvNow;
        gettimeofday(&tvNow, nullptr);
        long lSec = tvNow.tv_sec - tvBWLastTime.tv_sec;
        long lUsec = tvNow.tv_usec - tvBWLastTime.tv_usec;
        if (lUsec < 0) {
            lSec -= 1;
            lUsec += 1000000;
        }
        if (ptvNow)
            *ptvNow = tvNow;
        if (plSec)
            *plSec = lSec;
        return lSec + lUsec / 1000000.0;
    }
};

class StatusManagement
{
public:
    enum Pos { Top = 0, Mid = 1, Bottom = 2 };
    enum SyncType { Upload = 0, Download = 1, Update = 2, Verify = 3 };
    static constexpr int STATUS_SLOTS = 8;

    StatusManagement();
    ~StatusManagement();
    StatusManagement(const StatusManagement &) = delete;
    StatusManagement &operator=(const StatusManagement &) = delete;

    // Each add replaces the caller's row (*piSID, -1 = none) and writes the new slot number
    // back: 0..7, or -1 when all eight slots are in use (then nothing is shown).
    int Add(int *piSID, Pos pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    int Add(int *piSID, Pos pos, ProgressStatus *pPS, const char *fmt, ...) __attribute__((format(printf, 5, 6)));
    int vAdd(int *piSID, Pos pos, ProgressStatus *pPS, const char *fmt, va_list args)
        __attribute__((format(printf, 5, 0)));
    // Removes the caller's row; *piSID becomes -1. Always -1.
    int Remove(int *piSID);

    // A transfer row; name is a GetDisplayFileName result (already escaped).
    int AddSyncStatus(int *piSID, std::string name, SyncType type, ProgressStatus *pPS)
    {
        static const char *const aszWord[] = {"Uploading", "Downloading", "Updating", "Verifing"};
        static const char *const aszSymbol[] = {"\u21E7", "\u21E9", "\u21C5", "\u21BA"};
        int iType = (type >= Upload && type <= Verify) ? (int)type : (int)Upload;
        return Add(piSID, Mid, pPS,
                   "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
                   "<td style=\"width:175px \"><pre>%s</pre></td>",
                   aszWord[iType], aszSymbol[iType], name.c_str());
    }

    // An error row; name is a GetDisplayFileName result (already escaped).
    int AddErrorStatus(int *piSID, std::string name, std::string error)
    {
        return Add(piSID, Mid,
                   "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
                   "<td style=\"width:175px \"><pre>%s</pre></td><td>%s</td>",
                   "ERROR", "\u2716", name.c_str(), error.c_str());
    }

    // Appends sec as [DD:]HH:MM:SS to the text in buf (len bytes in all).
    void SecToString(long sec, char *buf, int len)
    {
        if (!buf || len <= 0)
            return;
        if (sec > 86399)
            AppendTo(buf, len, "%02ld:", sec / 86400);
        AppendTo(buf, len, "%02ld:", sec % 86400 / 3600);
        AppendTo(buf, len, "%02ld:", sec % 3600 / 60);
        AppendTo(buf, len, "%02ld", sec % 60);
    }

    // Writes the HTML table (no line breaks): 0, or -22 for a null stream.
    int PrintMsg(FILE *file);

    char *apszMsg[STATUS_SLOTS];                     // owned; null = free slot
    ProgressStatus *pProgressStatuss[STATUS_SLOTS];  // not owned
    pthread_mutex_t tLock;                           // ordinary mutex; last in the lock order
    Pos aPos[STATUS_SLOTS];

private:
    static void AppendTo(char *buf, int len, const char *fmt, long v) __attribute__((format(printf, 3, 0)))
    {
        size_t iUsed = strnlen(buf, (size_t)len);
        if (iUsed + 1 >= (size_t)len)
            return;
        snprintf(buf + iUsed, (size_t)len - iUsed, fmt, v);
    }
};

// Byte length of the UTF-8 sequence that begins with c: its leading one-bits, at most 6,
// and 1 when there are none.
int GetCharWidth(unsigned char c);
// The row name of a transfer: "<abbr title=\"PATH\">NAME</abbr>" with the base name cut to
// about 15 columns (then "... " appended) and both texts HTML-escaped.
std::string GetDisplayFileName(const char *pszFilePath);

#endif
