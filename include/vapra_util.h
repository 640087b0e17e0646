// Common foundation shared by vaprad, vapra_cgi and vapractl: the diagnostic line, the
// scoped mutex guard, the sync settings, file and name helpers, the bandwidth limiter,
// the worker slots and the progress status board.
//
// Lock order (outermost first; see docs/HACKING.md): the database mutex, then the local
// event queue's eventMutex, then the status board mutex, which is always taken last and
// never held while another is taken. The session token mutex, the two limiters' mutexes
// and the crypto lock table are independent of the others.
#ifndef VAPRA_UTIL_H
#define VAPRA_UTIL_H

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <time.h>

/* ---------------------------------------------------------------- diagnostics */

// Base name of a compile-time path: the text after the last '/'.
constexpr const char *Diag_BaseName(const char *pszPath)
{
    const char *pszBase = pszPath;
    for (const char *p = pszPath; *p; ++p)
        if (*p == '/')
            pszBase = p + 1;
    return pszBase;
}

// Writes the prefix "[file:line]-[HH:MM:SS]->\t" and the message to stderr, flushes, and
// rewinds the stream to its start once it has passed 50 MiB. errno is preserved.
void Diag_Write(const char *pszFile, int iLine, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

#define DIAG_LOG(...) Diag_Write(Diag_BaseName(__FILE__), __LINE__, __VA_ARGS__)

// Rewind limit of the diagnostic stream, in bytes.
#define DIAG_REWIND_LIMIT 52428800L

/* ---------------------------------------------------------------- mutex guard */

// Scoped guard around a POSIX mutex. The guard never owns or destroys the mutex; a null
// pointer makes it do nothing. Lock(m, TYPE_UNLOCK) releases a held mutex for the scope.
class Lock
{
public:
    static const int TYPE_LOCK = 0;
    static const int TYPE_UNLOCK = 1;

    explicit Lock(pthread_mutex_t *pMutex) : pMutex(pMutex), iType(TYPE_LOCK) { Do(); }
    explicit Lock(pthread_mutex_t &mutex) : pMutex(&mutex), iType(TYPE_LOCK) { Do(); }
    Lock(pthread_mutex_t *pMutex, int iType) : pMutex(pMutex), iType(iType) { Do(); }
    ~Lock() { Undo(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // Makes pMutex a recursive mutex: 0, or the negated error number of the failing call.
    static int Init(pthread_mutex_t *pMutex);

private:
    void Do()
    {
        if (!pMutex)
            return;
        if (iType == TYPE_LOCK)
            pthread_mutex_lock(pMutex);
        else if (iType == TYPE_UNLOCK)
            pthread_mutex_unlock(pMutex);
    }
    void Undo()
    {
        if (!pMutex)
            return;
        if (iType == TYPE_LOCK)
            pthread_mutex_unlock(pMutex);
        else if (iType == TYPE_UNLOCK)
            pthread_mutex_lock(pMutex);
    }

    pthread_mutex_t *pMutex;
    int iType;
};

/* ---------------------------------------------------------------- sync settings */
// (Vapra_Setting)

/* ---------------------------------------------------------------- file and name helpers */

/* ---------------------------------------------------------------- bandwidth limiter */

/* ---------------------------------------------------------------- worker slots */

/* ---------------------------------------------------------------- status board */

#endif
