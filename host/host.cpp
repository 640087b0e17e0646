// General host helpers on plain Linux: physical paths, the shell command runner, named file
// locks, whole-file reads, shares from the deployment settings, the read-only volume test,
// the descriptor wait, the app share registry and configuration-file replacement.
// This file is the only place that may start a shell.
#include "host.h"

#include "fs_util.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// Configuration files read whole are small; a larger one is refused instead of loaded.
const long kMaxCacheConf = 16L * 1024 * 1024;

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Lexically normalised absolute path: no ".", "..", empty components or trailing "/".
std::string NormalisePath(const std::string &strPath)
{
    std::vector<std::string> vecParts;
    size_t i = 0;
    while (i < strPath.size()) {
        size_t j = strPath.find('/', i);
        if (j == std::string::npos)
            j = strPath.size();
        std::string strPart = strPath.substr(i, j - i);
        if (strPart == "..") {
            if (!vecParts.empty())
                vecParts.pop_back();
        } else if (!strPart.empty() && strPart != ".") {
            vecParts.push_back(strPart);
        }
        i = j + 1;
    }
    std::string strOut;
    for (const std::string &s : vecParts)
        strOut += "/" + s;
    return strOut.empty() ? "/" : strOut;
}

// Canonical form of a path whose tail may not exist yet: the longest existing ancestor is
// resolved with realpath and the rest is appended. Empty string with errno set on failure
// (ENAMETOOLONG for a path no folder can have).
std::string ResolvePath(const char *pszPath)
{
    std::string strNorm = NormalisePath(pszPath);
    if (strNorm.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return std::string();
    }
    char szReal[PATH_MAX];
    if (realpath(strNorm.c_str(), szReal))
        return szReal;
    if (errno != ENOENT)
        return std::string();
    // The longest ancestor that resolves, found by halving: an ancestor that resolves has
    // every shorter one resolving (the path has no ".."). Trying each ancestor from the end
    // walked every existing folder once per missing one, quadratic in the path's length.
    std::vector<size_t> vecEnds;  // strNorm.substr(0, vecEnds[k]) has k + 1 components
    for (size_t i = 1; i <= strNorm.size(); ++i)
        if (i == strNorm.size() || strNorm[i] == '/')
            vecEnds.push_back(i);
    size_t iFound = 0, iMissing = vecEnds.size();  // components: resolving, and not
    std::string strFound = "/";
    while (iMissing - iFound > 1) {
        size_t iMid = iFound + (iMissing - iFound) / 2;
        if (realpath(strNorm.substr(0, vecEnds[iMid - 1]).c_str(), szReal)) {
            iFound = iMid;
            strFound = szReal;
        } else if (errno == ENOENT) {
            iMissing = iMid;
        } else {
            return std::string();
        }
    }
    std::string strTail = strNorm.substr(iFound == 0 ? 0 : vecEnds[iFound - 1]);
    return (strFound == "/" ? "" : strFound) + strTail;
}

// A file name for a lock key: safe bytes kept, others as %XX; long keys end in a hash so
// the name stays under the file-name limit and distinct keys stay distinct.
std::string LockFileName(const char *pszName)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string strOut;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(pszName); *p; ++p) {
        if (isalnum(*p) || *p == '.' || *p == '_' || *p == '-') {
            strOut += static_cast<char>(*p);
        } else {
            strOut += '%';
            strOut += kHex[*p >> 4];
            strOut += kHex[*p & 15];
        }
    }
    if (strOut.size() > 200 || strOut.empty() || strOut[0] == '.') {
        uint64_t llHash = 1469598103934665603ULL;  // FNV-1a
        for (const char *p = pszName; *p; ++p)
            llHash = (llHash ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
        char szHash[32];
        snprintf(szHash, sizeof(szHash), "%016llx", static_cast<unsigned long long>(llHash));
        strOut = "k" + strOut.substr(0, 180) + "~" + szHash;
    }
    return strOut + ".lck";
}

