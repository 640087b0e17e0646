// Per-user daemon control for the front ends (see vapra_lib.h). Runs as root and acts in
// users' home folders, so two rules hold throughout:
//  - every value placed into a shell line goes through Host_Shell_Quote (one word, always);
//  - files inside $HOME/.vapra/ are reached through a descriptor of that folder opened with
//    O_NOFOLLOW, written as a fresh file that is handed to the user through its descriptor and
//    renamed into place, and the folder itself is removed by the user's own rm. A link the
//    user planted can therefore never redirect a write, chown, read or removal of root's.
#include "vapra_lib.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

namespace {

const int kErrFail = -1;
const int kErrNoMem = -12;
const int kErrNoUsers = -17;
const int kErrBadArg = -22;
const int kErrLock = -37;

const char kConfDir[] = ".vapra/";
const char kConfDirName[] = ".vapra";
const char kAppShareTag[] = "app#vapra";
// Largest status fragment, auth file or pid file read into memory.
const size_t kMaxStatus = 64 * 1024;
const size_t kMaxAuthFile = 64 * 1024;
const size_t kMaxPidFile = 64;

struct JsonOwnerDeleter {
    void operator()(json_object *p) const { json_object_put(p); }
};
using JsonOwner = std::unique_ptr<json_object, JsonOwnerDeleter>;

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

int NegErrno(int iDefault = kErrFail)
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

// The start-stop-daemon line run as the user with USER and HOME set; strAction holds the
// action options ("-K -q", "-K -t -q", "-S -q").
std::string DaemonLine(const char *pszUser, const char *pszHome, const std::string &strAction)
{
    return "USER=" + Quote(pszUser) + " HOME=" + Quote(pszHome) + " " + AsUser(pszUser) +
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

// Reads a regular file of the configuration folder (no link followed, no FIFO waited on),
// at most cbMax bytes: 0 and strOut, or the negated errno.
int ReadConfFile(int iDirFd, const char *pszName, size_t cbMax, std::string &strOut)
{
    strOut.clear();
    UniqueFd fd(openat(iDirFd, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid())
        return NegErrno();
    struct stat st;
    if (fstat(fd.Get(), &st) != 0)
        return NegErrno();
    if (!S_ISREG(st.st_mode))
        return -EINVAL;
    char szBuf[4096];
    while (strOut.size() < cbMax) {
        ssize_t n = read(fd.Get(), szBuf, sizeof(szBuf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return NegErrno();
        }
        if (n == 0)
            break;
        strOut.append(szBuf, (size_t)n);
    }
    if (strOut.size() > cbMax)
        strOut.resize(cbMax);
    return 0;
}

int ReadUserConfFile(const char *pszHome, const char *pszName, size_t cbMax, std::string &strOut)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return ReadConfFile(dir.Get(), pszName, cbMax, strOut);
}

// Writes strData as pszName in the configuration folder, owned by uid:gid with iMode: a new
// file (O_EXCL, never a link) is written, synced, given away through its descriptor and
// renamed over the old name, so a crash leaves the old or the new file. 0 or negative.
int WriteConfFile(int iDirFd, const char *pszName, const std::string &strData, uid_t uid,
                  gid_t gid, mode_t iMode)
{
    std::string strTemp;
    UniqueFd fd;
    for (int i = 0; i < 16 && !fd.Valid(); ++i) {
        unsigned int uRand = 0;
        if (getrandom(&uRand, sizeof(uRand), 0) != (ssize_t)sizeof(uRand))
            uRand = (unsigned int)getpid() * 2654435761u + (unsigned int)i;
        char szSuffix[16];
        snprintf(szSuffix, sizeof(szSuffix), ".%08x", uRand);
        strTemp = std::string(".") + pszName + szSuffix;
        fd.Reset(openat(iDirFd, strTemp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid() && errno != EEXIST)
            return NegErrno();
    }
    if (!fd.Valid())
        return -EEXIST;

    int iRet = 0;
    size_t cbDone = 0;
    while (iRet == 0 && cbDone < strData.size()) {
        ssize_t n = write(fd.Get(), strData.data() + cbDone, strData.size() - cbDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            iRet = NegErrno(-EIO);
        else
            cbDone += (size_t)n;
    }
    if (iRet == 0 && fsync(fd.Get()) != 0)
        iRet = NegErrno(-EIO);
    if (iRet == 0 && fchown(fd.Get(), uid, gid) != 0)
        iRet = NegErrno();
    if (iRet == 0 && fchmod(fd.Get(), iMode) != 0)
        iRet = NegErrno();
    if (close(fd.Release()) != 0 && iRet == 0)
        iRet = NegErrno(-EIO);
    if (iRet == 0 && renameat(iDirFd, strTemp.c_str(), iDirFd, pszName) != 0)
        iRet = NegErrno();
    if (iRet != 0)
        unlinkat(iDirFd, strTemp.c_str(), 0);
    return iRet;
}

int WriteUserConfFile(const char *pszHome, const char *pszName, const std::string &strData,
                      uid_t uid, gid_t gid, mode_t iMode)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return WriteConfFile(dir.Get(), pszName, strData, uid, gid, iMode);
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
    JsonOwner pList(HostDoc_From_File(UserListPath().c_str()));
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

}  // namespace

int Get_Home_By_User(const char *pszUser, char **ppszHome)
{
    if (!pszUser || !ppszHome) {
        DIAG_LOG("Null Point.\n");
        return kErrBadArg;
    }
    *ppszHome = nullptr;
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw || !pw->pw_dir)
        return NegErrno(-ENOENT);  // an unknown name leaves errno at 0
    *ppszHome = strdup(pw->pw_dir);
    return *ppszHome ? 0 : kErrNoMem;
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
    CStr pszHome;
    if (Get_Home_By_User(pszUser, pszHome) != 0) {
        DIAG_LOG("Get home error\n");
        return false;
    }
    std::string strConf = std::string(pszHome.get()) + "/" + kConfDir;

    int iDirFd = -1;
    std::string strPid;
    int iRet = OpenConfDir(pszHome.get(), &iDirFd);
    UniqueFd dir(iDirFd);
    if (iRet == 0)
        iRet = ReadConfFile(dir.Get(), "pid", kMaxPidFile, strPid);
    if (iRet != 0) {
        DIAG_LOG("Get cache file error %s\n", (strConf + "pid").c_str());
        return false;
    }
    int iPid = atoi(strPid.c_str());
    DIAG_LOG("Get pid %d\n", iPid);
    if (iPid <= 0)
        return false;  // 0 or a negative number would name a process group to a signal

    char szProc[64];
    snprintf(szProc, sizeof(szProc), "/proc/%d/cwd", iPid);
    char szCwd[PATH_MAX];
    if (!realpath(szProc, szCwd)) {
        DIAG_LOG("Get RealPath %s Error\n", szProc);
        return false;
    }
    // The folder as opened (no link followed), not as its name may resolve by now.
    char szSelf[64];
    snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", dir.Get());
    char szConf[PATH_MAX];
    if (!realpath(szSelf, szConf)) {
        DIAG_LOG("Get RealPath %s Error\n", strConf.c_str());
        return false;
    }
    if (strcmp(szCwd, szConf) != 0)
        return false;
    if (piPid)
        *piPid = iPid;
    return true;
}

int Check_User(const char *pszUser, bool *pbEnable)
{
    if (pbEnable)
        *pbEnable = false;
    if (!pszUser || !pbEnable)
        return kErrFail;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrLock;
    JsonOwner pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrNoMem;
    json_object *pUsers = UserArray(pList.get());
    if (pUsers)
        *pbEnable = UserListContains(pUsers, pszUser);
    return 0;
}

int Add_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFail;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrLock;
    JsonOwner pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList || !json_object_is_type(pList.get(), json_type_object))
        return kErrNoMem;
    json_object *pUsers = UserArray(pList.get());
    if (!pUsers) {
        pUsers = HostDoc_List_Init();
        if (!pUsers || HostDoc_Dict_Add_List(pList.get(), "user", pUsers) != 0)
            return kErrNoMem;
    }
    if (!UserListContains(pUsers, pszUser) && HostDoc_List_Add_Str(pUsers, pszUser) != 0)
        return kErrNoMem;
    return HostDoc_To_File(UserListPath().c_str(), pList.get());
}

int Remove_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFail;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrLock;
    JsonOwner pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrFail;
    JsonOwner pNew(HostDoc_Dict_Init());
    json_object *pKept = HostDoc_List_Init();
    if (!pNew || !pKept || HostDoc_Dict_Add_List(pNew.get(), "user", pKept) != 0)
        return kErrNoMem;
    json_object *pUsers = UserArray(pList.get());
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz && strcmp(psz, pszUser) != 0 && HostDoc_List_Add_Str(pKept, psz) != 0)
            return kErrNoMem;
    }
    // A failed write is reported: the user would otherwise look disabled but stay listed.
    return HostDoc_To_File(UserListPath().c_str(), pNew.get());
}

