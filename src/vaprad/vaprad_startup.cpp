// Process set-up (Init) and the start-up steps, in the order Vaprad_Main runs them: the
// status server, the settings and their watcher, the sync folder, the managers and limits,
// the sign-in, the sync database, the remote manager's temporary folder, the root's identity
// and the indexers; and the closing of the configuration folder to other users. Main thread,
// before the main loop: nothing here plans or transfers anything.
#include "vaprad.h"
#include "vaprad_int.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filetable.h"
#include "guard.h"
#include "guard_state.h"
#include "host.h"
#include "local_indexer.h"
#include "localfsm.h"
#include "remote_indexer.h"
#include "request_watcher.h"
#include "status_server.h"
#include "summary.h"
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_owners.h"

namespace vaprad {

std::string ConfFolder()
{
    const char *pszHome = getenv("HOME");
    return std::string(pszHome ? pszHome : "") + "/.vapra";
}

namespace {

// The executers' end hook: the work a task left (a verification of its path) is looked at.
void WakeAfterTask() { g_bReSync = true; }

/* ------------------------------------------------ start-up steps */

// Starts one of the daemon's long-lived threads. They run until the process ends, so they
// are detached: nothing ever waits for them.
void StartThread(void *(*pfnBody)(void *), const char *pszWhat)
{
    pthread_t tid;
    int iRet = pthread_create(&tid, nullptr, pfnBody, nullptr);
    if (iRet != 0) {
        DIAG_LOG("Start %s thread error: %s\n", pszWhat, strerror(iRet));
        return;
    }
    pthread_detach(tid);
}

}  // namespace

// Start-up step 4: the status server, so the status can be read from here on, and the
// summary beside it.
void StartStatusServer(DaemonState &st)
{
    StartThread(Status_Repeater, "status server");
    StartThread(Summary_Builder, "summary builder");
    StartThread(Summary_Repeater, "summary server");
}

// Start-up steps 5 and 6. False when the daemon must stop.
bool LoadSettings(DaemonState &st)
{
    if (st.Config.Load(st.strSettingPath.c_str()) != 0) {
        DIAG_LOG("Load Configure File Error.\n");
        return false;
    }
    if (st.Config.GetVersion() <= 1) {
        DIAG_LOG("Configure version too old.\n");
        return false;
    }
    return true;
}

// Start-up step 7: the settings watcher, and the watcher of the front ends' requests (a
// request left from before this start answered a state that is gone).
void StartSettingsWatcher(DaemonState &st)
{
    StartThread(Config_Mointer, "settings watcher");
    Request_DropStale();
    StartThread(Request_Mointer, "request watcher");
    DIAG_LOG("GetLocalRoot %s\n", st.Config.GetLocalRoot());
}

namespace {

// A problem the daemon waits out, shown on the status board in the main thread's row.
void ShowWaitRow(DaemonState &st, const char *pszText)
{
    g_StatusM.Add(&st.iStatusSlot, StatusManagement::Mid,
                  "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
                  "<td style=\"width:175px \"><pre>%s</pre></td>",
                  "ERROR", "\u2716", pszText);
}

}  // namespace

// Start-up steps 8 and 9: wait as long as it takes for the sync folder to exist.
void WaitForSyncFolder(DaemonState &st)
{
    const char *pszRoot = st.Config.GetLocalRoot();
    bool bLogged = false;
    while (access(pszRoot, F_OK) != 0) {
        if (!bLogged) {
            DIAG_LOG("Local Sync Folder %s does not exist, waiting for it\n", pszRoot);
            bLogged = true;
            g_StatusM.Remove(&st.iStatusSlot);  // the halt's row says it instead
        }
        Guard_SetHalted(kHaltRootMissing);
        Guard_UpdateRows();
        WaitOrStop(st, kMainLoopMs);
    }
    if (bLogged) {
        DIAG_LOG("Local Sync Folder %s exists now\n", pszRoot);
        Guard_ClearHalted();
        Guard_UpdateRows();
    }
    g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Initialing...");
}

// Start-up steps 10 and 11: the local manager, the cloud session and the limits.
void CreateManagers(DaemonState &st)
{
    g_pLocalFSM = new LocalFSM(st.Config.GetLocalRoot());
    // Creating the session resets both limits, so they are set after it.
    g_pLiveAPI = new LiveAPI("", "");
    LiveAPI::SetUploadBandwidth(st.Config.GetUploadLimit() * 1024.0);
    LiveAPI::SetDownloadBandwidth(st.Config.GetDownloadLimit() * 1024.0);
    uint64_t iMiB = st.Config.GetFileSizeLimit();
    // Anything beyond what 64 bits can hold in bytes is no limit in practice.
    g_iFileSizeLimit = iMiB > (static_cast<uint64_t>(INT64_MAX) >> 20) ? INT64_MAX
                                                                       : static_cast<int64_t>(iMiB << 20);
    // More transfers at once than the four of the other pool: a small file's transfer mostly
    // waits for the storage's answer ("transfer_slots" deployment setting).
    Summary_SetSettings(st.Config.IsUploadEnabled(), st.Config.IsDownloadEnabled(),
                        g_iFileSizeLimit == INT64_MAX ? 0 : g_iFileSizeLimit);
    TransferExecuter.SetSlots((int)Deploy_GetInt("transfer_slots", kTransferSlots));
    // A task's end wakes the next cycle only once the task no longer counts as running: a
    // cycle started by a task's own signal would skip its path as busy (verification queues
    // nothing for a running path) and nothing would wake it again until the next re-list.
    TransferExecuter.SetOnTaskEnd(WakeAfterTask);
    g_Executer.SetOnTaskEnd(WakeAfterTask);
    // A task that starts leaves "in sync" at once, not at its end.
    TransferExecuter.SetOnTaskStart(Summary_Touch);
    g_Executer.SetOnTaskStart(Summary_Touch);
    DIAG_LOG("Set Max Upload Bandwidth %dKByte/s\n", st.Config.GetUploadLimit());
    DIAG_LOG("Set Max Download Bandwidth %dKByte/s\n", st.Config.GetDownloadLimit());
}

// Whether $HOME/.vapra/auth.json holds a refresh token (a sign-in stored one).
bool AuthFileHasToken(DaemonState &st)
{
    std::string strAuth = ConfFolder() + "/auth.json";
    char *pszToken = GetRefreshToken(strAuth.c_str());
    bool bHas = pszToken != nullptr;
    free(pszToken);
    return bHas;
}

namespace {

// Signed out by the server: waits, without syncing, for the next sign-in to store a token.
void WaitForSignIn(DaemonState &st)
{
    DIAG_LOG("Signed out: waiting for a new sign-in\n");
    Guard_SetSignedOut(true);
    Guard_UpdateRows();
    while (!AuthFileHasToken(st))
        WaitOrStop(st, kMainLoopMs);
    DIAG_LOG("Signed in again\n");
    Guard_SetSignedOut(false);
    Guard_UpdateRows();
}

}  // namespace

// Start-up step 12: authorise the session; retried every 20 s except when not logged in. A
// login the server refuses keeps the daemon, signed out, until the user signs in again.
void Authorise(DaemonState &st)
{
    for (;;) {
        bool bHadToken = AuthFileHasToken(st);
        int iRet = g_pLiveAPI->Init();
        if (iRet == 0)
            break;
        if (iRet == kErrNotLoggedIn && bHadToken && !AuthFileHasToken(st)) {
            WaitForSignIn(st);
            continue;
        }
        if (iRet == kErrNotLoggedIn) {
            DIAG_LOG("User isn't Login\n");
            g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Authenticate has expired.");
            WaitOrStop(st, kAuthRetryMs);
            Shutdown(st);
        }
        WaitOrStop(st, kAuthRetryMs);  // any other failure: try again, without limit
    }
}

// Start-up steps 13 and 14: the sync database and its filters. Ends main on failure.
void OpenDatabase(DaemonState &st)
{
    st.bDatabaseOpen = true;  // closing a database that did not open is harmless
    int iRet = OpenSyncDatabase(pszSqlitePath, st.Config.GetLocalRoot(), st.Config);
    if (iRet == 0 && SettleAccount(g_pLiveAPI->GetUserID()) != 0) {
        DIAG_LOG("Settle account error\n");
        iRet = -1;
    }
    if (iRet < 0)
        Vaprad_Exit(iRet);
    Summary_DatabaseOpen();
}

// Start-up steps 15 to 17: the remote manager and its temporary folder. The folder lies in
// a folder all users share: one that another user could reach is refused and shown on the
// status board until it is fixed (the front ends make it anew when they start the daemon).
void PrepareRemoteManager(DaemonState &st)
{
    int iVolume = GetVolumeID(st.Config.GetLocalRoot());
    if (iVolume < 0) {
        DIAG_LOG("Get VolumeID error\n");
        iVolume = 1;
    }
    std::string strTemp = Vapra_TempDirPath(iVolume, st.strUser.c_str());
    std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
    vecTemp.push_back('\0');
    g_pVapraFSM = new VapraApiFSM(g_pLiveAPI, st.strTimeMapPath.c_str());
    bool bShown = false;
    int iRet;
    while ((iRet = g_pVapraFSM->SetTempDir(vecTemp.data())) == kErrTempDir) {
        if (!bShown)
            DIAG_LOG("Temp folder %s refused, waiting for it to be made anew\n", strTemp.c_str());
        bShown = true;
        ShowWaitRow(st, "Temporary Folder is not safe. <abbr title=\"Another user may reach it. "
                        "Turn the sync off and on again: it is then made anew.\"><b>(?)</b></abbr>");
        WaitOrStop(st, kAuthRetryMs);
    }
    if (iRet < 0) {
        DIAG_LOG("SetTempDir error\n");
        Vaprad_Exit(iRet);
    }
    if (bShown)
        g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Initialing...");
    DIAG_LOG("SetTempDir %s\n", strTemp.c_str());
    if (IsInSameDevice(st.Config.GetLocalRoot(), strTemp.c_str()))
        g_pLocalFSM->SetRenameEnable(true);
}

// Sync may run only on the folder it was built for: waits, halted, until the root is there
// and its marker holds the recorded id (or the user confirmed the folder).
void WaitForRightRoot(DaemonState &st)
{
    const char *pszRoot = st.Config.GetLocalRoot();
    for (;;) {
        RootCheck eCheck = Root_Check(pszRoot);
        if (eCheck == kRootOk)
            break;
        if (Guard_Get().eHalt != Root_HaltOf(eCheck))
            DIAG_LOG("Sync halted: %s\n", Guard_HaltText(Root_HaltOf(eCheck)));
        g_StatusM.Remove(&st.iStatusSlot);
        Guard_SetHalted(Root_HaltOf(eCheck));
        Guard_UpdateRows();
        Guard_ApplyRequests(pszRoot);
        WaitOrStop(st, kMainLoopMs);
    }
    if (Guard_IsHalted()) {
        DIAG_LOG("Sync folder %s is the right one: sync goes on\n", pszRoot);
        Guard_ClearHalted();
        Guard_UpdateRows();
        g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Initialing...");
    }
}

// Start-up step 18: the two indexers. From here on shared objects are never released.
void StartIndexers(DaemonState &st)
{
    st.bWorkersStarted = true;
    StartThread(LocalTableUpdater, "local indexer");
    StartThread(RemoteTableUpdater, "remote indexer");
}

namespace {

// Closes a folder of the configuration tree to other users: it becomes 0700 and every file
// in it 0600, folders below it likewise (links and sockets stay as they are). Earlier
// versions left the folder 0775 and its files 0644.
void TightenFolder(int iDirFd, int iDepth)
{
    struct stat st;
    if (fstat(iDirFd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0700)
        fchmod(iDirFd, 0700);
    DIR *pDir = fdopendir(dup(iDirFd));
    if (!pDir)
        return;
    while (struct dirent *pEnt = readdir(pDir)) {
        const char *pszName = pEnt->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0 ||
            fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid())
            continue;
        if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
            fchmodat(iDirFd, pszName, 0600, 0);
        } else if (S_ISDIR(st.st_mode) && iDepth < 16) {
            UniqueFd sub(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.Valid())
                TightenFolder(sub.Get(), iDepth + 1);
        }
    }
    closedir(pDir);
}

void TightenConfFolder(const std::string &strConf)
{
    UniqueFd dir(open(strConf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Valid())
        TightenFolder(dir.Get(), 0);
}

}  // namespace

}  // namespace vaprad

