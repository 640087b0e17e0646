// What the daemon's sources share: vaprad.cpp (the globals, Vaprad_Main), vaprad_startup.cpp
// (Init, the start-up steps), vaprad_signals.cpp (the stop signals, the exit paths) and
// vaprad_cycle.cpp (the main loop, the sync cycle, the waits). Not part of the daemon's
// interface; in a namespace of its own so the names stay the daemon's.
#ifndef VAPRAD_INT_H
#define VAPRAD_INT_H

#include <time.h>

#include <string>

#include "vapra_util.h"

namespace vaprad {

// The main thread's own state; no other thread touches it.
struct DaemonState {
    Vapra_Setting Config;      // loaded once at start, never reloaded here
    int iStatusSlot = -1;      // the main thread's row on the status board
    time_t tLastSyncTime = 0;  // start of the last sync cycle, seconds
    std::string strHome;
    std::string strUser;
    std::string strSettingPath;  // $HOME/.vapra/vapra_setting.json
    std::string strTimeMapPath;  // $HOME/.vapra/time_map
    bool bDatabaseOpen = false;
    bool bWorkersStarted = false;  // indexers run: shared objects are never released
};

// $HOME/.vapra (vaprad_startup.cpp).
std::string ConfFolder();

// Local time offset for the lines written inside signal handlers (vaprad_signals.cpp); set
// by Vaprad_Main before any signal can come.
extern long s_lUtcOffset;
// The command line, for a restart after a new sign-in (vaprad_cycle.cpp); set by Vaprad_Main.
extern char **s_ppszArgv;

/* ------------------------------------------------ vaprad_signals.cpp */

// Blocks the stop signals in the calling thread (and so in every thread it creates later)
// and starts the thread that receives them. Must run before any other thread exists.
void StartSignalThread();
// The common exit path of main: releases shared objects only before the indexers started.
[[noreturn]] void Shutdown(DaemonState &st);
// Waits, or stops the daemon when a stop was asked for.
void WaitOrStop(DaemonState &st, long lMs);
// The main loop's wait: ends early when work is flagged.
void WaitForWorkOrStop(DaemonState &st, long lMs);

/* ------------------------------------------------ vaprad_startup.cpp, in their order */

void StartStatusServer(DaemonState &st);
bool LoadSettings(DaemonState &st);  // false when the daemon must stop
void StartSettingsWatcher(DaemonState &st);
void WaitForSyncFolder(DaemonState &st);
void CreateManagers(DaemonState &st);
void Authorise(DaemonState &st);
void OpenDatabase(DaemonState &st);
void PrepareRemoteManager(DaemonState &st);
void WaitForRightRoot(DaemonState &st);
void StartIndexers(DaemonState &st);
// Whether $HOME/.vapra/auth.json holds a refresh token (a sign-in stored one).
bool AuthFileHasToken(DaemonState &st);

/* ------------------------------------------------ vaprad_cycle.cpp */

// The main loop: a sync cycle whenever one is due and the guards allow it. Never returns.
[[noreturn]] void MainLoop(DaemonState &st);

}  // namespace vaprad

#endif
