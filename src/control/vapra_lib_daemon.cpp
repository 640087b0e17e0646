// Which process is the user's daemon, and signalling it: the pid file is read through the
// descriptor of $HOME/.vapra, the process is pinned by a pidfd before it is checked (ids,
// executable, working folder) and signalled only through that pidfd. A pid the user wrote
// never reaches kill().
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

using namespace vapralib;

namespace {

// Largest pid file read into memory.
const size_t kMaxPidFile = 64;

// The pid in a pid file's text: decimal digits, perhaps a line end; 0 for anything else.
int ParsePid(const std::string &strPid)
{
    char *pszEnd = nullptr;
    errno = 0;
    long l = strtol(strPid.c_str(), &pszEnd, 10);
    if (errno != 0 || pszEnd == strPid.c_str() || l <= 0 || l > INT_MAX ||
        strspn(pszEnd, "\n") != strlen(pszEnd) || !isdigit((unsigned char)strPid[0]))
        return 0;
    return (int)l;
}

// The user's daemon as a process, pinned by a pidfd (invalid on a kernel without pidfd).
struct DaemonProcess {
    int iPid = 0;
    UniqueFd pidfd;
};

// Same file (device and inode) as st.
bool SameFile(const struct stat &stA, const struct stat &stB)
{
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// The real, effective, saved and file-system user ids of a process all equal uid.
bool RunsAs(int iProcFd, uid_t uid)
{
    std::string strStatus;
    if (Vapra_ReadFileAt(iProcFd, "status", false, 64 * 1024, strStatus) != 0)
        return false;
    size_t iAt = strStatus.find("\nUid:");
    if (iAt == std::string::npos)
        return false;
    unsigned long aIds[4];
    if (sscanf(strStatus.c_str() + iAt + 5, "%lu %lu %lu %lu", &aIds[0], &aIds[1], &aIds[2], &aIds[3]) != 4)
        return false;
    for (unsigned long ul : aIds)
        if (ul != (unsigned long)uid)
            return false;
    return true;
}

// The process named by the user's pid file, when it is the user's daemon: it runs with the
// user's ids, runs the installed vaprad and works in the user's configuration folder (the
// folder as opened here, without following a link). The process is pinned with pidfd_open
// before it is looked at and must still be alive afterwards, so a pid that ended and was
// reused meanwhile cannot pass. 0 and proc, or -ESRCH (no such daemon) and the like.
int OpenDaemon(const char *pszUser, DaemonProcess &proc)
{
    CStr pszHome;
    if (Get_Home_By_User(pszUser, pszHome) != 0) {
        DIAG_LOG("Get home error\n");
        return -ESRCH;
    }
    uid_t uid;
    gid_t gid;
    if (Get_Ids_By_User(pszUser, &uid, &gid) != 0)
        return -ESRCH;
    int iDirFd = -1;
    std::string strPid;
    int iRet = OpenConfDir(pszHome.get(), &iDirFd);
    UniqueFd dir(iDirFd);
    if (iRet == 0)
        iRet = Vapra_ReadFileAt(dir.Get(), "pid", false, kMaxPidFile, strPid);
    if (iRet != 0) {
        DIAG_LOG("Get cache file error %s/%spid\n", pszHome.get(), kConfDir);
        return -ESRCH;
    }
    int iPid = ParsePid(strPid);
    DIAG_LOG("Get pid %d\n", iPid);
    if (iPid <= 0)
        return -ESRCH;  // 0 or a negative number would name a process group to a signal

    UniqueFd pidfd((int)syscall(SYS_pidfd_open, iPid, 0));
    if (!pidfd.Valid() && errno != ENOSYS)
        return -ESRCH;
    char szProc[64];
    snprintf(szProc, sizeof(szProc), "/proc/%d", iPid);
    UniqueFd procDir(open(szProc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat stConf, stCwd, stExe, stInstalled;
    bool bDaemon = procDir.Valid() && RunsAs(procDir.Get(), uid) && fstat(dir.Get(), &stConf) == 0 &&
                   fstatat(procDir.Get(), "cwd", &stCwd, 0) == 0 && SameFile(stConf, stCwd) &&
                   fstatat(procDir.Get(), "exe", &stExe, 0) == 0 &&
                   stat(DaemonPath().c_str(), &stInstalled) == 0 && SameFile(stExe, stInstalled);
    if (bDaemon && pidfd.Valid()) {
        // Readable once the process has ended: then the pid may be another's by now.
        struct pollfd pfd = {pidfd.Get(), POLLIN, 0};
        bDaemon = poll(&pfd, 1, 0) == 0;
    }
    if (!bDaemon)
        return -ESRCH;
    proc.iPid = iPid;
    proc.pidfd.Reset(pidfd.Release());
    return 0;
}

}  // namespace

bool Is_Daemon_Enabled(const char *pszUser, int *piPid)
{
    DaemonProcess proc;
    if (OpenDaemon(pszUser, proc) != 0)
        return false;
    if (piPid)
        *piPid = proc.iPid;
    return true;
}

int Signal_Daemon(const char *pszUser, int iSig, int iWaitMs)
{
    DaemonProcess proc;
    int iRet = OpenDaemon(pszUser, proc);
    if (iRet != 0)
        return iRet;
    if (!proc.pidfd.Valid()) {
        // Without a pidfd the pid could name another process by the time a signal arrives:
        // nothing is sent, the stop is left to the user's own start-stop-daemon.
        DIAG_LOG("No pidfd on this kernel: not signalling pid %d of %s\n", proc.iPid, pszUser);
        return -ENOSYS;
    }
    if (syscall(SYS_pidfd_send_signal, proc.pidfd.Get(), iSig, nullptr, 0) != 0) {
        iRet = NegErrno();
        DIAG_LOG("Signal %d to pid %d error: %s\n", iSig, proc.iPid, strerror(errno));
        return iRet;
    }
    // The pidfd becomes readable when the process has ended.
    long long llEnd = NowMs() + (iWaitMs > 0 ? iWaitMs : 0);
    while (iWaitMs > 0) {
        long long llLeft = llEnd - NowMs();
        struct pollfd pfd = {proc.pidfd.Get(), POLLIN, 0};
        int iReady = poll(&pfd, 1, llLeft > 0 ? (int)llLeft : 0);
        if (iReady > 0)
            return 0;
        if (iReady < 0 && errno != EINTR)
            return NegErrno();
        if (llLeft <= 0)
            return -ETIMEDOUT;
    }
    return 0;
}
