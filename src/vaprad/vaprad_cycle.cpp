// The main loop and the sync cycle: the guards looked at every turn (GuardTick), the cycle's
// steps and the planner passes in their order (RunSyncCycle, RunPlannerPasses), and the waits
// and wake-ups of the main loop (Vaprad_Wait, Vaprad_WaitForWork, Vaprad_Wake). Main thread
// only, but for Vaprad_Wake, which any thread calls.
//
// Guards (guard.h): nothing is transferred or deleted while the sync folder is missing, lost
// or not the one synced before (halted), or while the cloud refuses the sign-in; each cycle
// first checks the folder, and deletions that would empty a side wait for the user.
//
#include "vaprad.h"
#include "vaprad_int.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backoff.h"
#include "filetable.h"
#include "guard.h"
#include "guard_state.h"
#include "localfsm.h"
#include "planner.h"
#include "summary.h"
#include "vapra_api.h"
#include "vapra_fsm.h"

namespace vaprad {

char **s_ppszArgv = nullptr;  // the command line, for a restart after a new sign-in

namespace {

// The wake-up of waiting threads. s_iWakes counts wakes; the main loop remembers the count
// it has seen. s_mtxWake is a leaf lock, held only around these two.
std::mutex s_mtxWake;
std::condition_variable s_cvWake;
unsigned long s_iWakes = 0;
unsigned long s_iWakesSeen = 0;  // main thread's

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

}  // namespace

[[noreturn]] void MainLoop(DaemonState &st)
{
    for (;;) {
        if (!g_pLiveAPI->IsInit()) {
            DIAG_LOG("RemoteFSM isn't Init\n");
            Shutdown(st);
        }
        for (;;) {
            DIAG_LOG("SyncStatus %s %s %s\n", bLocalIndexed ? "true" : "false", bRemoteIndexed ? "true" : "false",
                     g_bReSync ? "true" : "false");
            GuardTick(st);
            if (g_bReSync && (bLocalIndexed || bRemoteIndexed) && GuardsAllowSync())
                break;
            g_StatusM.Remove(&st.iStatusSlot);
            WaitForWorkOrStop(st, kMainLoopMs);
        }
        RunSyncCycle(st);
    }
}

}  // namespace vaprad

using namespace vaprad;

/* ---------------------------------------------------------------- the daemon */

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
