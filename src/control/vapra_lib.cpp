// Per-user daemon control for the front ends (see vapra_lib.h). Runs as root and acts in
// users' home folders and in the host's shared temporary folder, so these rules hold
// throughout:
//  - every value placed into a shell line goes through Host_Shell_Quote (one word, always);
//  - files inside $HOME/.vapra/ are reached through a descriptor of that folder opened with
//    O_NOFOLLOW: read only as regular files, without waiting and within a size cap
//    (Vapra_ReadFileAt), written as a fresh file that is handed to the user through its
//    descriptor and renamed into place (Vapra_WriteFileAt); the folder itself is made and
//    removed by the user's own mkdir and rm;
//  - the user's status socket is connected to only by a child running with the user's ids;
//  - a process is signalled only through a pidfd taken before it was checked to be the
//    user's own vaprad.
// A link, FIFO, socket or pid the user planted can therefore never redirect what root does.
#include "vapra_lib.h"
#include "vapra_errors.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json-c/json.h>

namespace {

const char kConfDir[] = ".vapra/";
const char kConfDirName[] = ".vapra";
const char kAppShareTag[] = "app#vapra";
// Largest status fragment, auth file, settings file or pid file read into memory.
const size_t kMaxStatus = VAPRA_MAX_STATUS;
const size_t kMaxAuthFile = 64 * 1024;
const size_t kMaxSettingFile = 1024 * 1024;
const size_t kMaxPidFile = 64;
// One deadline for the whole status exchange ("status_timeout_ms" overrides it).
const int kStatusTimeoutMs = 10000;


// A host named lock held for the guard's scope.
class HostLock
{
public:
    explicit HostLock(const std::string &strName)
    {
        iResult = Host_Lock_File(strName.c_str(), HOST_LOCK_TIMEOUT, &iFd);
    }
    ~HostLock()
    {
        if (iResult == 0)
            Host_Unlock_File(iFd);
    }
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;
    bool Held() const { return iResult == 0; }
    int Result() const { return iResult; }

private:
    int iFd = -1;
    int iResult;
};

int NegErrno(int iDefault = kErrFailure)
{
    return errno ? -errno : iDefault;
}

std::string Quote(const std::string &str)
{
    return Host_Shell_Quote(str.c_str());
}

std::string AppRoot()
{
    std::string str = Deploy_GetString("app_root");
    while (str.size() > 1 && str.back() == '/')
        str.pop_back();
    return str;
}

std::string UserListPath() { return AppRoot() + "/etc/vapra_setting.json"; }
std::string ShareRegPath() { return AppRoot() + "/etc/reg_share.json"; }
std::string DaemonPath() { return AppRoot() + "/bin/vaprad"; }

// Runs a finished command line: 0 and *piStatus when it ran, else negative.
int RunLine(const std::string &strLine, int *piStatus)
{
    *piStatus = -1;
    return Host_Run_Command(piStatus, "%s", strLine.c_str());
}

// "setuidgid 'user' " — the prefix that runs the rest of a line as the user.
std::string AsUser(const char *pszUser)
{
    return Quote(Deploy_GetString("setuidgid")) + " " + Quote(pszUser) + " ";
}

// The start-stop-daemon line run as the user with USER, LOGNAME and HOME set; the rest of the
// environment is the allow-list of Host_Run_Command, less the shell's own PWD. strAction holds
// the action options ("-K -q", "-K -t -q", "-S -q").
std::string DaemonLine(const char *pszUser, const char *pszHome, const std::string &strAction)
{
    return "/usr/bin/env -u PWD USER=" + Quote(pszUser) + " LOGNAME=" + Quote(pszUser) +
           " HOME=" + Quote(pszHome) + " " + AsUser(pszUser) +
           Quote(Deploy_GetString("start_stop_daemon")) + " " + strAction + " -u " +
           Quote(pszUser) + " -x " + Quote(DaemonPath());
}

int LookupUserIds(const char *pszUser, uid_t *pUid, gid_t *pGid)
{
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw)
        return NegErrno(-ENOENT);
    *pUid = pw->pw_uid;
    *pGid = pw->pw_gid;
    return 0;
}

