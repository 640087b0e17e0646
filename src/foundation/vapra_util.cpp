// The diagnostic line and the recursive mutex initialiser. Nothing here may change the
// caller's control flow or errno: a failed write or reposition is ignored.
#include "vapra_util.h"

#include <stdarg.h>

void Diag_Write(const char *pszFile, int iLine, const char *pszFormat, ...)
{
    int iSavedErrno = errno;
    char szTime[4096];
    time_t tNow = time(nullptr);
    struct tm tmNow;
    localtime_r(&tNow, &tmNow);
    strftime(szTime, sizeof(szTime), "%H:%M:%S", &tmNow);

    fprintf(stderr, "[%s:%4d]-[%s]->\t", pszFile, iLine, szTime);
    va_list ap;
    va_start(ap, pszFormat);
    errno = iSavedErrno;  // a "%m" in the message still sees the caller's errno
    vfprintf(stderr, pszFormat, ap);
    va_end(ap);
    fflush(stderr);

    long lPos = ftell(stderr);
    if (lPos > DIAG_REWIND_LIMIT)
        fseek(stderr, 0, SEEK_SET);
    errno = iSavedErrno;
}

int Lock::Init(pthread_mutex_t *pMutex)
{
    pthread_mutexattr_t attr;
    int iRet = pthread_mutexattr_init(&attr);
    if (iRet != 0) {
        DIAG_LOG("pthread_mutexattr_init error %s\n", strerror(iRet));
        return -iRet;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    iRet = pthread_mutex_init(pMutex, &attr);
    if (iRet != 0) {
        DIAG_LOG("pthread_mutex_init error %s\n", strerror(iRet));
        pthread_mutexattr_destroy(&attr);
        return -iRet;
    }
    pthread_mutexattr_destroy(&attr);
    return 0;
}
