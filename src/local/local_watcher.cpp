// The change watcher of the sync folder: inotify notifications from every watched folder
// become one pending LocalEvent per path, released once the path has been quiet for the
// quiet period (IS_EVENT_TIME_UP seconds, scaled in tests).
//
// eventMutex guards the maps and iInotifyFD. It is recursive because ReadEvent calls
// AddEvent and ResetEvent while holding it. The watcher never takes the database mutex.
// A queue overflow or a failed read resets the watcher, which makes the local indexer
// index everything again, so no change is silently missed.
#include "localfsm.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "guard_state.h"
#include "host.h"
#include "localfsm_int.h"
#include "vapra_util.h"

namespace {

std::atomic<LocalClockFn> g_pfnClock{nullptr};

int64_t RealNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long lMs)
{
    struct timespec ts = {lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The kernel's per-user limit of inotify watches, for the log line that names it.
long ReadWatchLimit()
{
    long lLimit = -1;
    FILE *pFile = fopen("/proc/sys/fs/inotify/max_user_watches", "re");
    if (pFile) {
        if (fscanf(pFile, "%ld", &lLimit) != 1)
            lLimit = -1;
        fclose(pFile);
    }
    return lLimit;
}

}  // namespace

void LocalFSM_SetClock(LocalClockFn pfnNowMs) { g_pfnClock = pfnNowMs; }

int64_t LocalFSM_NowMs(void)
{
    LocalClockFn pfn = g_pfnClock.load();
    return pfn ? pfn() : RealNowMs();
}

int64_t LocalFSM_QuietMs(void) { return Vapra_ScaledMs(LocalFSM::IS_EVENT_TIME_UP * 1000L); }

/* ---------------------------------------------------------------- LocalEvent */

LocalEvent::LocalEvent(inotify_event *pEvent, std::string strFolder) : type(Unknow), str_ID(std::move(strFolder))
{
    llTimeMs = LocalFSM_NowMs();
    tTime = llTimeMs / 1000;
    uint32_t uMask = pEvent ? pEvent->mask : 0;
    if (uMask & (IN_MOVED_TO | IN_CREATE)) {
        type = Create;
        DIAG_LOG("Event type CREAT\n");
    } else if (uMask & (IN_MODIFY | IN_ATTRIB)) {
        type = Modify;
        DIAG_LOG("Event type MODIFY\n");
    } else if (uMask & IN_DELETE_SELF) {
        type = Delete;
        DIAG_LOG("Event type DELETE SELF\n");
    } else if (uMask & (IN_MOVED_FROM | IN_DELETE)) {
        type = Delete;
        DIAG_LOG("Event type DELETE\n");
    } else if (uMask & IN_Q_OVERFLOW) {
        type = Overflow;
        DIAG_LOG("Event type OVERFLOW\n");
    } else {
        type = Unknow;
        DIAG_LOG("Event type UNKNOW %u\n", uMask);
    }
    if (pEvent && pEvent->len > 1 && pEvent->name[0]) {
        if (str_ID.empty() || str_ID.back() != '/')
            str_ID += "/";
        str_ID += pEvent->name;
    }
    DIAG_LOG("Event FileID %s\n", str_ID.c_str());
}

LocalEvent::LocalEvent(Type eType, const std::string &strPath) : type(eType), str_ID(strPath)
{
    llTimeMs = LocalFSM_NowMs();
    tTime = llTimeMs / 1000;
}

/* ---------------------------------------------------------------- LocalFSM: watcher */

bool LocalFSM::IsDue(int64_t llNowMs)
{
    if (mapEventByTime.empty())
        return false;
    return llNowMs - mapEventByTime.begin()->first > LocalFSM_QuietMs();
}

int LocalFSM::WatchFolder(const char *pszFolderPath)
{
    Lock guard(&eventMutex);
    if (iInotifyFD < 0)
        return -1;
    char *pszPhy = Get(pszFolderPath);
    if (!pszPhy) {
        int iErr = errno ? errno : ENOENT;
        DIAG_LOG("inotify_add_watch Error %s\n", strerror(iErr));
        return -iErr;
    }
    // Get has checked that no link leads there; IN_DONT_FOLLOW keeps a link swapped in
    // meanwhile from being watched in its target's place (the root itself is the settings').
    bool bRoot = strcmp(pszFolderPath, "/") == 0;
    int iWD = inotify_add_watch(iInotifyFD, pszPhy,
                                bRoot ? ROOT_WATCH_MASK : (WATCH_MASK | IN_DONT_FOLLOW | IN_ONLYDIR));
    int iErr = errno;
    free(pszPhy);
    DIAG_LOG("inotify_add_watch %d %s\n", iWD, pszFolderPath);
    if (iWD < 0) {
        DIAG_LOG("inotify_add_watch Error %s\n", strerror(iErr));
        if (iErr == ENOSPC)
            DIAG_LOG("The kernel's limit of inotify watches is reached "
                     "(fs.inotify.max_user_watches = %ld): the sync folder cannot be watched "
                     "until the limit is raised; indexing will be retried\n",
                     ReadWatchLimit());
        return -iErr;
    }
    mapPathByWD[iWD] = pszFolderPath;
    return 0;
}

int LocalFSM::ResetEvent()
{
    Lock guard(&eventMutex);
    int iRet = 0;
    bIsEventReady = false;
    if (iInotifyFD >= 0)
        close(iInotifyFD);
    iInotifyFD = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (iInotifyFD < 0) {
        DIAG_LOG("Inotify_init Fail %s...\n", strerror(errno));
        iRet = -1;
    }
    mapPathByWD.clear();
    DIAG_LOG("Reset Event\n");
    if (mapEventByTime.size() != mapEventByID.size())
        DIAG_LOG("Map size is not match %zu %zu\n", mapEventByTime.size(), mapEventByID.size());
    for (auto &item : mapEventByID)
        delete item.second;
    mapEventByID.clear();
    mapEventByTime.clear();
    return iRet;
}

void LocalFSM::SetEventReady()
{
    Lock guard(&eventMutex);
    bIsEventReady = true;
}

bool LocalFSM::HasEvent()
{
    Lock guard(&eventMutex);
    return IsDue(LocalFSM_NowMs());
}

LocalEvent *LocalFSM::GetEvent()
{
    Lock guard(&eventMutex);
    if (mapEventByTime.empty()) {
        DIAG_LOG("End GetEvent2\n");
        return nullptr;
    }
    int64_t llNowMs = LocalFSM_NowMs();
    auto itFirst = mapEventByTime.begin();
    DIAG_LOG("Total Events %zu\n", mapEventByTime.size());
    DIAG_LOG("mapEventByTime %lld %lld\n", (long long)itFirst->second->tTime, (long long)(llNowMs / 1000));
    if (!IsDue(llNowMs)) {
        DIAG_LOG("End GetEvent2\n");
        return nullptr;
    }
    DIAG_LOG("End GetEvent1.0\n");
    LocalEvent *pEvent = itFirst->second;
    mapEventByTime.erase(itFirst);
    mapEventByID.erase(pEvent->str_ID);
    DIAG_LOG("End GetEvent1.1\n");
    return pEvent;
}

int LocalFSM::WaitEvent(int iMaxTime)
{
    int64_t llEnd = MonotonicMs() + (int64_t)iMaxTime * 1000;
    while (MonotonicMs() < llEnd) {
        if (!IsEventReady())
            return -1;
        if (HasEvent())
            return 1;
        SleepMs(IMS_EVNET_READ_INTERVAL);
    }
    return 0;
}

int LocalFSM::AddEvent(LocalEvent *ev)
{
    if (!ev)
        return 0;
    Lock guard(&eventMutex);
    auto itOld = mapEventByID.find(ev->str_ID);
    if (itOld != mapEventByID.end()) {
        LocalEvent *pOld = itOld->second;
        bool bFound = false;
        auto range = mapEventByTime.equal_range(pOld->llTimeMs);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == pOld) {
                mapEventByTime.erase(it);
                bFound = true;
                break;
            }
        }
        if (!bFound)
            DIAG_LOG("Error Event is not In mapEventByTime\n");
        DIAG_LOG("release event %p\n", (void *)pOld);
        LocalEvent::Type eOldType = pOld->type;
        delete pOld;
        mapEventByID.erase(itOld);
        // A creation followed by changes stays a creation.
        if (eOldType == LocalEvent::Create && ev->type != LocalEvent::Delete)
            ev->type = LocalEvent::Create;
    }
    mapEventByID[ev->str_ID] = ev;
    mapEventByTime.emplace(ev->llTimeMs, ev);
    return 0;
}