// Opens $HOME/.vapra without following a link in its place: 0 and *piFd, or the negated
// errno (-ELOOP or -ENOTDIR when something other than a real folder is there).
int OpenConfDir(const char *pszHome, int *piFd)
{
    *piFd = -1;
    UniqueFd home(open(pszHome, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home.Valid())
        return NegErrno();
    int iFd = openat(home.Get(), kConfDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
        return NegErrno();
    *piFd = iFd;
    return 0;
}

int ReadUserConfFile(const char *pszHome, const char *pszName, size_t cbMax, std::string &strOut)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return Vapra_ReadFileAt(dir.Get(), pszName, false, cbMax, strOut);
}

int WriteUserConfFile(const char *pszHome, const char *pszName, const std::string &strData,
                      uid_t uid, gid_t gid, mode_t iMode)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return Vapra_WriteFileAt(dir.Get(), pszName, strData, uid, gid, iMode);
}

// The "user" array of the global list, or null.
json_object *UserArray(json_object *pList)
{
    json_object *pUsers = nullptr;
    if (!json_object_is_type(pList, json_type_object) ||
        !json_object_object_get_ex(pList, "user", &pUsers) ||
        !json_object_is_type(pUsers, json_type_array))
        return nullptr;
    return pUsers;
}

bool UserListContains(json_object *pUsers, const char *pszUser)
{
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz && strcmp(psz, pszUser) == 0)
            return true;
    }
    return false;
}

// The names of the global list in order (the caller holds the list's lock): 0, or -17 when
// the list is unreadable or has no "user" array.
int ReadUserNames(std::vector<std::string> &listNames)
{
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    json_object *pUsers = UserArray(pList.get());
    if (!pUsers)
        return kErrNoUsers;
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz)
            listNames.emplace_back(psz);
    }
    return 0;
}

// A private folder of root's for the code exchange's answer: "" when none can be made.
std::string MakePrivateTempDir()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vapra-login.XXXXXX";
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return std::string();
    return std::string(buf.data());
}

// Empties and removes a folder made by MakePrivateTempDir (it holds plain files only).
void RemovePrivateTempDir(const std::string &strDir)
{
    if (DIR *pDir = opendir(strDir.c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
                unlinkat(dirfd(pDir), pEntry->d_name, 0);
        }
        closedir(pDir);
    }
    rmdir(strDir.c_str());
}

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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
    if (LookupUserIds(pszUser, &uid, &gid) != 0)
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
    bool bDaemon = procDir.Valid() && RunsAs(procDir.Get(), uid) &&
                   fstat(dir.Get(), &stConf) == 0 && fstatat(procDir.Get(), "cwd", &stCwd, 0) == 0 &&
                   SameFile(stConf, stCwd) && fstatat(procDir.Get(), "exe", &stExe, 0) == 0 &&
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

// The volume of the user's sync folder (the settings' physical path, or its nearest existing
// parent); 1, as the daemon takes it, when there is none.
int VolumeOfSyncFolder(const char *pszHome)
{
    Vapra_Setting setting;
    if (LoadUserConf(pszHome, &setting) != 0 || !setting.GetLocalRoot())
        return 1;
    char *pszRaw = nullptr;
    int iVolume = -1;
    if (Host_Physical_Path(setting.GetLocalRoot(), &pszRaw) == 0)
        iVolume = Vapra_VolumeOfPhysicalPath(pszRaw);
    free(pszRaw);
    return iVolume >= 0 ? iVolume : 1;
}