int SaveConf(Vapra_Setting *pSetting, const char *pszUser, const char *pszHome)
{
    if (!pszUser || !pszHome)
        return kErrBadArg;
    std::unique_ptr<Vapra_Setting> pDefault;
    if (!pSetting) {
        pDefault.reset(new Vapra_Setting());
        pDefault->SetDefault(pszUser, pszHome);
        pSetting = pDefault.get();
    }
    HostLock lock(std::string(pszUser) + "-" + kConfDir + "vapra_setting.json");
    if (!lock.Held()) {
        DIAG_LOG("Get lock timeout\n");
        return kErrLock;
    }
    json_object *pJsonRaw = nullptr;
    if (pSetting->GetJson(&pJsonRaw) != 0 || !pJsonRaw) {
        DIAG_LOG("Get Json error\n");
        return kErrLock;
    }
    JsonOwner pJson(pJsonRaw);
    uid_t uid;
    gid_t gid;
    if (LookupUserIds(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFail;
    }
    std::string strText = json_object_to_json_string_ext(pJson.get(), JSON_C_TO_STRING_PRETTY);
    strText += "\n";
    int iRet = WriteUserConfFile(pszHome, "vapra_setting.json", strText, uid, gid, 0644);
    if (iRet != 0) {
        DIAG_LOG("Save Json error %s\n", (std::string(pszHome) + "/" + kConfDir + "vapra_setting.json").c_str());
        return iRet;
    }
    return 0;
}

int Login(const char *pszUser, const char *pszCode)
{
    if (!pszUser || !pszCode)
        return kErrBadArg;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get User Home Path Error\n");
        return iRet;
    }

    // Created by the user, so the folder is theirs and no link of theirs is followed by root.
    int iStatus = 0;
    RunLine(AsUser(pszUser) + "/bin/mkdir -p " + Quote(std::string(pszHome.get()) + "/" + kConfDir),
            &iStatus);

    // The answer first lands in a folder of root's own; it then goes into the user's folder
    // through WriteConfFile.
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
        iRet = dir.Valid() ? ReadConfFile(dir.Get(), "auth.json", kMaxAuthFile, strAuth) : NegErrno();
    }
    RemovePrivateTempDir(strTempDir);
    if (iRet != 0)
        return iRet;

    uid_t uid;
    gid_t gid;
    if (LookupUserIds(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFail;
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
        return kErrFail;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    std::string strAuth;
    if (ReadUserConfFile(pszHome.get(), "auth.json", kMaxAuthFile, strAuth) != 0)
        return kErrFail;
    JsonOwner pAuth(HostDoc_From_String(strAuth.c_str()));
    if (!pAuth)
        return kErrFail;
    const char *pszToken = nullptr;
    *pbLogin = HostDoc_Dict_Find_Str(pAuth.get(), "refresh_token", &pszToken) == 0 && pszToken &&
               pszToken[0] != '\0';
    return 0;
}

int Logout(const char *pszUser)
{
    if (!pszUser) {
        DIAG_LOG("pszUser is NULL\n");
        return kErrBadArg;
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
    return kErrFail;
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
    std::string strStart = DaemonLine(pszUser, pszHome.get(), "-S -q") + " -b -- " +
                           Quote(std::string(pszHome.get()) + "/" + kConfDir + "vapra_log.txt");
    DIAG_LOG("%s\n", strStart.c_str());

    int iStatus = 0;
    RunLine(Quote(AppRoot() + "/bin/addcron.sh") + " " + Quote(pszUser), &iStatus);
    if (RunLine(strStart, &iStatus) != 0 || iStatus != 0) {
        DIAG_LOG("Start daemon error.\n");
        return kErrFail;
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
        return kErrLock;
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
        int iPid = 0;
        if (Is_Daemon_Enabled(pszUser, &iPid))
            kill(iPid, SIGTERM);
        Stop_Daemon(pszUser, 5000);
    });
}

int GetStatus(const char *pszUser, char **ppszStatus)
{
    if (!ppszStatus)
        return kErrBadArg;
    *ppszStatus = nullptr;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get Home Path error \n");
        return iRet;
    }

    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        iRet = NegErrno();
        DIAG_LOG("create socket error :%s\n", strerror(errno));
        return iRet;
    }
    std::string strPath = std::string(pszHome.get()) + "/.vapra/local_socket";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strPath.size() >= sizeof(addr.sun_path)) {
        DIAG_LOG("connect error :%s\n", strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    if (connect(sock.Get(), (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        iRet = NegErrno();
        DIAG_LOG("connect error :%s\n", strerror(errno));
        return iRet;
    }
    // A daemon that accepts but never writes must not hold the front end for ever.
    struct timeval tv = {10, 0};
    setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    // The daemon writes the whole table and closes; read to the end so a table longer than
    // one read is never cut short.
    std::string strStatus;
    char szBuf[4096];
    errno = 0;
    while (strStatus.size() < kMaxStatus) {
        ssize_t n = read(sock.Get(), szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (!strStatus.empty())
                break;
            iRet = NegErrno();
            DIAG_LOG("read error :%s\n", strerror(errno));
            return iRet;
        }
        if (n == 0)
            break;
        strStatus.append(szBuf, (size_t)n);
    }
    if (strStatus.empty()) {
        DIAG_LOG("read error :%s\n", strerror(errno));
        return NegErrno();
    }
    if (strStatus.size() > kMaxStatus)
        strStatus.resize(kMaxStatus);
    DIAG_LOG("status:%s\n", strStatus.c_str());
    *ppszStatus = strdup(strStatus.c_str());
    return *ppszStatus ? 0 : kErrNoMem;
}

int RegisterShareFolder(const char *pszUser, const char *pszPath)
{
    if (!pszUser) {
        DIAG_LOG("EINVAL\n");
        return kErrBadArg;
    }
    std::string strReg = ShareRegPath();
    HostLock lock(strReg);
    if (!lock.Held()) {
        DIAG_LOG("Lock %s error %d, euid %d\n", strReg.c_str(), lock.Result(), (int)geteuid());
        return kErrLock;
    }
    JsonOwner pReg(HostDoc_From_File(strReg.c_str()));
    if (!pReg || !json_object_is_type(pReg.get(), json_type_object))
        pReg.reset(HostDoc_Dict_Init());
    if (!pReg)
        return kErrNoMem;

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
            return kErrNoMem;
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
        return iRet != 0 ? iRet : kErrFail;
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