// The deployment share holding pszPath (longest matching share path), or -1.
int FindShare(int iMode, const char *pszPath, Deploy_Share *pOut)
{
    if (!pszPath || pszPath[0] != '/')
        return kErrInvalid;
    std::string strPath = NormalisePath(pszPath);
    std::string strReal = ResolvePath(pszPath);
    int iCount = Deploy_GetShares(nullptr, 0);
    std::vector<Deploy_Share> vecShares(iCount > 0 ? iCount : 0);
    Deploy_GetShares(vecShares.data(), iCount);
    int iBest = -1;
    size_t iBestLen = 0;
    auto Inside = [](const std::string &strChild, const std::string &strParent) {
        if (strParent == "/")
            return true;
        return strChild.compare(0, strParent.size(), strParent) == 0 &&
               (strChild.size() == strParent.size() || strChild[strParent.size()] == '/');
    };
    for (int i = 0; i < iCount; ++i) {
        std::string strShare = NormalisePath(vecShares[i].strPath);
        std::string strShareReal = ResolvePath(vecShares[i].strPath.c_str());
        // Compared both as configured and resolved, so a share over a symlinked folder is
        // found from either form of the path.
        bool bHit = (!strReal.empty() && !strShareReal.empty() && Inside(strReal, strShareReal)) ||
                    Inside(strPath, strShare);
        size_t iLen = strShare.size();
        if (bHit && (iBest < 0 || iLen > iBestLen)) {
            iBest = i;
            iBestLen = iLen;
        }
    }
    if (iBest < 0)
        return kErrNoFile;
    *pOut = vecShares[iBest];
    return 0;
}

// The environment of a command: only these names of the caller's. A CGI's environment
// carries the request (its session id in QUERY_STRING, cookies), which must reach neither the
// commands nor the daemons they start as users, where /proc/<pid>/environ shows it to them.
const char *const kAllowedEnv[] = {
    "HOME", "USER", "LOGNAME", "PATH", "LANG", "VAPRA_DEPLOY_CONF", "VAPRA_TIME_SCALE"};
const char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> AllowedEnvironment()
{
    std::vector<std::string> vecEnv;
    for (const char *pszName : kAllowedEnv) {
        const char *pszValue = getenv(pszName);
        if (!pszValue && strcmp(pszName, "PATH") == 0)
            pszValue = kDefaultPath;
        if (pszValue)
            vecEnv.push_back(std::string(pszName) + "=" + pszValue);
    }
    return vecEnv;
}

// The registry file as an object (new, empty object when missing or broken).
json_object *ReadRegistry(const char *pszPath)
{
    json_object *pRoot = HostDoc_From_File(pszPath);
    if (!pRoot || !json_object_is_type(pRoot, json_type_object)) {
        json_object_put(pRoot);
        pRoot = json_object_new_object();
    }
    return pRoot;
}

}  // namespace

std::string Host_Shell_Quote(const char *pszValue)
{
    std::string strOut = "'";
    for (const char *p = pszValue ? pszValue : ""; *p; ++p) {
        if (*p == '\'')
            strOut += "'\\''";
        else
            strOut += *p;
    }
    strOut += "'";
    return strOut;
}

int Host_Physical_Path(const char *pszPath, char **ppszPhysical)
{
    if (!pszPath || pszPath[0] != '/' || !ppszPhysical)
        return kErrInvalid;
    *ppszPhysical = nullptr;
    std::string strReal = ResolvePath(pszPath);
    if (strReal.empty())
        return errno ? -errno : -1;
    *ppszPhysical = strdup(strReal.c_str());
    return *ppszPhysical ? 0 : kErrNoMemory;
}