using namespace vaprad;

/* ---------------------------------------------------------------- process set-up */

int Init(const char *pszLogPath)
{
    const char *pszHome = getenv("HOME");
    std::string strConf = ConfFolder();
    if (!pszHome || pszHome[0] != '/') {
        DIAG_LOG("chdir error \n");
        return -1;
    }
    mkdir(strConf.c_str(), 0700);
    DIAG_LOG("Chdir to %s\n", strConf.c_str());
    if (chdir(strConf.c_str()) != 0) {
        DIAG_LOG("chdir error \n");
        return -1;
    }

    g_iLockFD = open("lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_iLockFD < 0) {
        DIAG_LOG("Open Lock FD Error: %s\n", strerror(errno));
        return -1;
    }
    int iAttempt = 0;
    while (flock(g_iLockFD, LOCK_EX | LOCK_NB) != 0) {
        int iErr = errno;
        if (++iAttempt >= kLockAttempts) {
            // Another daemon of this user runs: leave its log, pid, settings and database
            // alone and let it carry on.
            DIAG_LOG("Another vaprad holds %s/lock; this one exits and leaves it running\n", strConf.c_str());
            close(g_iLockFD);
            g_iLockFD = -1;
            return kErrLockHeld;
        }
        if (!Vaprad_Wait(kLockRetryMs))
            return -EINTR;  // stopped while waiting for the lock
        DIAG_LOG("Lock FD Error: %s retry\n", strerror(iErr));
    }

    {
        std::string strSetting = strConf + "/vapra_setting.json";
        Vapra_Setting Config;
        if (Config.Load(strSetting.c_str()) != 0) {
            const char *pszUser = getenv("USER");
            Config.SetDefault(pszUser, pszHome);
            int iRet = Config.Save(strSetting.c_str());
            if (iRet != 0) {
                DIAG_LOG("Save default Configure File error\n");
                return iRet;
            }
        }
    }

    if (pszLogPath) {
        unlink(pszLogPath);
        int iFd = open(pszLogPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (iFd < 0 || dup2(iFd, STDERR_FILENO) < 0) {
            int iErr = errno;
            DIAG_LOG("Open Log File Error %s: %s\n", pszLogPath, strerror(iErr));
            if (iFd >= 0)
                close(iFd);
            return -iErr;
        }
        if (iFd != STDERR_FILENO)
            close(iFd);
    }

    std::string strPid = strConf + "/pid";
    DIAG_LOG("Pid %s %d\n", strPid.c_str(), static_cast<int>(getpid()));
    int iPidFd = open(strPid.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *pPid = iPidFd >= 0 ? fdopen(iPidFd, "w") : nullptr;
    if (!pPid) {
        if (iPidFd >= 0)
            close(iPidFd);
        int iErr = errno;
        DIAG_LOG("open pid file error: %s\n", strerror(iErr));
        return -iErr;
    }
    DIAG_LOG("Pid %d\n", static_cast<int>(getpid()));
    fprintf(pPid, "%d", static_cast<int>(getpid()));
    if (fclose(pPid) != 0) {
        int iErr = errno;
        DIAG_LOG("open pid file error: %s\n", strerror(iErr));
        return -iErr;
    }

    curl_global_init(CURL_GLOBAL_ALL);
    Init_Crypto_Locks();

    snprintf(pszSqlitePath, sizeof(pszSqlitePath), "%s/test.db", strConf.c_str());
    // The database is made here with owner-only rights; its journals take the same.
    int iDb = open(pszSqlitePath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (iDb >= 0)
        close(iDb);
    TightenConfFolder(strConf);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handle_sigpipe;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = handle_sigsegv;
    sigaction(SIGSEGV, &sa, nullptr);
    // SIGINT and SIGTERM: received by the signal thread (StartSignalThread).
    return 0;
}

bool IsInSameDevice(const char *pszA, const char *pszB)
{
    struct stat stA, stB;
    if (!pszA || !pszB || stat(pszA, &stA) != 0 || stat(pszB, &stB) != 0)
        return false;
    return stA.st_dev == stB.st_dev;
}