// Makes the user's entry "<shared>/<user>" of the daemon's temporary folder a private folder
// of the user's before a daemon starts. Anything else found there (a folder another user made
// first, a link, a folder open to others, one whose "vapra" is not the user's own) is moved
// aside and removed through descriptors, and a fresh folder (0700) is given to the user. 0 or
// negative; the daemon refuses a folder that is still wrong and says so in its status.
int PrepareTempDir(const char *pszUser, const char *pszHome)
{
    uid_t uid;
    gid_t gid;
    if (LookupUserIds(pszUser, &uid, &gid) != 0)
        return -ENOENT;
    std::string strTemp = Vapra_TempDirPath(VolumeOfSyncFolder(pszHome), pszUser);
    std::string strShared, strName, strLeaf;
    int iRet = Vapra_SplitTempDir(strTemp.c_str(), strShared, strName, strLeaf);
    if (iRet != 0)
        return iRet;
    // The host keeps the shared folder (world-writable and sticky); made here when missing.
    if (mkdir(strShared.c_str(), 01777) == 0)
        chmod(strShared.c_str(), 01777);
    UniqueFd shared(open(strShared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shared.Valid() || (iRet = Vapra_CheckSharedDir(shared.Get())) != 0) {
        iRet = shared.Valid() ? iRet : NegErrno();
        DIAG_LOG("Shared temp folder %s unusable: %s\n", strShared.c_str(), strerror(-iRet));
        return iRet;
    }
    for (int iTry = 0; iTry < 8; ++iTry) {
        int iUserFd = -1;
        iRet = Vapra_OpenPrivateDirAt(shared.Get(), strName.c_str(), uid, false, &iUserFd);
        UniqueFd user(iUserFd);
        struct stat st;
        if (iRet == 0 && (fstat(user.Get(), &st) != 0 || st.st_uid != uid))
            iRet = -EPERM;
        if (iRet == 0) {
            int iLeafFd = -1;
            int iLeaf = Vapra_OpenPrivateDirAt(user.Get(), strLeaf.c_str(), uid, false, &iLeafFd);
            UniqueFd leaf(iLeafFd);
            if (iLeaf == 0 || iLeaf == -ENOENT)
                return 0;
            iRet = iLeaf;
        }
        if (iRet != -ENOENT) {
            std::string strAside = ".vapra-stale." + strName + "." + Vapra_RandomHex(8);
            DIAG_LOG("Temp folder %s/%s refused (%s): made anew\n", strShared.c_str(), strName.c_str(),
                     strerror(-iRet));
            if (renameat(shared.Get(), strName.c_str(), shared.Get(), strAside.c_str()) != 0) {
                iRet = NegErrno();
                DIAG_LOG("Move %s aside error: %s\n", strName.c_str(), strerror(errno));
                return iRet;
            }
            int iRemoved = Vapra_RemoveTreeAt(shared.Get(), strAside.c_str());
            if (iRemoved != 0)
                DIAG_LOG("Remove %s/%s error: %s\n", strShared.c_str(), strAside.c_str(), strerror(-iRemoved));
        }
        if (mkdirat(shared.Get(), strName.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;  // someone was quicker: look at what is there now
            iRet = NegErrno();
            DIAG_LOG("Create temp folder %s/%s error: %s\n", strShared.c_str(), strName.c_str(), strerror(errno));
            return iRet;
        }
        UniqueFd made(openat(shared.Get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.Valid() && fstat(made.Get(), &st) == 0 && st.st_uid == geteuid() &&
            fchown(made.Get(), uid, gid) == 0 && fchmod(made.Get(), 0700) == 0)
            return 0;
        iRet = NegErrno(-EPERM);
    }
    DIAG_LOG("Temp folder %s/%s could not be made\n", strShared.c_str(), strName.c_str());
    return iRet;
}

// The (device, inode) pairs of a path's nearest existing folder and of each of its parents
// up to "/" (deepest first), and the names below it that do not exist yet.
struct PathPlace {
    std::vector<std::pair<dev_t, ino_t>> listChain;
    std::vector<std::string> listTail;
};

int PlaceOf(const std::string &strPhysical, PathPlace &place)
{
    std::string strPath = strPhysical;
    while (strPath.size() > 1 && strPath.back() == '/')
        strPath.pop_back();
    struct stat st;
    while (stat(strPath.c_str(), &st) != 0) {
        if (errno != ENOENT || strPath == "/")
            return NegErrno();
        size_t iSlash = strPath.rfind('/');
        place.listTail.insert(place.listTail.begin(), strPath.substr(iSlash + 1));
        strPath = iSlash == 0 ? "/" : strPath.substr(0, iSlash);
    }
    for (;;) {
        if (stat(strPath.c_str(), &st) != 0)
            return NegErrno();
        place.listChain.emplace_back(st.st_dev, st.st_ino);
        if (strPath == "/")
            return 0;
        size_t iSlash = strPath.rfind('/');
        strPath = iSlash == 0 ? "/" : strPath.substr(0, iSlash);
    }
}

// inner is outer or lies below it.
bool PlaceWithin(const PathPlace &inner, const PathPlace &outer)
{
    if (outer.listTail.empty()) {
        for (const auto &id : inner.listChain)
            if (id == outer.listChain.front())
                return true;
        return false;
    }
    // Where outer does not exist yet, inner can lie in it only through the same missing names.
    return inner.listChain.front() == outer.listChain.front() &&
           inner.listTail.size() >= outer.listTail.size() &&
           std::equal(outer.listTail.begin(), outer.listTail.end(), inner.listTail.begin());
}

}  // namespace

int Get_Home_By_User(const char *pszUser, char **ppszHome)
{
    if (!pszUser || !ppszHome) {
        DIAG_LOG("Null Point.\n");
        return kErrInvalid;
    }
    *ppszHome = nullptr;
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw || !pw->pw_dir)
        return NegErrno(-ENOENT);  // an unknown name leaves errno at 0
    *ppszHome = strdup(pw->pw_dir);
    return *ppszHome ? 0 : kErrNoMemory;
}

int Get_Ids_By_User(const char *pszUser, uid_t *pUid, gid_t *pGid)
{
    if (!pszUser || !pUid || !pGid)
        return kErrInvalid;
    return LookupUserIds(pszUser, pUid, pGid);
}

int Get_Home_By_User(const char *pszUser, CStr &pszHome)
{
    char *pszRaw = nullptr;
    int iRet = Get_Home_By_User(pszUser, &pszRaw);
    pszHome.reset(pszRaw);
    return iRet;
}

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

int Check_User(const char *pszUser, bool *pbEnable)
{
    if (pbEnable)
        *pbEnable = false;
    if (!pszUser || !pbEnable)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    if (pUsers)
        *pbEnable = UserListContains(pUsers, pszUser);
    return 0;
}

int Add_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList || !json_object_is_type(pList.get(), json_type_object))
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    if (!pUsers) {
        pUsers = HostDoc_List_Init();
        if (!pUsers || HostDoc_Dict_Add_List(pList.get(), "user", pUsers) != 0)
            return kErrNoMemory;
    }
    if (!UserListContains(pUsers, pszUser) && HostDoc_List_Add_Str(pUsers, pszUser) != 0)
        return kErrNoMemory;
    return HostDoc_To_File(UserListPath().c_str(), pList.get());
}

