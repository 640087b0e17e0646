// A user's sockets in $HOME/.vapra, read only by a child that runs with the user's ids and
// passes what it reads through a pipe, within one deadline and a size cap; the daemon's status
// fragment read that way. Nothing is ever sent to a socket.
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace vapralib;

namespace {

// Largest status fragment read into memory.
const size_t kMaxStatus = VAPRA_MAX_STATUS;
// One deadline for the whole status exchange ("status_timeout_ms" overrides it).
const int kStatusTimeoutMs = 10000;

}  // namespace

namespace vapralib {

int StatusTimeoutMs() { return (int)Deploy_GetInt("status_timeout_ms", kStatusTimeoutMs); }

}  // namespace vapralib

int Read_User_Socket(const char *pszUser, const char *pszName, int iDeadlineMs, size_t cbMax, std::string &strOut)
{
    strOut.clear();
    if (!pszUser || !pszName || !*pszName || strchr(pszName, '/'))
        return kErrInvalid;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    uid_t uid;
    gid_t gid;
    if (Get_Ids_By_User(pszUser, &uid, &gid) != 0)
        return -ENOENT;
    std::vector<gid_t> vecGroups = UserGroups(pszUser, gid);
    std::string strPath = std::string(pszHome.get()) + "/" + kConfDir + pszName;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strPath.size() >= sizeof(addr.sun_path))
        return -ENAMETOOLONG;
    memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);

    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return NegErrno();
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    long long llDeadline = NowMs() + (iDeadlineMs > 0 ? iDeadlineMs : 0);
    fflush(nullptr);  // the child ends with _exit: nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0)
        return NegErrno();
    if (pid == 0) {
        // The child: the user's ids before anything of the user's is touched; what the socket
        // says goes to the parent through the pipe; the exit status is 0 or an errno.
        readEnd.Release();
        close(aiPipe[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setgroups(vecGroups.size(), vecGroups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(EPERM);
        prctl(PR_SET_DUMPABLE, 0);
        int iSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (iSock < 0)
            _exit(errno ? errno : EIO);
        if (connect(iSock, (struct sockaddr *)&addr, sizeof(addr)) != 0)
            _exit(errno ? errno : EIO);
        char szBuf[4096];
        size_t cbSent = 0;
        for (;;) {
            ssize_t n = read(iSock, szBuf, sizeof(szBuf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                _exit(errno ? errno : EIO);
            if (n == 0 || cbSent > cbMax)
                _exit(0);
            for (ssize_t iDone = 0; iDone < n;) {
                ssize_t w = write(aiPipe[1], szBuf + iDone, (size_t)(n - iDone));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    _exit(EPIPE);
                iDone += w;
            }
            cbSent += (size_t)n;
        }
    }
    writeEnd.Reset();
    iRet = VapraLib_ReadWithin(readEnd.Get(), llDeadline, cbMax, strOut);
    if (iRet != 0)
        kill(pid, SIGKILL);  // our own child: its pid is ours until it is reaped below
    int iWait = 0;
    while (waitpid(pid, &iWait, 0) < 0 && errno == EINTR) {
    }
    if (iRet == 0 && !(WIFEXITED(iWait) && WEXITSTATUS(iWait) == 0))
        iRet = WIFEXITED(iWait) ? -WEXITSTATUS(iWait) : -EIO;
    if (iRet != 0)
        strOut.clear();
    return iRet;
}

int VapraLib_ReadWithin(int iFd, long long llDeadline, size_t cbMax, std::string &strOut)
{
    strOut.clear();
    char szBuf[4096];
    for (;;) {
        long long llLeft = llDeadline - NowMs();
        if (llLeft <= 0)
            return -ETIMEDOUT;
        struct pollfd pfd = {iFd, POLLIN, 0};
        int iReady = poll(&pfd, 1, (int)llLeft);
        if (iReady < 0 && errno == EINTR)
            continue;
        if (iReady < 0)
            return NegErrno();
        if (iReady == 0)
            continue;
        ssize_t n = read(iFd, szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return NegErrno();
        if (n == 0)
            return 0;
        if (strOut.size() + (size_t)n > cbMax)
            return -E2BIG;
        strOut.append(szBuf, (size_t)n);
    }
}

int GetStatus(const char *pszUser, char **ppszStatus)
{
    if (!ppszStatus)
        return kErrInvalid;
    *ppszStatus = nullptr;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get Home Path error \n");
        return iRet;
    }
    std::string strStatus;
    iRet = Read_User_Socket(pszUser, "local_socket", StatusTimeoutMs(), kMaxStatus, strStatus);
    if (iRet != 0) {
        DIAG_LOG("read status error :%s\n", strerror(-iRet));
        return iRet;
    }
    if (strStatus.empty()) {
        DIAG_LOG("read error :%s\n", "nothing read");
        return kErrFailure;
    }
    DIAG_LOG("status:%s\n", strStatus.c_str());
    *ppszStatus = strdup(strStatus.c_str());
    return *ppszStatus ? 0 : kErrNoMemory;
}
