// The stop signals and the exit paths: the signal thread and the handlers, the
// async-signal-safe diagnostic line, and the ways the main thread ends the process
// (Shutdown, a stop while waiting, Vaprad_Exit). Nothing here starts work or touches the sync
// database but to close it before the indexers run.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread and received by one thread that
// waits for them synchronously. It logs, raises g_bStopping and leaves the rest to the main
// thread, which waits for the executers' running tasks at its next wait and ends the process
// with Vaprad_Exit. Nothing shared is released while other threads may still use it: once
// the indexers run, the process ends without freeing the database, managers or board.
#include "vaprad.h"
#include "vaprad_int.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "filetable.h"
#include "localfsm.h"
#include "summary.h"
#include "vapra_api.h"
#include "vapra_fsm.h"

namespace vaprad {

long s_lUtcOffset = 0;  // local time offset for the lines written inside signal handlers

namespace {

std::atomic<bool> s_bExiting(false);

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

// Writes "[vaprad_signals.cpp:LINE]-[HH:MM:SS]->\t" + pszText + iSig + "\n" to standard error.
void SafeDiag(int iLine, const char *pszText, int iSig)
{
    int iSavedErrno = errno;
    SafeLine line;
    long lNow = (static_cast<long>(time(nullptr)) + s_lUtcOffset) % 86400;
    if (lNow < 0)
        lNow += 86400;
    line.Text("[vaprad_signals.cpp:");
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace vaprad

using namespace vaprad;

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

void handle_sigpipe(int iSig) { SafeDiag(__LINE__, "Handle SIGPIPE Signal ", iSig); }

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
