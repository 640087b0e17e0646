// What the control library reads from a daemon's status socket (or from whatever answers at
// its path), as the child that connects as the user passes it on: the bytes from a descriptor
// through the real reader with the status table's cap. A table within the cap comes back
// whole; a longer one is refused, never cut or grown past the cap.
#include "fuzz_support.h"

#include "vapra_lib_int.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    int iFd = memfd_create("status", MFD_CLOEXEC);
    FUZZ_CHECK(iFd >= 0);
    FUZZ_CHECK(write(iFd, pData, iSize) == (ssize_t)iSize);
    FUZZ_CHECK(lseek(iFd, 0, SEEK_SET) == 0);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long llDeadline = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + 4000;
    std::string strStatus;
    int iRet = VapraLib_ReadWithin(iFd, llDeadline, VAPRA_MAX_STATUS, strStatus);
    close(iFd);
    if (iSize <= VAPRA_MAX_STATUS) {
        FUZZ_CHECK(iRet == 0);
        FUZZ_CHECK(strStatus == std::string(reinterpret_cast<const char *>(pData), iSize));
    } else {
        FUZZ_CHECK(iRet == -E2BIG);
        FUZZ_CHECK(strStatus.size() <= VAPRA_MAX_STATUS);
    }
    return 0;
}
