// The manager of the NAS sync folder: entries, listings, copies into place, folder
// creation and removal through the share's recycle bin. The change watcher that the same
// object owns lives in local_watcher.cpp, the entries and listings (LocalFile,
// LocalFileList) in local_entries.cpp.
//
// No path ever reaches a shell: folders are created and files copied here with system
// calls. A copy goes through a temporary file in the destination's folder that is renamed
// into place, so a crash or a full disk never leaves a half-written file under a synced name.
//
// Links stay links: every path is resolved beneath the sync root with no symbolic link
// anywhere on the way (path_beneath.h), entries are described with lstat semantics, and
// deletions, folder creations and files moved into place act through the descriptor of
// the folder that holds them. A link in the sync folder is never followed, described,
// listed or deleted; it is reported once (Guard_ReportSkippedLink). The sync root itself
// is never created here: a missing root is the daemon's to wait for.
#include "localfsm.h"
#include "vapra_errors.h"

#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs_util.h"
#include "guard_state.h"
#include "host.h"
#include "localfsm_int.h"
#include "path_beneath.h"
#include "vapra_owners.h"
#include "vapra_util.h"

namespace {

const int kRecycleRecvTimeoutSec = 30;

std::atomic<const char *> g_pszRecycleService{"HX_IPC_RECYBIND"};
const char *const kDefaultRecycleService = "HX_IPC_RECYBIND";

// A relative path the manager may write or delete: begins with "/" and has no "." or ".."
// component, so that a name from the cloud can never reach outside the sync folder.
bool IsSafeRelPath(const char *pszPath)
{
    return pszPath && pszPath[0] == '/' && VapraFsm_IsSafeRemotePath(pszPath);
}

// A fresh name in the folder iDirFd for a temporary copy, created exclusively. The fd, or
// the negated errno; strTemp receives the name.
int CreateTempIn(int iDirFd, std::string &strTemp)
{
    static std::atomic<unsigned> uCounter{0};
    for (int iTry = 0; iTry < 100; ++iTry) {
        char szName[64];
        snprintf(szName, sizeof(szName), "%s%d.%u", LOCAL_PUT_TEMP_PREFIX, (int)getpid(), uCounter.fetch_add(1));
        strTemp = szName;
        int iFd = openat(iDirFd, szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd >= 0)
            return iFd;
        if (errno != EEXIST)
            return -errno;
    }
    return -EEXIST;
}

// Copies the bytes of iIn to iOut: the kernel's copy when it can, else read/write.
int CopyBytes(int iIn, int iOut)
{
    bool bKernelCopy = true;
    while (bKernelCopy) {
        ssize_t n = copy_file_range(iIn, nullptr, iOut, nullptr, 1 << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
            errno == EPERM)
            bKernelCopy = false;  // nothing was copied by the failing call: fall back
        else
            return -errno;
    }
    std::vector<char> vBuf(1 << 20);
    for (;;) {
        ssize_t n = read(iIn, vBuf.data(), vBuf.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        for (ssize_t iDone = 0; iDone < n;) {
            ssize_t w = write(iOut, vBuf.data() + iDone, (size_t)(n - iDone));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            iDone += w;
        }
    }
}

}  // namespace

namespace localfsm {

// root + relative path into a buffer of kPathMax bytes; false when it does not fit (a cut
// path could name a different, existing entry).
bool JoinPath(char *pszOut, const char *pszRoot, const char *pszPath)
{
    int iLen = snprintf(pszOut, kPathMax, "%s%s", pszRoot, pszPath);
    return iLen >= 0 && (size_t)iLen < kPathMax;
}

// The sync root for path operations beneath it (links in the root's own path, as the
// settings name it, are the user's choice and are followed): the descriptor or -errno.
int OpenRoot(const char *pszRoot)
{
    int iFd = open(pszRoot ? pszRoot : "", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return iFd >= 0 ? iFd : -errno;
}

}  // namespace localfsm

using localfsm::JoinPath;
using localfsm::kPathMax;
using localfsm::OpenRoot;

/* ---------------------------------------------------------------- seams */

void LocalFSM_SetRecycleService(const char *pszName)
{
    g_pszRecycleService = pszName ? pszName : kDefaultRecycleService;
}

int CopyToTempIn(const char *pszSource, int iDirFd, std::string &strTemp)
{
    struct stat st;
    if (!pszSource)
        return kErrInvalid;
    if (lstat(pszSource, &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? -EISDIR : kErrInvalid;

    int iRet = 0;

    if (S_ISLNK(st.st_mode)) {
        // A link is copied as a link.
        std::vector<char> vTarget(kPathMax + 1);
        ssize_t n = readlink(pszSource, vTarget.data(), kPathMax);
        if (n < 0)
            return -errno;
        vTarget[(size_t)n] = 0;
        for (int iTry = 0; iTry < 100; ++iTry) {
            static std::atomic<unsigned> uLinkCounter{0};
            char szName[64];
            snprintf(szName, sizeof(szName), "%s%d.l%u", LOCAL_PUT_TEMP_PREFIX, (int)getpid(),
                     uLinkCounter.fetch_add(1));
            strTemp = szName;
            if (symlinkat(vTarget.data(), iDirFd, szName) == 0) {
                iRet = 0;
                break;
            }
            iRet = -errno;
            if (errno != EEXIST)
                return iRet;
        }
        if (iRet != 0)
            return iRet;
        if (fchownat(iDirFd, strTemp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
            // Ownership is kept only where permitted.
        }
        struct timespec aTimes[2] = {st.st_atim, st.st_mtim};
        utimensat(iDirFd, strTemp.c_str(), aTimes, AT_SYMLINK_NOFOLLOW);
    } else {
        UniqueFd in(open(pszSource, O_RDONLY | O_CLOEXEC));
        if (in.Get() < 0)
            return -errno;
        if (fstat(in.Get(), &st) != 0)
            return -errno;
        int iFd = CreateTempIn(iDirFd, strTemp);
        if (iFd < 0)
            return iFd;
        UniqueFd out(iFd);
        iRet = CopyBytes(in.Get(), out.Get());
        if (iRet == 0) {
            mode_t mode = st.st_mode & 07777;
            if (fchown(out.Get(), st.st_uid, st.st_gid) != 0)
                mode &= ~(mode_t)(S_ISUID | S_ISGID);  // as cp: no set-id bits for a foreign owner
            if (fchmod(out.Get(), mode) != 0)
                iRet = -errno;
        }
        if (iRet == 0) {
            struct timespec aTimes[2] = {st.st_atim, st.st_mtim};
            if (futimens(out.Get(), aTimes) != 0)
                iRet = -errno;
        }
        if (iRet == 0 && fsync(out.Get()) != 0)
            iRet = -errno;
        if (iRet == 0 && close(out.Release()) != 0)
            iRet = -errno;
        if (iRet != 0) {
            unlinkat(iDirFd, strTemp.c_str(), 0);
            return iRet;
        }
    }
    return iRet;
}

int CopyIntoPlaceAt(const char *pszSource, int iDirFd, const char *pszName)
{
    if (!pszSource || !pszName || !*pszName || strchr(pszName, '/'))
        return kErrInvalid;
    std::string strTemp;
    int iRet = CopyToTempIn(pszSource, iDirFd, strTemp);
    if (iRet != 0)
        return iRet;
    if (renameat(iDirFd, strTemp.c_str(), iDirFd, pszName) != 0) {
        iRet = -errno;
        unlinkat(iDirFd, strTemp.c_str(), 0);
    }
    return iRet;
}

int Recycle_Unlink(const char *pszPhyPath)
{
    UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (sock.Get() < 0) {
        int iErr = -errno;
        DIAG_LOG("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", iErr);
        return iErr;
    }

    // Abstract address: a zero byte, the 15-character service name and one more zero byte.
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const char *pszService = g_pszRecycleService.load();
    size_t iNameLen = strnlen(pszService, 15);
    memcpy(addr.sun_path + 1, pszService, iNameLen);
    socklen_t iAddrLen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + 15 + 1);
    if (connect(sock.Get(), (struct sockaddr *)&addr, iAddrLen) != 0) {
        int iErr = -errno;
        DIAG_LOG("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n", strerror(-iErr), iErr);
        return iErr;
    }

    std::string strMsg = std::string("1") + pszPhyPath;
    ssize_t iSent = send(sock.Get(), strMsg.data(), strMsg.size(), MSG_NOSIGNAL);
    if (iSent != (ssize_t)strMsg.size()) {
        int iErr = iSent < 0 ? -errno : -EIO;
        DIAG_LOG("[Recycle_Unlink]: Failed to send the msg. (%d)\n", iErr);
        return iErr;
    }

    // A service that never answers must not hold a delete task forever.
    struct timeval tv = {kRecycleRecvTimeoutSec, 0};
    setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    char szBuf[4096];
    errno = 0;
    ssize_t iRecv = recv(sock.Get(), szBuf, sizeof(szBuf) - 1, 0);
    if (iRecv <= 0) {
        int iErr = iRecv < 0 ? -errno : 0;
        DIAG_LOG("[Recycle_Unlink]: Failed to recv data. (%d, %d)\n", (int)iRecv, iErr);
        return iErr != 0 ? iErr : -1;
    }
    szBuf[iRecv] = 0;
    DIAG_LOG("[Recycle_Unlink]: Recv the msg. (%s)\n", szBuf);
    long lAnswer = strtol(szBuf, nullptr, 10);
    return (int)-lAnswer;
}

bool IsRecycleBinEnabled(const char *pszPhyPath)
{
    char *pszShare = nullptr;
    int iRet = Host_Share_Of_Path(1, pszPhyPath, &pszShare);
    std::unique_ptr<char, FreeDeleter> share(pszShare);
    if (iRet < 0 || !pszShare) {
        DIAG_LOG("Can't get the share name from path \"%s\". (%d)\n", pszPhyPath, iRet);
        return false;
    }
    host_share *pRecord = nullptr;
    iRet = Host_Get_Share(pszShare, &pRecord);
    if (iRet < 0 || !pRecord) {
        DIAG_LOG("Can't get the share \"%s\". (%d)\n", pszShare, iRet);
        Host_Free_Shares(pRecord);
        return false;
    }
    bool bOn = pRecord->iRecycleBin != 0;
    Host_Free_Shares(pRecord);
    return bOn;
}

/* ---------------------------------------------------------------- LocalFSM: files */

LocalFSM::LocalFSM(const char *pszRootPath)
    : bIsEventReady(false), bIsRunning(true), bRootLost(false), bEnableRename(false), iInotifyFD(-1),
      pszRootPath(strdup(pszRootPath ? pszRootPath : "")), bReaderStarted(false)
{
    // A missing root is not created: an empty folder in place of a volume that did not come
    // up would look like a sync folder whose files were all deleted.
    struct stat st;
    if (stat(this->pszRootPath, &st) != 0)
        DIAG_LOG("Root folder isn't exist\n");
    Lock::Init(&eventMutex);
    int iRet = pthread_create(&threadEventReader, nullptr, EventReader, this);
    if (iRet != 0)
        DIAG_LOG("pthread_create error %s\n", strerror(iRet));
    else
        bReaderStarted = true;
}

LocalFSM::~LocalFSM()
{
    // The reader checks bIsRunning between polls; joining (rather than cancelling) means it
    // is never stopped inside ReadEvent with the mutex held or an event half queued.
    bIsRunning = false;
    if (bReaderStarted)
        pthread_join(threadEventReader, nullptr);
    {
        Lock guard(&eventMutex);
        bIsEventReady = false;
        if (iInotifyFD >= 0)
            close(iInotifyFD);
        iInotifyFD = -1;
        mapPathByWD.clear();
        for (auto &item : mapEventByID)
            delete item.second;
        mapEventByID.clear();
        mapEventByTime.clear();
    }
    pthread_mutex_destroy(&eventMutex);
    free(pszRootPath);
    pszRootPath = nullptr;
}

int LocalFSM::CleanTempFile(const char *) { return 0; }

int LocalFSM::GetFileInfo(const char *pszPath, LocalFile **ppFileInfo)
{
    if (!ppFileInfo)
        return kErrInvalid;
    *ppFileInfo = nullptr;
    std::unique_ptr<LocalFile> entry(new LocalFile());
    int iRet = entry->SetPath(pszPath, pszRootPath);
    if (iRet != 0) {
        DIAG_LOG("Find File: \"%s\" failed\n", pszPath ? pszPath : "(null)");
        return iRet;
    }
    *ppFileInfo = entry.release();
    return 0;
}

int LocalFSM::GetFileInfo(const char *pszPath, FileInfo **ppFileInfo)
{
    if (!ppFileInfo)
        return kErrInvalid;
    LocalFile *pLocal = nullptr;
    int iRet = GetFileInfo(pszPath, &pLocal);
    *ppFileInfo = pLocal;
    return iRet;
}

std::unique_ptr<LocalFile> LocalFSM::GetFileInfo(const char *pszPath)
{
    LocalFile *pLocal = nullptr;
    GetFileInfo(pszPath, &pLocal);
    return std::unique_ptr<LocalFile>(pLocal);
}

int LocalFSM::List(LocalFileList **ppList, const char *pszID, const char *pszPath)
{
    if (!ppList || !pszPath) {
        DIAG_LOG("Null Parameter.\n");
        return -1;
    }
    *ppList = nullptr;
    char szDir[kPathMax];
    if (!JoinPath(szDir, pszRootPath, pszPath)) {
        DIAG_LOG("Open Dir Error. %s%s\n", pszRootPath, pszPath);
        return -1;
    }
    int iFd = OpenRoot(pszRootPath);
    if (iFd >= 0) {
        UniqueFd root(iFd);
        iFd = Beneath_Open(root.Get(), pszPath, O_RDONLY | O_DIRECTORY);
    }
    DIR *ptDir = iFd >= 0 ? fdopendir(iFd) : nullptr;
    if (!ptDir) {
        if (iFd >= 0)
            close(iFd);
        DIAG_LOG("Open Dir Error. %s\n", szDir);
        return -1;
    }
    *ppList = new LocalFileList(ptDir, pszPath, pszRootPath);
    return 0;
}

char *LocalFSM::Get(const char *pszPath)
{
    char szPhy[kPathMax];
    if (!pszPath || !JoinPath(szPhy, pszRootPath, pszPath))
        return nullptr;
    // Readable, and reached with no link on the way. The caller opens the path by name
    // afterwards; a link swapped in meanwhile by the folder's owner could only lead to what
    // the owner may read anyway.
    int iFd = OpenRoot(pszRootPath);
    if (iFd < 0) {
        errno = -iFd;
        return nullptr;
    }
    UniqueFd root(iFd);
    iFd = Beneath_Open(root.Get(), pszPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (iFd < 0) {
        errno = -iFd;
        return nullptr;
    }
    close(iFd);
    return strdup(szPhy);
}

// The folder a file brought into the sync folder under pszRoot lands in, as a descriptor:
// pszDestPath must be a safe relative path other than the root; the physical destination goes
// to szDest and its last component to strName. Folders are made and the folder is reached
// beneath the root with no link on the way, so nothing is ever written through a link; a
// missing root fails. The descriptor, or -22, -ENAMETOOLONG or the negated errno (logged).
static int OpenDestination(const char *pszRoot, const char *pszDestPath, char (&szDest)[kPathMax],
                           std::string &strName)
{
    if (!IsSafeRelPath(pszDestPath) || strcmp(pszDestPath, "/") == 0) {
        DIAG_LOG("Put: refused destination \"%s\"\n", pszDestPath ? pszDestPath : "(null)");
        return kErrInvalid;
    }
    if (!JoinPath(szDest, pszRoot, pszDestPath)) {
        DIAG_LOG("Put: path too long %s%s\n", pszRoot, pszDestPath);
        return -ENAMETOOLONG;
    }
    DIAG_LOG("szTemp %s\n", szDest);
    int iFd = OpenRoot(pszRoot);
    if (iFd < 0) {
        DIAG_LOG("Put: no sync folder %s: %s\n", pszRoot, strerror(-iFd));
        return iFd;
    }
    UniqueFd root(iFd);
    std::string strParentRel = Vapra_FolderOf(pszDestPath);
    strName = std::string(pszDestPath).substr(strParentRel.size() == 1 ? 1 : strParentRel.size() + 1);
    int iMade = Beneath_MakeFolders(root.Get(), strParentRel.c_str());
    iFd = Beneath_Open(root.Get(), strParentRel.c_str(), O_RDONLY | O_DIRECTORY);
    if (iFd < 0) {
        DIAG_LOG("Put: folder %s unusable: %s (%d)\n", Vapra_FolderOf(szDest).c_str(), strerror(-iFd), iMade);
        DIAG_LOG("Copy file error\n");
    }
    return iFd;
}

// Whether a copy of pszSource fits on fsm's volume: 0, -28 or the negated errno.
static int RoomFor(LocalFSM &fsm, const char *pszSource)
{
    struct stat st;
    if (lstat(pszSource, &st) != 0)  // a link is copied as a link
        return -errno;
    long long llFree = 0;
    int iRet = fsm.GetRemainingSpace(&llFree);
    if (iRet != 0)
        return iRet;
    if ((long long)st.st_size >= llFree) {
        DIAG_LOG("Put: %lld bytes do not fit in %lld free\n", (long long)st.st_size, llFree);
        return kErrNoSpace;
    }
    return 0;
}

int LocalFSM::Put(const char *pszSource, const char *pszDestPath)
{
    char szDest[kPathMax];
    std::string strName;
    int iFd = pszSource ? OpenDestination(pszRootPath, pszDestPath, szDest, strName) : kErrInvalid;
    if (iFd < 0)
        return iFd;
    UniqueFd parent(iFd);
    int iResult = 0;
    if (!(bEnableRename && renameat(AT_FDCWD, pszSource, parent.Get(), strName.c_str()) == 0)) {
        iResult = RoomFor(*this, pszSource);
        if (iResult != 0)
            return iResult;
        iResult = CopyIntoPlaceAt(pszSource, parent.Get(), strName.c_str());
        if (iResult != 0) {
            DIAG_LOG("%s\n", strerror(-iResult));
            DIAG_LOG("Copy file error\n");
        }
    }
    return iResult;
}

// Without the kernel's exchange (EINVAL: the file system lacks it) the version there is
// checked and then replaced: a save made between the two is lost, which no check can close.
static bool IsUnsupported(int iErr) { return iErr == EINVAL || iErr == ENOSYS || iErr == EOPNOTSUPP; }

int SwapIntoPlace(int iStagedDirFd, const char *pszStaged, int iDirFd, const char *pszName,
                  const FileIdentity *pReplaces, std::string *pstrKept)
{
    if (!pszStaged || !pszName || !*pszName || strchr(pszName, '/'))
        return kErrInvalid;
    if (pstrKept)
        pstrKept->clear();
    if (!pReplaces) {
        // Only into a free place: an entry that appeared there is never replaced.
        if (renameat2(iStagedDirFd, pszStaged, iDirFd, pszName, RENAME_NOREPLACE) == 0)
            return 0;
        if (!IsUnsupported(errno))
            return -errno;
        if (linkat(iStagedDirFd, pszStaged, iDirFd, pszName, 0) == 0) {
            unlinkat(iStagedDirFd, pszStaged, 0);
            return 0;
        }
        return -errno;
    }

    // What is there now must be the version the download replaces: the change time too, so
    // that a same-size rewrite keeping its modification time is caught up to this point.
    struct stat st;
    bool bForeign = false;
    if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return -errno;
        // Removed meanwhile: the download takes the free place (a deletion never beats a
        // newer version).
        return SwapIntoPlace(iStagedDirFd, pszStaged, iDirFd, pszName, nullptr, pstrKept);
    }
    bForeign = !FileIdentity_Same(FileIdentity_FromStat(st), *pReplaces);
    if (renameat2(iStagedDirFd, pszStaged, iDirFd, pszName, RENAME_EXCHANGE) != 0) {
        int iErr = errno;
        if (iErr == ENOENT)
            return SwapIntoPlace(iStagedDirFd, pszStaged, iDirFd, pszName, nullptr, pstrKept);
        if (!IsUnsupported(iErr))
            return -iErr;
        DIAG_LOG("No exchange on this file system: %s is replaced after a check\n", pszName);
        if (bForeign) {
            char szKept[4096];
            int iRet = RenameToFreeNameAt(iDirFd, pszName, iDirFd, pszName, szKept, sizeof(szKept));
            if (iRet != 0)
                return iRet;
            if (pstrKept)
                *pstrKept = szKept;
        }
        return renameat(iStagedDirFd, pszStaged, iDirFd, pszName) == 0 ? 0 : -errno;
    }
    // The swapped-out file now sits at pszStaged. Its change time moved with the exchange;
    // the rest still tells a save made up to the exchange itself.
    if (!bForeign)
        bForeign = fstatat(iStagedDirFd, pszStaged, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !FileIdentity_SamePlaced(FileIdentity_FromStat(st), *pReplaces);
    if (!bForeign) {
        unlinkat(iStagedDirFd, pszStaged, 0);
        return 0;
    }
    char szKept[4096];
    int iRet = RenameToFreeNameAt(iStagedDirFd, pszStaged, iDirFd, pszName, szKept, sizeof(szKept));
    if (iRet != 0) {
        // It cannot be kept beside: swap back, so the local version stays where it was.
        DIAG_LOG("Keep %s failed (%d): the local version stays\n", pszName, iRet);
        if (renameat2(iStagedDirFd, pszStaged, iDirFd, pszName, RENAME_EXCHANGE) == 0)
            return iRet;
        // Neither kept beside nor back in place: it stays where it is, and the caller must
        // not remove it.
        DIAG_LOG("Swap back %s failed: %s; the local version is %s\n", pszName, strerror(errno), pszStaged);
        return -EIO;
    }
    DIAG_LOG("A local version of %s changed meanwhile: kept as %s\n", pszName, szKept);
    if (pstrKept)
        *pstrKept = szKept;
    return 0;
}

int LocalFSM::PutFresh(const char *pszSource, const char *pszDestPath, const FileIdentity *pReplaces,
                       std::string *pstrKept)
{
    if (pstrKept)
        pstrKept->clear();
    char szDest[kPathMax];
    std::string strName;
    int iFd = pszSource ? OpenDestination(pszRootPath, pszDestPath, szDest, strName) : kErrInvalid;
    if (iFd < 0)
        return iFd;
    UniqueFd parent(iFd);
    std::string strParentPhy = Vapra_FolderOf(szDest);
    int iRet = 0;
    // The file to swap in must be on the destination's file system: the download itself
    // when renaming is possible, else a copy in the destination's folder.
    bool bCopy = !bEnableRename;
    for (;;) {
        std::string strStaged = pszSource;
        int iStagedDirFd = AT_FDCWD;
        if (bCopy) {
            iRet = RoomFor(*this, pszSource);
            if (iRet != 0)
                return iRet;
            iRet = CopyToTempIn(pszSource, parent.Get(), strStaged);
            if (iRet != 0) {
                DIAG_LOG("Copy file error\n");
                return iRet;
            }
            iStagedDirFd = parent.Get();
        }
        std::string strKept;
        iRet = SwapIntoPlace(iStagedDirFd, strStaged.c_str(), parent.Get(), strName.c_str(), pReplaces, &strKept);
        if (iRet == -EXDEV && !bCopy) {
            bCopy = true;  // another file system after all: copy into the folder first
            continue;
        }
        if (iRet == -EIO) {
            // The local version stayed where the staged file was: never remove it.
            if (pstrKept)
                *pstrKept = bCopy ? strParentPhy + "/" + strStaged : strStaged;
            return iRet;
        }
        if (pstrKept && !strKept.empty())
            *pstrKept = strParentPhy + "/" + strKept;
        if (iRet != 0 && bCopy)
            unlinkat(parent.Get(), strStaged.c_str(), 0);
        return iRet;
    }
}

int LocalFSM::Mkdir(const char *pszPath)
{
    if (!IsSafeRelPath(pszPath)) {
        DIAG_LOG("Mkdir: refused path \"%s\"\n", pszPath ? pszPath : "(null)");
        return kErrInvalid;
    }
    char szPhy[kPathMax];
    if (!JoinPath(szPhy, pszRootPath, pszPath)) {
        DIAG_LOG("mkdir %s%s error: %s\n", pszRootPath, pszPath, strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    DIAG_LOG("Mkdir %s\n", szPhy);
    int iRet = OpenRoot(pszRootPath);
    if (iRet >= 0) {
        UniqueFd root(iRet);
        iRet = Beneath_MakeFolders(root.Get(), pszPath);
    }
    if (iRet != 0)
        DIAG_LOG("mkdir %s error: %s\n", szPhy, strerror(-iRet));
    return iRet;
}

int LocalFSM::GetRemainingSpace(long long *piRemaining)
{
    struct statvfs sv;
    if (!piRemaining)
        return kErrInvalid;
    if (statvfs(pszRootPath, &sv) != 0) {
        int iErr = errno;
        DIAG_LOG("statvfs error %s\n", strerror(iErr));
        return -iErr;
    }
    *piRemaining = (long long)sv.f_bavail * (long long)sv.f_frsize;
    return 0;
}

void LocalFSM::SetRenameEnable(bool bEnable)
{
    bEnableRename = bEnable;
    DIAG_LOG("Set Rename %s\n", bEnable ? "Enable" : "Disable");
}

// Unlinks the file pszName of the folder iDirFd (pszPhyPath names it for the recycle bin and
// the log), first offering it to the share's recycle bin.
int LocalFSM::RemoveFileAt(int iDirFd, const char *pszName, const char *pszPhyPath)
{
    if (IsRecycleBinEnabled(pszPhyPath)) {
        int iRet = Recycle_Unlink(pszPhyPath);
        if (iRet == -1) {
            DIAG_LOG("Recycle_Remove_File %s fail %d\n", pszPhyPath, -1);
            return -1;
        }
    }
    if (unlinkat(iDirFd, pszName, 0) == 0) {
        DIAG_LOG("Recycle_Remove_File %s success\n", pszPhyPath);
        return 0;
    }
    int iErr = -errno;
    DIAG_LOG("Recycle_Remove_File %s fail %d\n", pszPhyPath, iErr);
    return iErr == -ENOENT ? 0 : iErr;  // already gone, for instance into the recycle bin
}

int LocalFSM::OpenParentOf(const char *pszPath, std::string &strName, struct stat *pSt)
{
    int iFd = OpenRoot(pszRootPath);
    if (iFd < 0)
        return iFd;
    UniqueFd root(iFd);
    iFd = Beneath_OpenParent(root.Get(), pszPath, strName);
    if (iFd < 0)
        return iFd;
    if (fstatat(iFd, strName.c_str(), pSt, AT_SYMLINK_NOFOLLOW) != 0) {
        int iErr = -errno;
        close(iFd);
        return iErr;
    }
    return iFd;
}

int LocalFSM::Remove(const char *pszPath)
{
    if (!IsSafeRelPath(pszPath) || strcmp(pszPath, "/") == 0) {
        DIAG_LOG("Remove: refused path \"%s\"\n", pszPath ? pszPath : "(null)");
        return kErrInvalid;
    }
    char szPhy[kPathMax];
    if (!JoinPath(szPhy, pszRootPath, pszPath)) {
        DIAG_LOG("error\n");
        return kErrInvalid;
    }
    // The entry is reached through its folder with no link on the way, and acted on there:
    // a link is never deleted through, followed or removed.
    std::string strName;
    struct stat st;
    int iFd = OpenParentOf(pszPath, strName, &st);
    if (iFd < 0) {
        DIAG_LOG("error\n");
        return kErrInvalid;
    }
    UniqueFd parent(iFd);
    if (S_ISLNK(st.st_mode)) {
        Guard_ReportSkippedLink(pszPath);
        DIAG_LOG("Recycle_Remove_File %s fail %d\n", szPhy, -ELOOP);
        return -ELOOP;
    }
    if (S_ISREG(st.st_mode))
        return RemoveFileAt(parent.Get(), strName.c_str(), szPhy);
    if (!S_ISDIR(st.st_mode))
        return 0;  // nothing that can be removed (a socket, a FIFO)

    LocalFileList *pRawList = nullptr;
    int iRet = List(&pRawList, pszPath, pszPath);
    if (iRet != 0)
        return iRet;
    std::unique_ptr<LocalFileList> list(pRawList);
    while (iRet == 0 && list->HasNext()) {
        FileInfo *pItem = list->GetFileInfo();
        const char *pszName = pItem->getName();
        if (strcmp(pszName, ".") != 0 && strcmp(pszName, "..") != 0) {
            iRet = Remove(pItem->getID());
            if (iRet != 0)
                break;
        }
        iRet = list->Next();
    }
    list.reset();
    if (iRet != 0)
        return iRet;
    // Left-out entries (links, excluded names) keep the folder.
    if (unlinkat(parent.Get(), strName.c_str(), AT_REMOVEDIR) != 0) {
        int iErr = errno;
        DIAG_LOG("rmdir error %s\n", strerror(iErr));
        return -iErr;
    }
    return 0;
}

int LocalFSM::RemoveFileIfSame(const char *pszPath, const FileIdentity &expected)
{
    if (!IsSafeRelPath(pszPath) || strcmp(pszPath, "/") == 0)
        return kErrInvalid;
    char szPhy[kPathMax];
    if (!JoinPath(szPhy, pszRootPath, pszPath))
        return kErrInvalid;
    std::string strName;
    struct stat st;
    int iFd = OpenParentOf(pszPath, strName, &st);
    if (iFd < 0)
        return iFd == -ENOENT ? 0 : kErrInvalid;
    UniqueFd parent(iFd);
    if (S_ISLNK(st.st_mode)) {
        Guard_ReportSkippedLink(pszPath);
        return -ELOOP;
    }
    // The decision to delete was made on an earlier look (and often a cloud lookup ago): a
    // program that wrote to the file since then keeps it, whatever it holds.
    if (!S_ISREG(st.st_mode) || !FileIdentity_Same(FileIdentity_FromStat(st), expected)) {
        DIAG_LOG("Remove: %s changed since it was judged deletable: kept\n", szPhy);
        return kErrPrecondition;
    }
    return RemoveFileAt(parent.Get(), strName.c_str(), szPhy);
}

int LocalFSM::RemoveEmptyFolder(const char *pszPath)
{
    if (!IsSafeRelPath(pszPath) || strcmp(pszPath, "/") == 0)
        return kErrInvalid;
    std::string strName;
    struct stat st;
    int iFd = OpenParentOf(pszPath, strName, &st);
    if (iFd < 0)
        return iFd;
    UniqueFd parent(iFd);
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    if (unlinkat(parent.Get(), strName.c_str(), AT_REMOVEDIR) != 0) {
        int iErr = errno;
        DIAG_LOG("rmdir error %s\n", strerror(iErr));
        return -iErr;
    }
    return 0;
}
