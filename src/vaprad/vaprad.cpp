// The daemon's spine: its globals, process set-up (Init), the start-up steps, the main loop
// that runs sync cycles, the stop signals and the common exit path.
//
// Guards (guard.h): nothing is transferred or deleted while the sync folder is missing, lost
// or not the one synced before (halted), or while the cloud refuses the sign-in; each cycle
// first checks the folder, and deletions that would empty a side wait for the user.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread and received by one thread that
// waits for them synchronously. It logs, raises g_bStopping and leaves the rest to the main
// thread, which waits for the executers' running tasks at its next wait and ends the process
// with Vaprad_Exit. Nothing shared is released while other threads may still use it: once
// the indexers run, the process ends without freeing the database, managers or board.
#include "vaprad.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "backoff.h"
#include "filetable.h"
#include "guard.h"
#include "guard_state.h"
#include "host.h"
#include "local_indexer.h"
#include "localfsm.h"
#include "planner.h"
#include "remote_indexer.h"
#include "request_watcher.h"
#include "status_server.h"
#include "summary.h"
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_owners.h"

/* ---------------------------------------------------------------- globals */

// Defined together so that they are built in this order and, were they ever destroyed,
// destroyed in the reverse one.
StatusManagement g_StatusM;
Executer g_Executer;
Executer TransferExecuter;

LocalFSM *g_pLocalFSM = nullptr;
VapraApiFSM *g_pVapraFSM = nullptr;
LiveAPI *g_pLiveAPI = nullptr;

char pszSqlitePath[4096];
int g_iLockFD = -1;

WakeFlag g_bReSync(false);
std::atomic<bool> g_bReIndex(false);
WakeFlag bRemoteIndexed(false);
WakeFlag bLocalIndexed(false);
int64_t g_iFileSizeLimit = 0;

WakeFlag g_bStopping(false);

