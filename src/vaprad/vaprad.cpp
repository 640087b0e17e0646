// The daemon's spine: its globals, and Vaprad_Main, which runs the start-up steps
// (vaprad_startup.cpp) in their order and then the main loop (vaprad_cycle.cpp). The stop
// signals and the exit paths are in vaprad_signals.cpp; what the parts share, in vaprad_int.h.
// Only the globals' definitions and the order of the daemon's life belong here.
#include "vaprad.h"
#include "vaprad_int.h"

#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "localfsm.h"
#include "vapra_api.h"
#include "vapra_fsm.h"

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

using namespace vaprad;

/* ---------------------------------------------------------------- the daemon */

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