int Remove_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrFailure;
    JsonPtr pNew(HostDoc_Dict_Init());
    json_object *pKept = HostDoc_List_Init();
    if (!pNew || !pKept || HostDoc_Dict_Add_List(pNew.get(), "user", pKept) != 0)
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz && strcmp(psz, pszUser) != 0 && HostDoc_List_Add_Str(pKept, psz) != 0)
            return kErrNoMemory;
    }
    // A failed write is reported: the user would otherwise look disabled but stay listed.
    return HostDoc_To_File(UserListPath().c_str(), pNew.get());
}

int SaveConf(Vapra_Setting *pSetting, const char *pszUser, const char *pszHome)
{
    if (!pszUser || !pszHome)
        return kErrInvalid;
    std::unique_ptr<Vapra_Setting> pDefault;
    if (!pSetting) {
        pDefault.reset(new Vapra_Setting());
        pDefault->SetDefault(pszUser, pszHome);
        pSetting = pDefault.get();
    }
    HostLock lock(std::string(pszUser) + "-" + kConfDir + "vapra_setting.json");
    if (!lock.Held()) {
        DIAG_LOG("Get lock timeout\n");
        return kErrHostLock;
    }
    json_object *pJsonRaw = nullptr;
    if (pSetting->GetJson(&pJsonRaw) != 0 || !pJsonRaw) {
        DIAG_LOG("Get Json error\n");
        return kErrHostLock;
    }
    JsonPtr pJson(pJsonRaw);
    uid_t uid;
    gid_t gid;
    if (LookupUserIds(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFailure;
    }
    std::string strText = json_object_to_json_string_ext(pJson.get(), JSON_C_TO_STRING_PRETTY);
    strText += "\n";
    int iRet = WriteUserConfFile(pszHome, "vapra_setting.json", strText, uid, gid, 0600);
    if (iRet != 0) {
        DIAG_LOG("Save Json error %s\n", (std::string(pszHome) + "/" + kConfDir + "vapra_setting.json").c_str());
        return iRet;
    }
    return 0;
}

int Login(const char *pszUser, const char *pszCode)
{
    if (!pszUser || !pszCode)
        return kErrInvalid;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get User Home Path Error\n");
        return iRet;
    }

    // Created by the user, so the folder is theirs and no link of theirs is followed by root;
    // closed to others (-m applies to the last folder, the one made here).
    int iStatus = 0;
    RunLine(AsUser(pszUser) + "/bin/mkdir -p -m 0700 -- " +
                Quote(std::string(pszHome.get()) + "/" + kConfDir),
            &iStatus);

    // The answer first lands in a folder of root's own; it then goes into the user's folder
    // through WriteUserConfFile.
    std::string strTempDir = MakePrivateTempDir();
    if (strTempDir.empty()) {
        DIAG_LOG("Create temp folder error %s\n", strerror(errno));
        return NegErrno();
    }
    std::string strTempAuth = strTempDir + "/auth.json";
    iRet = SetAuthFile(pszCode, strTempAuth.c_str());
    std::string strAuth;
    if (iRet == 0) {
        UniqueFd dir(open(strTempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        iRet = dir.Valid() ? Vapra_ReadFileAt(dir.Get(), "auth.json", false, kMaxAuthFile, strAuth)
                           : NegErrno();
    }
    RemovePrivateTempDir(strTempDir);
    if (iRet != 0)
        return iRet;

    uid_t uid;
    gid_t gid;
    if (LookupUserIds(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFailure;
    }
    iRet = WriteUserConfFile(pszHome.get(), "auth.json", strAuth, uid, gid, 0600);
    if (iRet != 0)
        DIAG_LOG("Save to File %s Error.\n", (std::string(pszHome.get()) + "/" + kConfDir + "auth.json").c_str());
    return iRet;
}

int Check_Login(const char *pszUser, bool *pbLogin)
{
    if (pbLogin)
        *pbLogin = false;
    if (!pszUser || !pbLogin)
        return kErrFailure;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    std::string strAuth;
    if (ReadUserConfFile(pszHome.get(), "auth.json", kMaxAuthFile, strAuth) != 0)
        return kErrFailure;
    JsonPtr pAuth(HostDoc_From_Text(strAuth.data(), strAuth.size()));  // as the daemon reads it
    if (!pAuth)
        return kErrFailure;
    const char *pszToken = nullptr;
    *pbLogin = HostDoc_Dict_Find_Str(pAuth.get(), "refresh_token", &pszToken) == 0 && pszToken &&
               pszToken[0] != '\0';
    return 0;
}

int LoadUserConf(const char *pszHome, Vapra_Setting *pSetting)
{
    if (!pszHome || !pSetting)
        return kErrInvalid;
    std::string strText;
    if (ReadUserConfFile(pszHome, "vapra_setting.json", kMaxSettingFile, strText) != 0)
        return -ENOENT;
    // Read as the daemon reads it (Vapra_Setting::Load): a NUL byte makes the file broken.
    JsonPtr pObj(HostDoc_From_Text(strText.data(), strText.size()));
    if (!pObj)
        return -ENOENT;
    int iRet = pSetting->SetJson(pObj.get());
    if (iRet != 0)
        return iRet;
    return pSetting->GetVersion() <= 1 ? kErrFailure : 0;
}

int Check_Sync_Folder(const char *pszUser, const char *pszPhysical)
{
    if (!pszUser || !pszPhysical || pszPhysical[0] != '/')
        return kErrInvalid;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    PathPlace root;
    iRet = PlaceOf(pszPhysical, root);
    if (iRet != 0)
        return iRet;
    // The daemon's temporary folder on the folder's volume, and on volume 1, its fallback.
    int iVolume = Vapra_VolumeOfPhysicalPath(pszPhysical);
    std::vector<std::string> listGuarded = {std::string(pszHome.get()) + "/" + kConfDirName,
                                            Vapra_TempDirPath(1, pszUser)};
    if (iVolume >= 0 && iVolume != 1)
        listGuarded.push_back(Vapra_TempDirPath(iVolume, pszUser));
    for (const std::string &strGuarded : listGuarded) {
        char *pszRaw = nullptr;
        PathPlace guarded;
        iRet = Host_Physical_Path(strGuarded.c_str(), &pszRaw);
        CStr pszReal(pszRaw);
        if (iRet == 0)
            iRet = PlaceOf(pszReal.get(), guarded);
        if (iRet != 0)
            continue;  // a folder whose place cannot be found cannot be compared; none is near
        if (PlaceWithin(root, guarded) || PlaceWithin(guarded, root)) {
            DIAG_LOG("Sync folder %s meets %s: refused\n", pszPhysical, strGuarded.c_str());
            return kErrInvalid;
        }
    }
    return 0;
}

int Logout(const char *pszUser)
{
    if (!pszUser) {
        DIAG_LOG("pszUser is NULL\n");
        return kErrInvalid;
    }
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get_Home_By_User error\n");
        return iRet;
    }
    // Removed by the user's own rm, named without a trailing "/": a link at .vapra is removed
    // itself, and nothing outside what the user may delete can go.
    int iStatus = 0;
    iRet = RunLine(AsUser(pszUser) + "/bin/rm -r " +
                       Quote(std::string(pszHome.get()) + "/" + kConfDirName) + " >/dev/null",
                   &iStatus);
    DIAG_LOG("Remote Conf folder\n");
    RegisterShareFolder(pszUser, nullptr);
    return iRet;
}

int Stop_Daemon(const char *pszUser, int iTimeout)
{
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;

    int iStatus = 0;
    RunLine(Quote(AppRoot() + "/bin/delcron.sh") + " " + Quote(pszUser), &iStatus);

    std::string strStop = DaemonLine(pszUser, pszHome.get(), "-K -q");
    std::string strTest = DaemonLine(pszUser, pszHome.get(), "-K -t -q");
    do {
        DIAG_LOG("%s\n", strStop.c_str());
        RunLine(strStop, &iStatus);
        // The test run exits non-zero once no matching process is left.
        if (RunLine(strTest, &iStatus) == 0 && iStatus != 0)
            return 0;
        DIAG_LOG("Stop daemon error.\n");
        usleep(100 * 1000);
        iTimeout -= 100;
    } while (iTimeout > 0);
    return kErrFailure;
}

namespace {
// How long a start waits for the new daemon to show up: 50 x 100 ms.
const int kStartWaitTries = 50;
const useconds_t kStartWaitStepUs = 100000;
}  // namespace

int Start_Daemon(const char *pszUser)
{
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;

    if (Is_Daemon_Enabled(pszUser, nullptr)) {
        DIAG_LOG("Daemon is running.\n");
        return 0;
    }
    Stop_Daemon(pszUser, 1000);
    // The daemon's temporary folder lies in a folder all users share: made the user's own
    // before the daemon uses it (it refuses a wrong one and says so in its status).
    PrepareTempDir(pszUser, pszHome.get());
    std::string strStart = DaemonLine(pszUser, pszHome.get(), "-S -q") + " -b -- " +
                           Quote(std::string(pszHome.get()) + "/" + kConfDir + "vapra_log.txt");
    DIAG_LOG("%s\n", strStart.c_str());

    int iStatus = 0;
    RunLine(Quote(AppRoot() + "/bin/addcron.sh") + " " + Quote(pszUser), &iStatus);
    if (RunLine(strStart, &iStatus) != 0 || iStatus != 0) {
        DIAG_LOG("Start daemon error.\n");
        return kErrFailure;
    }
    // start-stop-daemon returns before the daemon has written its pid and entered its
    // folder; wait for that, so that a liveness check right after a start does not take a
    // starting daemon for a dead one and drop the user from the list.
    for (int i = 0; i < kStartWaitTries && !Is_Daemon_Enabled(pszUser, nullptr); ++i)
        usleep(kStartWaitStepUs);
    return 0;
}

namespace {
// Calls fnEach with every name of the global list, in order, while holding the list's lock:
// 0, -37 when the lock is not had, or ReadUserNames' error.
template <typename Fn>
int ForEachListedUser(Fn fnEach)
{
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    std::vector<std::string> listNames;
    int iRet = ReadUserNames(listNames);
    if (iRet != 0)
        return iRet;
    for (const std::string &strUser : listNames)
        fnEach(strUser.c_str());
    return 0;
}
}  // namespace

int Start_All()
{
    return ForEachListedUser([](const char *pszUser) {
        bool bLogin = false;
        if (Check_Login(pszUser, &bLogin) != 0 || !bLogin)
            return;
        CStr pszHome;
        if (Get_Home_By_User(pszUser, pszHome) != 0)
            return;
        struct stat st;
        if (stat(pszHome.get(), &st) != 0 || !S_ISDIR(st.st_mode))
            return;
        if (!Is_Daemon_Enabled(pszUser, nullptr))
            Start_Daemon(pszUser);
    });
}

int Stop_All()
{
    return ForEachListedUser([](const char *pszUser) {
        Signal_Daemon(pszUser, SIGTERM, 0);
        Stop_Daemon(pszUser, 5000);
    });
}

int Read_User_Socket(const char *pszUser, const char *pszName, int iDeadlineMs, size_t cbMax,
                     std::string &strOut)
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
    if (LookupUserIds(pszUser, &uid, &gid) != 0)
        return -ENOENT;
    int iGroups = 64;
    std::vector<gid_t> vecGroups(iGroups);
    if (getgrouplist(pszUser, gid, vecGroups.data(), &iGroups) < 0) {
        vecGroups.resize(iGroups > 0 ? iGroups : 1);
        if (getgrouplist(pszUser, gid, vecGroups.data(), &iGroups) < 0)
            iGroups = 0;
    }
    vecGroups.resize(iGroups > 0 ? iGroups : 0);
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
    iRet = Read_User_Socket(pszUser, "local_socket",
                            (int)Deploy_GetInt("status_timeout_ms", kStatusTimeoutMs), kMaxStatus, strStatus);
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

int RegisterShareFolder(const char *pszUser, const char *pszPath)
{
    if (!pszUser) {
        DIAG_LOG("EINVAL\n");
        return kErrInvalid;
    }
    std::string strReg = ShareRegPath();
    HostLock lock(strReg);
    if (!lock.Held()) {
        DIAG_LOG("Lock %s error %d, euid %d\n", strReg.c_str(), lock.Result(), (int)geteuid());
        return kErrHostLock;
    }
    JsonPtr pReg(HostDoc_From_File(strReg.c_str()));
    if (!pReg || !json_object_is_type(pReg.get(), json_type_object))
        pReg.reset(HostDoc_Dict_Init());
    if (!pReg)
        return kErrNoMemory;

    if (pszPath) {
        char szShare[4096];
        int iRet = Host_Share_Of_Path(0, pszPath, sizeof(szShare), szShare);
        if (iRet < 0) {
            DIAG_LOG("Get share of %s error %d\n", pszPath, iRet);
            return iRet;
        }
        DIAG_LOG("Share %s\n", szShare);
        const char *pszOld = nullptr;
        if (HostDoc_Dict_Find_Str(pReg.get(), pszUser, &pszOld) == 0 && pszOld &&
            strcmp(pszOld, szShare) == 0)
            return 0;
        if (HostDoc_Dict_Add_Str(pReg.get(), pszUser, szShare) != 0)
            return kErrNoMemory;
    } else {
        json_object_object_del(pReg.get(), pszUser);
    }

    std::vector<const char *> listShares;
    listShares.push_back("Home");
    json_object_object_foreach(pReg.get(), pszKey, pValue)
    {
        (void)pszKey;
        const char *psz = HostDoc_Get_String(pValue);
        if (psz)
            listShares.push_back(psz);
    }
    int iRet = Host_Register_Share(kAppShareTag, (int)listShares.size(), listShares.data());
    if (iRet != 0) {
        DIAG_LOG("Register share error %d\n", iRet);
        return iRet;
    }

    char *pszRealRaw = nullptr;
    char *pszTempRaw = nullptr;
    iRet = Host_Prepare_Update(strReg.c_str(), &pszRealRaw, &pszTempRaw);
    CStr pszReal(pszRealRaw);
    CStr pszTemp(pszTempRaw);
    if (iRet != 0 || !pszReal || !pszTemp) {
        DIAG_LOG("Prepare update of %s error %d\n", strReg.c_str(), iRet);
        return iRet != 0 ? iRet : kErrFailure;
    }
    iRet = json_object_to_file_ext(pszTemp.get(), pReg.get(), JSON_C_TO_STRING_PRETTY);
    if (iRet != 0) {
        DIAG_LOG("Write %s error %d\n", pszTemp.get(), iRet);
        unlink(pszTemp.get());
        return iRet;
    }
    if (rename(pszTemp.get(), pszReal.get()) != 0) {
        iRet = NegErrno();
        DIAG_LOG("rename\n");
        unlink(pszTemp.get());
        return iRet;
    }
    return 0;
}
