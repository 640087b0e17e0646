// Test-time scaling of the daemon's fixed waits. $VAPRA_TIME_SCALE, a number in (0, 1],
// multiplies every wait that goes through Vapra_ScaledMs; anything else counts as 1, so a
// production daemon always waits the full time.
#include "vapra_util.h"

#include <math.h>
#include <stdlib.h>

namespace {

double ReadScale()
{
    const char *pszScale = getenv("VAPRA_TIME_SCALE");
    if (!pszScale || !*pszScale)
        return 1.0;
    char *pszEnd = nullptr;
    double dScale = strtod(pszScale, &pszEnd);
    if (!pszEnd || *pszEnd != '\0' || !(dScale > 0.0) || dScale > 1.0 || !isfinite(dScale))
        return 1.0;
    return dScale;
}

}  // namespace

long Vapra_ScaledMs(long lMs)
{
    static const double dScale = ReadScale();  // thread-safe one-time initialisation
    if (lMs <= 0)
        return lMs;
    long lScaled = static_cast<long>(llround(static_cast<double>(lMs) * dScale));
    return lScaled < 1 ? 1 : lScaled;
}

void Vapra_SleepMs(long lMs)
{
    long lScaled = Vapra_ScaledMs(lMs);
    if (lScaled <= 0)
        return;
    struct timespec ts = {lScaled / 1000, (lScaled % 1000) * 1000000L};
    int iSavedErrno = errno;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    errno = iSavedErrno;
}
