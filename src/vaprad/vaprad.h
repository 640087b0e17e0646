// The sync daemon's globals, its process set-up and its life: start-up steps, the main loop,
// stop signals and the common exit path. Every daemon module (indexers, planner, tasks,
// status server, settings watcher) works through the globals declared here.
//
// Cross-thread flags are atomic booleans: every use keeps plain bool syntax, and setting one
// of the main loop's flags wakes the main loop at once (WakeFlag). The process
// never returns from main while other threads run: it ends through Vaprad_Exit, which
// releases nothing another thread could still touch (see docs/HACKING.md, "Stopping").
#ifndef VAPRAD_H
#define VAPRAD_H

#include <stdint.h>

#include <atomic>

#include "vapra_util.h"

class LocalFSM;
class VapraApiFSM;
class LiveAPI;

/* ---------------------------------------------------------------- waking the main loop */

// Wakes every Vaprad_WaitForWork (and lets Vaprad_Wait look at g_bStopping again).
void Vaprad_Wake();

// An atomic bool whose setting to true wakes the main loop: the flags that mean "a cycle may
// be due" and the stop flag, so the loop reacts when work is flagged, not at its next tick.
class WakeFlag
{
public:
    explicit WakeFlag(bool b) : bValue(b) {}
    WakeFlag(const WakeFlag &) = delete;
    WakeFlag &operator=(const WakeFlag &) = delete;
    WakeFlag &operator=(bool b)
    {
        bValue.store(b);
        if (b)
            Vaprad_Wake();
        return *this;
    }
    operator bool() const { return bValue.load(); }
    bool load() const { return bValue.load(); }

private:
    std::atomic<bool> bValue;
};

/* ---------------------------------------------------------------- globals */

// Constructed before main in this order (status board, g_Executer, TransferExecuter).
extern StatusManagement g_StatusM;  // the status board, written by every thread
extern Executer g_Executer;         // folder-creation and delete tasks
extern Executer TransferExecuter;   // upload, download, update and verify tasks

extern LocalFSM *g_pLocalFSM;     // manager of the local sync folder (main thread creates it)
extern VapraApiFSM *g_pVapraFSM;  // manager of the cloud container (main thread creates it)
extern LiveAPI *g_pLiveAPI;       // the user's cloud session (main thread creates it)

extern char pszSqlitePath[4096];  // $HOME/.vapra/test.db
extern int g_iLockFD;             // descriptor of $HOME/.vapra/lock, -1 while not open

// Set by indexers and tasks when a sync cycle is wanted; cleared by the main loop.
extern WakeFlag g_bReSync;
// Set by planner passes when the running cycle must stop; cleared by the main loop.
extern std::atomic<bool> g_bReIndex;
// The RemoteFiles / LocalFiles table is complete (set by the remote / local indexer).
extern WakeFlag bRemoteIndexed;
extern WakeFlag bLocalIndexed;
// Largest file to synchronise in bytes (size_limit * 1 MiB); 0 = no limit.
extern int64_t g_iFileSizeLimit;

// Set once a stop signal arrived. Long-running loops may look at it to end early; the main
// thread ends at its next wait, which it leaves at once.
extern WakeFlag g_bStopping;

/* ---------------------------------------------------------------- fixed waits (ms, unscaled) */

const long kMainLoopMs = 1000;      // idle loop and sync-folder poll
const long kAuthRetryMs = 20000;    // pause after a failed or refused authorisation
const long kLockRetryMs = 100;      // between attempts on the daemon lock
const int kLockAttempts = 100;      // attempts on the daemon lock in all
const time_t kReListSeconds = 600;  // longest wait for the other index between cycles
const long kStopGraceMs = 30000;    // how long a stop waits for running tasks
const int kTransferSlots = 8;       // TransferExecuter's slots unless "transfer_slots" says

// The status text of a temporary folder that was refused: another user could reach it.
const char kTempFolderRefused[] = "Temporary Folder is not safe.";
// The status text of a file larger than the cloud can hold (its store offers no large objects).
const char kTooLargeForCloud[] = "File too large for this cloud.";

/* ---------------------------------------------------------------- life */

// Process set-up: configuration folder (0700, it and the files in it closed to others
// again), lock, default settings, log file, pid file, curl, crypto locks, signal handling.
// 0, or negative after logging the cause. Without the lock after all attempts it returns -11
// and has changed nothing of the running daemon.
int Init(const char *pszLogPath);
// GetVolumeID (the NAS volume number of a path) is a file helper of vapra_util.h.
// True when stat succeeds on both paths and they are on the same device.
bool IsInSameDevice(const char *pszA, const char *pszB);

// Stop signals are received by a dedicated thread that waits for them synchronously and
// then calls these; SIGPIPE and SIGSEGV are ordinary asynchronous handlers that write their
// line with async-signal-safe calls only.
void handle_sigterm(int iSig);
void handle_sigint(int iSig);
void handle_sigpipe(int iSig);
void handle_sigsegv(int iSig);

// The whole daemon: start-up, main loop and shutdown. Never returns: it ends the process.
[[noreturn]] void Vaprad_Main(int argc, char **argv);

// Ends the process with iStatus after flushing the log. The first caller wins; a second
// caller (another thread) blocks until the process is gone. Use it instead of exit(): exit
// would destroy the status board and executers while other threads still use them.
[[noreturn]] void Vaprad_Exit(int iStatus);

// Sleeps Vapra_ScaledMs(lMs), waking early when a stop was asked for. False when stopping.
bool Vaprad_Wait(long lMs);
// The main loop's wait: like Vaprad_Wait, and also ends as soon as a WakeFlag was set since
// the last call returned (a wake that came while the caller was busy is not lost).
bool Vaprad_WaitForWork(long lMs);

#endif