int Host_Run_Command(int *piStatus, const char *pszFormat, ...)
{
    if (!piStatus || !pszFormat)
        return kErrInvalid;
    va_list ap;
    va_start(ap, pszFormat);
    char *pszLine = nullptr;
    int iLen = vasprintf(&pszLine, pszFormat, ap);
    va_end(ap);
    if (iLen < 0)
        return kErrNoMemory;
    CStr pLine(pszLine);

    // The child gets an empty signal mask and default dispositions: the daemon blocks its
    // stop signals in every thread, and a command must not inherit that.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t setEmpty, setDefault;
    sigemptyset(&setEmpty);
    sigemptyset(&setDefault);
    for (int iSig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGSEGV, SIGCHLD})
        sigaddset(&setDefault, iSig);
    posix_spawnattr_setsigmask(&attr, &setEmpty);
    posix_spawnattr_setsigdefault(&attr, &setDefault);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Standard input is never the caller's: a CGI's standard input is its request body.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> vecEnv = AllowedEnvironment();
    std::vector<char *> vecEnvp;
    for (std::string &str : vecEnv)
        vecEnvp.push_back(&str[0]);
    vecEnvp.push_back(nullptr);

    char szSh[] = "sh", szC[] = "-c";
    char *argv[] = {szSh, szC, pLine.get(), nullptr};
    pid_t pid = -1;
    int iErr = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, vecEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (iErr != 0) {
        DIAG_LOG("Run command error: %s\n", strerror(iErr));
        return -iErr;
    }
    int iWait = 0;
    while (waitpid(pid, &iWait, 0) < 0) {
        if (errno != EINTR) {
            int iRet = -errno;
            DIAG_LOG("Wait for command error: %s\n", strerror(errno));
            return iRet;
        }
    }
    if (WIFEXITED(iWait))
        *piStatus = WEXITSTATUS(iWait);
    else if (WIFSIGNALED(iWait))
        *piStatus = 128 + WTERMSIG(iWait);
    else
        *piStatus = -1;
    return 0;
}

