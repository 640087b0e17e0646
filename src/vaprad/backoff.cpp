// Back-off of paths that keep failing: see backoff.h. The clock is a monotonic one in
// milliseconds; WaitingPaths lives only as long as the process, so its times never outlive it.
#include "backoff.h"

#include <time.h>

#include "filetable.h"
#include "localfsm_int.h"
#include "summary.h"
#include "vapra_util.h"
#include "vaprad.h"

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int s_iReportSlot = -1;  // the status row; touched by the main loop only

}  // namespace

void Backoff_Failed(const char *pszPath, const char *pszWhy)
{
    if (!pszPath)
        return;
    long long llNow = NowMs();
    long long llFirst = Vapra_ScaledMs(kBackoffFirstMs);
    long long llMax = Vapra_ScaledMs(kBackoffMaxMs);
    // The pause doubles with every failure already counted: first, 2 x first, 4 x first ...
    Lock guard(GetFileTableMutex());
    SendQuery(nullptr,
              "INSERT INTO WaitingPaths (PATH, UNTIL, FAILS, WHY) VALUES ('%q', %lld, 1, '%q') "
              "ON CONFLICT(PATH) DO UPDATE SET UNTIL = %lld + MIN(%lld, %lld << MIN(FAILS, 30)), "
              "FAILS = FAILS + 1, WHY = excluded.WHY;",
              pszPath, llNow + llFirst, pszWhy ? pszWhy : "", llNow, llMax, llFirst);
    Summary_Touch();
    TableList *pList = nullptr;
    SendQuery(&pList, "SELECT FAILS, UNTIL FROM WaitingPaths WHERE PATH = '%q';", pszPath);
    if (pList && pList->iCol >= 2 && pList->ppszColValue[0] && pList->ppszColValue[1])
        DIAG_LOG("%s failed %s times (%s): next try in %lld s\n", pszPath, pList->ppszColValue[0],
                 pszWhy ? pszWhy : "", (atoll(pList->ppszColValue[1]) - llNow + 999) / 1000);
    delete pList;
}

void Backoff_Changing(const char *pszPath)
{
    if (!pszPath)
        return;
    long long llUntil = NowMs() + LocalFSM_QuietMs();
    SendQuery(nullptr,
              "INSERT INTO WaitingPaths (PATH, UNTIL, FAILS, WHY) VALUES ('%q', %lld, 0, 'changing') "
              "ON CONFLICT(PATH) DO UPDATE SET UNTIL = MAX(UNTIL, excluded.UNTIL);",
              pszPath, llUntil);
}

void Backoff_Succeeded(const char *pszPath)
{
    if (!pszPath)
        return;
    SendQuery(nullptr, "DELETE FROM WaitingPaths WHERE PATH = '%q';", pszPath);
    Summary_PathSettled(pszPath);
}

bool Backoff_IsWaiting(const char *pszPath)
{
    return pszPath &&
           GetResultNumber("FROM WaitingPaths WHERE PATH = '%q' AND UNTIL > %lld;", pszPath, NowMs()) > 0;
}

int Backoff_Report()
{
    // A path gone from both sides has nothing left to fail.
    SendQuery(nullptr, "DELETE FROM WaitingPaths WHERE PATH NOT IN (SELECT PATH FROM LocalFiles) AND PATH NOT IN "
                       "(SELECT PATH FROM RemoteFiles);");
    int iCount = GetResultNumber("FROM WaitingPaths WHERE FAILS > 0;");
    if (iCount > 0)
        g_StatusM.Add(&s_iReportSlot, StatusManagement::Bottom, "%d files could not be synced yet: retrying later",
                      iCount);
    else
        g_StatusM.Remove(&s_iReportSlot);
    return iCount < 0 ? 0 : iCount;
}

std::string BackoffNotWaiting(const char *pszColumn)
{
    return std::string(pszColumn) + " NOT IN (SELECT PATH FROM WaitingPaths WHERE UNTIL > " +
           std::to_string(NowMs()) + ")";
}