namespace {

// The executers' end hook: the work a task left (a verification of its path) is looked at.
void WakeAfterTask() { g_bReSync = true; }

// The main thread's own state; no other thread touches it.
struct DaemonState {
    Vapra_Setting Config;          // loaded once at start, never reloaded here
    int iStatusSlot = -1;          // the main thread's row on the status board
    time_t tLastSyncTime = 0;      // start of the last sync cycle, seconds
    std::string strHome;
    std::string strUser;
    std::string strSettingPath;    // $HOME/.vapra/vapra_setting.json
    std::string strTimeMapPath;    // $HOME/.vapra/time_map
    bool bDatabaseOpen = false;
    bool bWorkersStarted = false;  // indexers run: shared objects are never released
};

std::string ConfFolder()
{
    const char *pszHome = getenv("HOME");
    return std::string(pszHome ? pszHome : "") + "/.vapra";
}

std::atomic<bool> s_bExiting(false);

// The wake-up of waiting threads. s_iWakes counts wakes; the main loop remembers the count
// it has seen. s_mtxWake is a leaf lock, held only around these two.
std::mutex s_mtxWake;
std::condition_variable s_cvWake;
unsigned long s_iWakes = 0;
unsigned long s_iWakesSeen = 0;  // main thread's
long s_lUtcOffset = 0;  // local time offset for the lines written inside signal handlers
char **s_ppszArgv = nullptr;  // the command line, for a restart after a new sign-in

/* ------------------------------------------------ async-signal-safe diagnostic line */

// Appends text or a number to a fixed buffer; only async-signal-safe work.
struct SafeLine {
    char sz[256];
    size_t n = 0;
    void Text(const char *p)
    {
        while (*p && n < sizeof(sz) - 1)
            sz[n++] = *p++;
    }
    void Number(long l, int iWidth, char cPad)
    {
        char szDigits[24];
        int i = 0;
        bool bNeg = l < 0;
        unsigned long u = bNeg ? 0UL - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
        do {
            szDigits[i++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && i < 20);
        if (bNeg)
            szDigits[i++] = '-';
        for (int w = i; w < iWidth && n < sizeof(sz) - 1; ++w)
            sz[n++] = cPad;
        while (i > 0 && n < sizeof(sz) - 1)
            sz[n++] = szDigits[--i];
    }
};

// Writes "[vaprad.cpp:LINE]-[HH:MM:SS]->\t" + pszText + iSig + "\n" to standard error.
void SafeDiag(int iLine, const char *pszText, int iSig)
{
    int iSavedErrno = errno;
    SafeLine line;
    long lNow = (static_cast<long>(time(nullptr)) + s_lUtcOffset) % 86400;
    if (lNow < 0)
        lNow += 86400;
    line.Text("[vaprad.cpp:");
    line.Number(iLine, 4, ' ');
    line.Text("]-[");
    line.Number(lNow / 3600, 2, '0');
    line.Text(":");
    line.Number(lNow / 60 % 60, 2, '0');
    line.Text(":");
    line.Number(lNow % 60, 2, '0');
    line.Text("]->\t");
    line.Text(pszText);
    line.Number(iSig, 0, ' ');
    line.Text("\n");
    ssize_t r = write(STDERR_FILENO, line.sz, line.n);
    (void)r;
    errno = iSavedErrno;
}

/* ------------------------------------------------ stop signals */

void *SignalWaiter(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
        int iSig = 0;
        if (sigwait(&set, &iSig) != 0)
            continue;
        if (iSig == SIGTERM)
            handle_sigterm(iSig);
        else
            handle_sigint(iSig);
    }
    return nullptr;
}

// Blocks the stop signals in the calling thread (and so in every thread it creates later)
// and starts the thread that receives them. Must run before any other thread exists.
void StartSignalThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal is discarded even while blocked, and a shell starts background jobs
    // with SIGINT ignored: take the default disposition so that sigwait receives both.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_t tid;
    int iRet = pthread_create(&tid, nullptr, SignalWaiter, nullptr);
    if (iRet != 0) {
        // Without the thread the signals must still end the daemon: take the default action.
        DIAG_LOG("Create signal thread error: %s\n", strerror(iRet));
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(tid);
}

// The signal thread's part of a stop: the main thread normally ends the process after the
// running tasks; if it cannot get there in time the process ends without them (a task cut
// off leaves nothing half-written: transfers land through temporary files).
[[noreturn]] void StopBySignal()
{
    g_bStopping = true;
    g_bReIndex = true;  // a running sync cycle ends after its current pass
    long lLeft = Vapra_ScaledMs(kStopGraceMs);
    while (lLeft > 0) {
        struct timespec ts = {0, 20 * 1000000L};
        nanosleep(&ts, nullptr);
        lLeft -= 20;
    }
    DIAG_LOG("Tasks still running after %ld ms, stopping without them\n", Vapra_ScaledMs(kStopGraceMs));
    Vaprad_Exit(0);
}

/* ------------------------------------------------ exit paths of the main thread */

// A stop signal arrived: wait for running tasks, then end with status 0.
[[noreturn]] void StopMain(DaemonState &st)
{
    DIAG_LOG("Waiting for %d running tasks\n", TransferExecuter.RunningTasks() + g_Executer.RunningTasks());
    TransferExecuter.JoinAll();
    g_Executer.JoinAll();
    Vaprad_Exit(0);
}

// The common exit path of main. Shared objects are released only while no other thread
// can use them, that is before the indexers were started.
[[noreturn]] void Shutdown(DaemonState &st)
{
    if (!st.bWorkersStarted) {
        if (st.bDatabaseOpen)
            DeinitFilesTables();
        Kill_Crypto_Locks();
        if (g_iLockFD >= 0) {
            flock(g_iLockFD, LOCK_UN);
            close(g_iLockFD);
            g_iLockFD = -1;
        }
        delete g_pLocalFSM;
        g_pLocalFSM = nullptr;
        delete g_pVapraFSM;
        g_pVapraFSM = nullptr;
        delete g_pLiveAPI;
        g_pLiveAPI = nullptr;
    }
    TransferExecuter.JoinAll();
    g_Executer.JoinAll();
    Vaprad_Exit(0);
}

// Waits, or stops the daemon when a stop was asked for.
void WaitOrStop(DaemonState &st, long lMs)
{
    Summary_Tick();
    if (!Vaprad_Wait(lMs))
        StopMain(st);
}

// The main loop's wait: ends early when work is flagged.
void WaitForWorkOrStop(DaemonState &st, long lMs)
{
    Summary_Tick();
    if (!Vaprad_WaitForWork(lMs))
        StopMain(st);
}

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

// A problem the daemon waits out, shown on the status board in the main thread's row.
void ShowWaitRow(DaemonState &st, const char *pszText)
{
    g_StatusM.Add(&st.iStatusSlot, StatusManagement::Mid,
                  "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
                  "<td style=\"width:175px \"><pre>%s</pre></td>",
                  "ERROR", "\u2716", pszText);
}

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

/* ------------------------------------------------ guards in the main loop */

// The session lost its refresh token (the server refused it): signed out. A new sign-in
// restarts the daemon in place (same process id, same lock), which resumes from the kept
// records, or resets them when another account signed in, as at every start.
[[noreturn]] void RestartAfterSignIn(DaemonState &st)
{
    DIAG_LOG("Signed in again: restarting to resume from the kept records\n");
    {
        // No statement or transaction of another thread is half done at the exec.
        Lock db(GetFileTableMutex());
        fflush(stdout);
        fflush(stderr);
        if (s_ppszArgv)
            execv("/proc/self/exe", s_ppszArgv);
    }
    DIAG_LOG("Restart error: %s\n", strerror(errno));
    Shutdown(st);
}

// One look at the guards, every main-loop turn and right before each cycle: the sign-in, the
// front ends' requests and the sync folder's identity. A halt that clears makes the local
// indexer start afresh (what it saw at the root's path may not be the folder).
void GuardTick(DaemonState &st)
{
    const char *pszRoot = st.Config.GetLocalRoot();
    if (!g_pLiveAPI->HasRefreshToken()) {
        if (!Guard_Get().bSignedOut)
            DIAG_LOG("Signed out: nothing is synced until the next sign-in\n");
        Guard_SetSignedOut(true);
        if (AuthFileHasToken(st))
            RestartAfterSignIn(st);
    }
    if (Guard_ApplyRequests(pszRoot))
        g_bReSync = true;
    RootCheck eCheck = Root_Check(pszRoot);
    if (eCheck != kRootOk) {
        if (Guard_Get().eHalt != Root_HaltOf(eCheck))
            DIAG_LOG("Sync halted: %s\n", Guard_HaltText(Root_HaltOf(eCheck)));
        Guard_SetHalted(Root_HaltOf(eCheck));
    } else if (Guard_IsHalted()) {
        DIAG_LOG("Sync folder %s is back: indexing it anew\n", pszRoot);
        {
            Lock db(GetFileTableMutex());  // not in the middle of a full index
            bLocalIndexed = false;
            g_pLocalFSM->ResetEvent();
        }
        Guard_ClearHalted();
        g_bReSync = true;
    }
    Guard_UpdateRows();
}

// Sync cycles may run: nothing halted, signed in.
bool GuardsAllowSync()
{
    GuardState gs = Guard_Get();
    return gs.eHalt == kHaltNone && !gs.bSignedOut;
}

/* ------------------------------------------------ the sync cycle */

// Planner passes 1 to 10 in their fixed order; each runs only under its condition, and
// after each pass that ran a set g_bReIndex ends the cycle. True when it ended early.
bool RunPlannerPasses(DaemonState &st)
{
    const bool bUp = st.Config.IsUploadEnabled();
    const bool bDown = st.Config.IsDownloadEnabled();
    const bool bDelRemote = st.Config.IsRemoteDeleteEnabled();
    const bool bDelLocal = st.Config.IsLocalDeleteEnabled();
    FileSystemManager *pRemote = g_pVapraFSM;
    FileSystemManager *pLocal = g_pLocalFSM;

    if (bDown && bLocalIndexed && (FindModifiedFiles("RemoteFiles"), g_bReIndex))
        return true;
    if (bUp && bRemoteIndexed && (FindModifiedFiles("LocalFiles"), g_bReIndex))
        return true;
    if (bUp && bRemoteIndexed && (FindNewFolders("LocalFiles", "RemoteFiles", "SyncFiles", pRemote), g_bReIndex))
        return true;
    if (bDown && bLocalIndexed && (FindNewFolders("RemoteFiles", "LocalFiles", "SyncFiles", pLocal), g_bReIndex))
        return true;
    if (bUp && bRemoteIndexed && (FindNewFiles("LocalFiles", "RemoteFiles"), g_bReIndex))
        return true;
    if (bDown && bLocalIndexed && (FindNewFiles("RemoteFiles", "LocalFiles"), g_bReIndex))
        return true;
    const bool bBoth = bLocalIndexed && bRemoteIndexed;
    if (!bBoth)
        return false;
    // Before the first deletion: the folder must still be the right one, and a side whose
    // deletions would empty it (or most of it) waits for the user.
    if (!GuardsAllowSync())
        return true;
    time_t tNow = time(nullptr);
    const bool bDelRemoteOk = Hold_AllowDeletions(kSideRemote, bUp && bDelRemote, tNow);
    const bool bDelLocalOk = Hold_AllowDeletions(kSideLocal, bDown && bDelLocal, tNow);
    Guard_UpdateRows();
    struct AfterDeletions {
        ~AfterDeletions() { Hold_AfterDeletions(); }
    } after;
    if (bDelRemoteOk && (FindDelFolders("LocalFiles", "RemoteFiles", "SyncFiles", pRemote), g_bReIndex))
        return true;
    if (bDelLocalOk && (FindDelFolders("RemoteFiles", "LocalFiles", "SyncFiles", pLocal), g_bReIndex))
        return true;
    if (bDelRemoteOk) {
        DIAG_LOG("Find Local Deleted Files\n");
        FindDelFiles("LocalFiles", "RemoteFiles", "SyncFiles", pRemote);
        if (g_bReIndex)
            return true;
    }
    if (bDelLocalOk) {
        DIAG_LOG("Find Remote Deleted Files\n");
        FindDelFiles("RemoteFiles", "LocalFiles", "SyncFiles", pLocal);
        if (g_bReIndex)
            return true;
    }
    return false;
}

// One sync cycle (main loop step 4). Returns to the loop's entry afterwards.
void RunSyncCycle(DaemonState &st)
{
    // Wait for the other index, at most the (scaled) re-list interval after the last cycle.
    for (;;) {
        long long llElapsedMs = static_cast<long long>(time(nullptr) - st.tLastSyncTime) * 1000;
        if (llElapsedMs >= Vapra_ScaledMs(kReListSeconds * 1000) || (bLocalIndexed && bRemoteIndexed))
            break;
        WaitForWorkOrStop(st, kMainLoopMs);
        DIAG_LOG("Sleep @%lld\n", static_cast<long long>(time(nullptr)));
    }
    st.tLastSyncTime = time(nullptr);
    g_bReIndex = false;
    if (bLocalIndexed && bRemoteIndexed) {
        DIAG_LOG("Set g_bReSync false\n");
        g_bReSync = false;
    }
    g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Finding Modification...");
    if (bLocalIndexed && bRemoteIndexed)
        UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles");
    CleanDeleteSyncData(st.Config.IsLocalDeleteEnabled(), st.Config.IsRemoteDeleteEnabled());
    DIAG_LOG("List over\n");
    DIAG_LOG("Update Files\n");
    g_StatusM.Remove(&st.iStatusSlot);
    Backoff_Report();
    // Files whose identity left their record within the same second: a digest decides, on
    // task threads, while the cycle goes on.
    if (bLocalIndexed && bRemoteIndexed)
        CheckLocalDigests();
    if (st.Config.IsDownloadEnabled() && bLocalIndexed && VerifyFiles() != 0) {
        g_bReSync = true;
        return;
    }
    if (RunPlannerPasses(st))
        return;
    st.tLastSyncTime = time(nullptr);
}

[[noreturn]] void MainLoop(DaemonState &st)
{
    for (;;) {
        if (!g_pLiveAPI->IsInit()) {
            DIAG_LOG("RemoteFSM isn't Init\n");
            Shutdown(st);
        }
        for (;;) {
            DIAG_LOG("SyncStatus %s %s %s\n", bLocalIndexed ? "true" : "false",
                     bRemoteIndexed ? "true" : "false", g_bReSync ? "true" : "false");
            GuardTick(st);
            if (g_bReSync && (bLocalIndexed || bRemoteIndexed) && GuardsAllowSync())
                break;
            g_StatusM.Remove(&st.iStatusSlot);
            WaitForWorkOrStop(st, kMainLoopMs);
        }
        RunSyncCycle(st);
    }
}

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

/* ---------------------------------------------------------------- signals */

void handle_sigterm(int iSig)
{
    DIAG_LOG("Daemon stop by User %d\n", iSig);
    StopBySignal();
}

void handle_sigint(int iSig)
{
    DIAG_LOG("Daemon stop by user %d\n", iSig);
    StopBySignal();
}

void handle_sigpipe(int iSig)
{
    SafeDiag(__LINE__, "Handle SIGPIPE Signal ", iSig);
}

void handle_sigsegv(int iSig)
{
    SafeDiag(__LINE__, "Daemon stop by SIGSEGV ", iSig);
    kill(getpid(), SIGQUIT);
    _exit(-(iSig + 127));
}

/* ---------------------------------------------------------------- the daemon */

void Vaprad_Exit(int iStatus)
{
    if (s_bExiting.exchange(true)) {
        for (;;)
            pause();
    }
    fflush(stdout);
    fflush(stderr);
    _exit(iStatus);
}

void Vaprad_Wake()
{
    {
        std::lock_guard<std::mutex> guard(s_mtxWake);
        ++s_iWakes;
    }
    s_cvWake.notify_all();
    Summary_Touch();  // what wakes the main loop may change the summary too
}

bool Vaprad_Wait(long lMs)
{
    std::unique_lock<std::mutex> lock(s_mtxWake);
    s_cvWake.wait_for(lock, std::chrono::milliseconds(Vapra_ScaledMs(lMs)), [] { return g_bStopping.load(); });
    return !g_bStopping;
}

bool Vaprad_WaitForWork(long lMs)
{
    std::unique_lock<std::mutex> lock(s_mtxWake);
    s_cvWake.wait_for(lock, std::chrono::milliseconds(Vapra_ScaledMs(lMs)),
                      [] { return g_bStopping.load() || s_iWakes != s_iWakesSeen; });
    s_iWakesSeen = s_iWakes;
    return !g_bStopping;
}

void Vaprad_Main(int argc, char **argv)
{
    s_ppszArgv = argv;
    StartSignalThread();
    {
        time_t tNow = time(nullptr);
        struct tm tmNow;
        localtime_r(&tNow, &tmNow);
        s_lUtcOffset = tmNow.tm_gmtoff;
    }

    DaemonState st;
    g_StatusM.Add(&st.iStatusSlot, StatusManagement::Top, "Initialing...");

    const char *pszLogPath = argc >= 2 ? argv[1] : nullptr;
    const char *pszHome = getenv("HOME");
    const char *pszUser = getenv("USER");
    st.strHome = pszHome ? pszHome : "";
    if (pszUser) {
        st.strUser = pszUser;
    } else if (struct passwd *pw = getpwuid(getuid())) {
        st.strUser = pw->pw_name;
    }
    st.strSettingPath = ConfFolder() + "/vapra_setting.json";
    st.strTimeMapPath = ConfFolder() + "/time_map";

    if (Init(pszLogPath) < 0) {
        DIAG_LOG("Initialize Error.\n");
        Shutdown(st);
    }
    StartStatusServer(st);
    if (!LoadSettings(st))
        Shutdown(st);
    StartSettingsWatcher(st);
    WaitForSyncFolder(st);
    CreateManagers(st);
    Authorise(st);
    OpenDatabase(st);
    PrepareRemoteManager(st);
    WaitForRightRoot(st);
    StartIndexers(st);
    MainLoop(st);
}