int Host_Lock_File(const char *pszName, int iTimeoutMs, int *piFd)
{
    if (!pszName || !*pszName || !piFd)
        return kErrInvalid;
    *piFd = -1;
    std::string strDir = Deploy_GetString("lock_dir");
    while (strDir.size() > 1 && strDir.back() == '/')
        strDir.pop_back();
    if (strDir.empty() || strDir[0] != '/')
        return kErrInvalid;
    // The folder is root's alone (0700, lock files 0600): another user who could open a lock
    // file could hold the lock and stall every front end, or plant a link in its place. One
    // that is not a real folder of this user closed to others is refused, never used.
    int iRet = Vapra_MakeDirs(Vapra_FolderOf(strDir.c_str()).c_str(), 0755);
    if (iRet == 0 && mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST)
        iRet = -errno;
    if (iRet < 0) {
        DIAG_LOG("Create lock folder %s error: %s\n", strDir.c_str(), strerror(-iRet));
        return iRet;
    }
    int iDirFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iDirFd < 0) {
        iRet = -errno;
        DIAG_LOG("Lock folder %s is not a real folder: %s\n", strDir.c_str(), strerror(errno));
        return iRet;
    }
    struct stat st;
    if (fstat(iDirFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        DIAG_LOG("Lock folder %s must be owned by uid %d and closed to others\n", strDir.c_str(), (int)geteuid());
        close(iDirFd);
        return -EPERM;
    }
    std::string strFile = strDir + "/" + LockFileName(pszName);
    // Never follow a link, and never open anything but a plain file of our own.
    int iFd = openat(iDirFd, LockFileName(pszName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     0600);
    close(iDirFd);
    if (iFd < 0) {
        iRet = -errno;
        DIAG_LOG("Open lock %s error: %s\n", strFile.c_str(), strerror(errno));
        return iRet;
    }
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        DIAG_LOG("Lock %s is not a plain file of ours\n", strFile.c_str());
        close(iFd);
        return kErrInvalid;
    }
    if ((st.st_mode & 07777) != 0600)
        fchmod(iFd, 0600);
    long long llDeadline = NowMs() + (iTimeoutMs > 0 ? iTimeoutMs : 0);
    for (;;) {
        if (flock(iFd, LOCK_EX | LOCK_NB) == 0) {
            *piFd = iFd;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            iRet = -errno;
            DIAG_LOG("Lock %s error: %s\n", strFile.c_str(), strerror(errno));
            close(iFd);
            return iRet;
        }
        long long llLeft = llDeadline - NowMs();
        if (llLeft <= 0)
            break;
        struct timespec ts = {0, (llLeft < 20 ? llLeft : 20) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    close(iFd);
    return kErrHostLock;
}

int Host_Unlock_File(int iFd)
{
    if (iFd < 0)
        return -9;
    int iRet = 0;
    if (flock(iFd, LOCK_UN) != 0)
        iRet = -errno;
    if (close(iFd) != 0 && iRet == 0)
        iRet = -errno;
    return iRet;
}

int Host_Cache_Conf(const char *pszPath, char **ppszBuf)
{
    if (!pszPath || !ppszBuf)
        return kErrInvalid;
    *ppszBuf = nullptr;
    FILE *pFile = fopen(pszPath, "rbe");
    if (!pFile)
        return -errno;
    std::unique_ptr<FILE, int (*)(FILE *)> file(pFile, fclose);
    std::string strData;
    char szChunk[8192];
    size_t n;
    while ((n = fread(szChunk, 1, sizeof(szChunk), pFile)) > 0) {
        strData.append(szChunk, n);
        if (static_cast<long>(strData.size()) > kMaxCacheConf)
            return kErrTooLarge;
    }
    if (ferror(pFile))
        return kErrIo;
    char *pszBuf = static_cast<char *>(malloc(strData.size() + 1));
    if (!pszBuf)
        return kErrNoMemory;
    memcpy(pszBuf, strData.data(), strData.size());
    pszBuf[strData.size()] = '\0';
    *ppszBuf = pszBuf;
    return static_cast<int>(strData.size());
}

int Host_Share_Of_Path(int iMode, const char *pszPath, char **ppszName)
{
    if (!ppszName)
        return kErrInvalid;
    *ppszName = nullptr;
    Deploy_Share share;
    int iRet = FindShare(iMode, pszPath, &share);
    if (iRet < 0)
        return iRet;
    *ppszName = strdup(share.strName.c_str());
    return *ppszName ? 0 : kErrNoMemory;
}

int Host_Share_Of_Path(int iMode, const char *pszPath, size_t cbBuf, char *pszBuf)
{
    if (!pszBuf || cbBuf == 0)
        return kErrInvalid;
    Deploy_Share share;
    int iRet = FindShare(iMode, pszPath, &share);
    if (iRet < 0)
        return iRet;
    if (share.strName.size() + 1 > cbBuf)
        return kErrRange;
    memcpy(pszBuf, share.strName.c_str(), share.strName.size() + 1);
    return 0;
}

int Host_Get_Share(const char *pszName, host_share **ppShare)
{
    if (!pszName || !ppShare)
        return kErrInvalid;
    *ppShare = nullptr;
    int iCount = Deploy_GetShares(nullptr, 0);
    std::vector<Deploy_Share> vecShares(iCount > 0 ? iCount : 0);
    Deploy_GetShares(vecShares.data(), iCount);
    for (const Deploy_Share &share : vecShares) {
        if (share.strName != pszName)
            continue;
        host_share *pShare = static_cast<host_share *>(calloc(1, sizeof(host_share)));
        if (!pShare)
            return kErrNoMemory;
        pShare->pszName = strdup(share.strName.c_str());
        pShare->pszPath = strdup(share.strPath.c_str());
        pShare->iRecycleBin = share.bRecycleBin ? HOST_SHARE_RECYCLE_BIN : 0;
        if (!pShare->pszName || !pShare->pszPath) {
            Host_Free_Shares(pShare);
            return kErrNoMemory;
        }
        *ppShare = pShare;
        return 0;
    }
    return kErrNoFile;
}

void Host_Free_Shares(host_share *pShare)
{
    if (!pShare)
        return;
    free(pShare->pszName);
    free(pShare->pszPath);
    free(pShare);
}

int Host_Wait_Readable(int iFd, int iTimeoutMs)
{
    if (iFd < 0)
        return -9;
    struct pollfd pfd = {iFd, POLLIN, 0};
    int iRet;
    do {
        iRet = poll(&pfd, 1, iTimeoutMs < 0 ? 0 : iTimeoutMs);
    } while (iRet < 0 && errno == EINTR);
    if (iRet < 0)
        return -errno;
    // A closed peer or an error also counts as readable: the read then tells what happened.
    return iRet > 0 ? 1 : 0;
}

int Host_Volume_Readonly(int iVolume)
{
    const char *pszFlag = Deploy_GetString("readonly_flag");
    if (!*pszFlag)
        return 0;
    return access(pszFlag, F_OK) == 0 ? 1 : 0;
}

int Host_Register_Share(const char *pszAppTag, int iCount, const char **ppszNames)
{
    if (!pszAppTag || iCount < 0 || (iCount > 0 && !ppszNames))
        return kErrInvalid;
    std::string strReg = Deploy_GetString("share_registry");
    if (strReg.empty() || strReg[0] != '/')
        return kErrInvalid;
    int iRet = Vapra_MakeDirs(Vapra_FolderOf(strReg.c_str()).c_str(), 0755);
    if (iRet < 0)
        return iRet;
    int iLockFd = -1;
    iRet = Host_Lock_File(strReg.c_str(), HOST_LOCK_TIMEOUT, &iLockFd);
    if (iRet < 0)
        return iRet;
    json_object *pRoot = ReadRegistry(strReg.c_str());
    json_object *pList = json_object_new_array();
    for (int i = 0; i < iCount; ++i)
        json_object_array_add(pList, json_object_new_string(ppszNames[i] ? ppszNames[i] : ""));
    json_object_object_add(pRoot, pszAppTag, pList);
    iRet = HostDoc_To_File(strReg.c_str(), pRoot);
    json_object_put(pRoot);
    Host_Unlock_File(iLockFd);
    return iRet;
}

int Host_Registered_Shares(const char *pszAppTag, char ***pppszNames)
{
    if (!pszAppTag || !pppszNames)
        return kErrInvalid;
    *pppszNames = nullptr;
    json_object *pRoot = ReadRegistry(Deploy_GetString("share_registry"));
    json_object *pList = nullptr;
    int iCount = 0;
    if (json_object_object_get_ex(pRoot, pszAppTag, &pList) && json_object_is_type(pList, json_type_array)) {
        iCount = static_cast<int>(json_object_array_length(pList));
        char **ppszNames = static_cast<char **>(calloc(iCount + 1, sizeof(char *)));
        if (!ppszNames) {
            json_object_put(pRoot);
            return kErrNoMemory;
        }
        for (int i = 0; i < iCount; ++i)
            ppszNames[i] = strdup(json_object_get_string(json_object_array_get_idx(pList, i)));
        *pppszNames = ppszNames;
    }
    json_object_put(pRoot);
    return iCount;
}

void Host_Free_Names(char **ppszNames, int iCount)
{
    if (!ppszNames)
        return;
    for (int i = 0; i < iCount; ++i)
        free(ppszNames[i]);
    free(ppszNames);
}

int Host_Prepare_Update(const char *pszPath, char **ppszReal, char **ppszTemp)
{
    if (!pszPath || pszPath[0] != '/' || !ppszReal || !ppszTemp)
        return kErrInvalid;
    *ppszReal = nullptr;
    *ppszTemp = nullptr;
    std::string strReal = ResolvePath(pszPath);
    if (strReal.empty())
        return errno ? -errno : -1;
    std::string strTemp = strReal.substr(0, strReal.rfind('/') + 1) + "." +
                          strReal.substr(strReal.rfind('/') + 1) + ".XXXXXX";
    std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
    vecTemp.push_back('\0');
    int iFd = mkostemp(vecTemp.data(), O_CLOEXEC);
    if (iFd < 0)
        return -errno;
    close(iFd);
    *ppszReal = strdup(strReal.c_str());
    *ppszTemp = strdup(vecTemp.data());
    if (!*ppszReal || !*ppszTemp) {
        unlink(vecTemp.data());
        free(*ppszReal);
        free(*ppszTemp);
        *ppszReal = *ppszTemp = nullptr;
        return kErrNoMemory;
    }
    return 0;
}
