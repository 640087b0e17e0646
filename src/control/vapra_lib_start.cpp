// Starting and stopping one user's daemon as that user (start-stop-daemon run through
// setuidgid, every value quoted), and making the user's entry of the shared temporary folder
// the user's own before a start, through descriptors. It signals no process itself.
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace vapralib;

namespace {

// The start-stop-daemon line run as the user with USER, LOGNAME and HOME set; the rest of the
// environment is the allow-list of Host_Run_Command, less the shell's own PWD. strAction holds
// the action options ("-K -q", "-K -t -q", "-S -q").
std::string DaemonLine(const char *pszUser, const char *pszHome, const std::string &strAction)
{
    return "/usr/bin/env -u PWD USER=" + Quote(pszUser) + " LOGNAME=" + Quote(pszUser) +
           " HOME=" + Quote(pszHome) + " " + AsUser(pszUser) + Quote(Deploy_GetString("start_stop_daemon")) + " " +
           strAction + " -u " + Quote(pszUser) + " -x " + Quote(DaemonPath());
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
    if (Get_Ids_By_User(pszUser, &uid, &gid) != 0)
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

}  // namespace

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