// A folder moved away keeps its watches, still recorded under its old path: anything then
// happening inside it, wherever it now is, would be reported as happening at the old path
// (perhaps to a new folder of the same name). Its watches go; if it moved within the sync
// folder, applying its Create watches and lists it again.
void LocalFSM::DropWatchesUnder(const std::string &strPath)
{
    Lock guard(&eventMutex);
    for (auto it = mapPathByWD.begin(); it != mapPathByWD.end();) {
        const std::string &strWatched = it->second;
        if (strWatched == strPath ||
            (strWatched.size() > strPath.size() && strWatched.compare(0, strPath.size(), strPath) == 0 &&
             strWatched[strPath.size()] == '/')) {
            DIAG_LOG("remove WD %d\n", it->first);
            inotify_rm_watch(iInotifyFD, it->first);
            it = mapPathByWD.erase(it);
        } else {
            ++it;
        }
    }
}

void LocalFSM::ReadEvent()
{
    Lock guard(&eventMutex);
    if (iInotifyFD < 0 || Host_Wait_Readable(iInotifyFD, 0) <= 0)
        return;

    alignas(struct inotify_event) char szBuf[4096];
    do {
        DIAG_LOG("New Inotify event\n");
        memset(szBuf, 0, sizeof(szBuf));
        ssize_t iLen = read(iInotifyFD, szBuf, sizeof(szBuf));
        if (iLen < 0 && (errno == EINTR || errno == EAGAIN))
            return;  // nothing lost: the notifications stay queued for the next poll
        if (iLen <= 0) {
            DIAG_LOG("Read error1 %s\n", strerror(iLen < 0 ? errno : EIO));
            ResetEvent();
            return;
        }
        size_t iOffset = 0;
        while (iOffset + sizeof(struct inotify_event) <= (size_t)iLen) {
            struct inotify_event *pNotice = (struct inotify_event *)(szBuf + iOffset);
            DIAG_LOG("iOffset %lu\n", (unsigned long)iOffset);
            DIAG_LOG("Event from WD %d\n", pNotice->wd);
            iOffset += sizeof(struct inotify_event) + pNotice->len;

            if (pNotice->mask & IN_Q_OVERFLOW) {
                // The kernel dropped notifications: only a full index can tell what changed.
                DIAG_LOG("Event type OVERFLOW\n");
                DIAG_LOG("inotify event queue overflowed: changes were lost, "
                         "indexing the sync folder again\n");
                ResetEvent();
                return;
            }
            auto itWD = mapPathByWD.find(pNotice->wd);
            if (itWD != mapPathByWD.end() && itWD->second == "/" &&
                (pNotice->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
                // Whatever is at the root's path from now on is not what was indexed.
                DIAG_LOG("Sync folder deleted, moved or unmounted (mask %u): indexing stops "
                         "until it is back\n",
                         pNotice->mask);
                bRootLost = true;
                ResetEvent();
                return;
            }
            if ((pNotice->mask & IN_IGNORED) || itWD == mapPathByWD.end()) {
                DIAG_LOG("remove WD %d\n", pNotice->wd);
                mapPathByWD.erase(pNotice->wd);
                continue;
            }
            std::unique_ptr<LocalEvent> event(new LocalEvent(pNotice, itWD->second));
            if ((pNotice->mask & IN_MOVED_FROM) && (pNotice->mask & IN_ISDIR))
                DropWatchesUnder(event->str_ID);
            std::unique_ptr<LocalFile> entry(new LocalFile());
            bool bExists = entry->SetPath(event->GetPath(), pszRootPath) == 0;
            // A link or a name left out that is gone (or a folder holding some) is no longer
            // reported as not synced.
            if (!bExists && (pNotice->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)))
                Guard_ForgetSkipped(event->GetPath());
            if (event->type == LocalEvent::Modify && bExists && entry->isFolder())
                continue;
            if (IsFileExcluded(entry.get())) {
                if (bExists && IsNameNotAllowed(entry->getName()))
                    Guard_ReportSkippedName(event->GetPath());
                continue;
            }
            AddEvent(event.release());
        }
    } while (bIsRunning && iInotifyFD >= 0 && Host_Wait_Readable(iInotifyFD, 0) > 0);
}

void *LocalFSM::EventReader(void *pArg)
{
    LocalFSM *pFSM = static_cast<LocalFSM *>(pArg);
    if (!pFSM)
        return nullptr;
    while (pFSM->IsRunning()) {
        if (pFSM->IsEventReady())
            pFSM->ReadEvent();
        SleepMs(IMS_EVNET_READ_INTERVAL);
    }
    return nullptr;
}
