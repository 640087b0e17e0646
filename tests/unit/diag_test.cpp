// The diagnostic line (prefix, flush, rewind past 50 MiB, errno kept) and the mutex guard.
// Standard error is pointed at a temporary file for each check and restored afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vapra_util.h"

namespace {

// Redirects standard error into a fresh temporary file for the object's lifetime.
class StderrCapture
{
public:
    StderrCapture()
    {
        char szPath[] = "/tmp/vapra_diag_XXXXXX";
        int iFd = mkstemp(szPath);
        strPath = szPath;
        fflush(stderr);
        iSaved = dup(STDERR_FILENO);
        dup2(iFd, STDERR_FILENO);
        close(iFd);
        fseek(stderr, 0, SEEK_SET);
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(iSaved, STDERR_FILENO);
        close(iSaved);
        unlink(strPath.c_str());
    }
    std::string Read(long lFrom = 0, size_t cbMax = 4096) const
    {
        std::string strOut(cbMax, '\0');
        int iFd = open(strPath.c_str(), O_RDONLY);
        ssize_t n = pread(iFd, &strOut[0], cbMax, lFrom);
        close(iFd);
        strOut.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return strOut;
    }
    long Size() const
    {
        struct stat st;
        return stat(strPath.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }

private:
    std::string strPath;
    int iSaved;
};

bool Matches(const std::string &strText, const char *pszPattern)
{
    regex_t re;
    if (regcomp(&re, pszPattern, REG_EXTENDED) != 0)
        return false;
    bool bMatch = regexec(&re, strText.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return bMatch;
}

}  // namespace

TEST(Diag, LineHasExactPrefixAndIsFlushedAtOnce)
{
    StderrCapture cap;
    int iLine = __LINE__ + 1;
    DIAG_LOG("hello %s %d\n", "world", 42);
    // No fflush here: the line must already be in the file.
    std::string strLine = cap.Read();
    char szStart[64];
    snprintf(szStart, sizeof(szStart), "[diag_test.cpp:%4d]-[", iLine);
    ASSERT_EQ(0u, strLine.find(szStart)) << strLine;
    EXPECT_TRUE(
        Matches(strLine,
                "^\\[diag_test\\.cpp: *[0-9]+\\]-\\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\]->\thello world 42\n$"))
        << strLine;
}

TEST(Diag, ErrnoIsKeptEvenWhenTheWriteFails)
{
    {
        StderrCapture cap;
        errno = EACCES;
        DIAG_LOG("keeps errno\n");
        EXPECT_EQ(EACCES, errno);
    }
    // A full device makes every write fail with ENOSPC; the caller's errno must survive.
    int iFull = open("/dev/full", O_WRONLY);
    ASSERT_GE(iFull, 0);
    fflush(stderr);
    int iSaved = dup(STDERR_FILENO);
    dup2(iFull, STDERR_FILENO);
    close(iFull);
    errno = ENOENT;
    DIAG_LOG("this write fails\n");
    int iAfter = errno;
    clearerr(stderr);
    dup2(iSaved, STDERR_FILENO);
    close(iSaved);
    EXPECT_EQ(ENOENT, iAfter);
}

TEST(Diag, StreamIsRewoundOnlyOncePastTheLimit)
{
    StderrCapture cap;
    DIAG_LOG("measure\n");
    long lLen = cap.Size();  // length of one such line
    ASSERT_GT(lLen, 0);

    // Ending exactly at the limit is not past it: the next line follows on.
    fseek(stderr, DIAG_REWIND_LIMIT - lLen, SEEK_SET);
    DIAG_LOG("measure\n");
    EXPECT_EQ(DIAG_REWIND_LIMIT, ftell(stderr));

    // One byte further and the stream goes back to its start.
    fseek(stderr, DIAG_REWIND_LIMIT - lLen + 1, SEEK_SET);
    DIAG_LOG("measure\n");
    EXPECT_EQ(0, ftell(stderr));
    DIAG_LOG("after rewind\n");
    std::string strHead = cap.Read(0, 200);
    EXPECT_TRUE(Matches(strHead, "^\\[diag_test\\.cpp: *[0-9]+\\]-\\[[0-9:]+\\]->\tafter rewind\n")) << strHead;
}

TEST(LockGuard, NullMutexIsANoOp)
{
    {
        Lock guard(static_cast<pthread_mutex_t *>(nullptr));
    }
    {
        Lock guard(nullptr, Lock::TYPE_UNLOCK);
    }
    SUCCEED();
}

struct TryLockArg {
    pthread_mutex_t *pMutex;
    int iResult;
};

static void *TryLockFromOtherThread(void *pArg)
{
    TryLockArg *p = static_cast<TryLockArg *>(pArg);
    p->iResult = pthread_mutex_trylock(p->pMutex);
    if (p->iResult == 0)
        pthread_mutex_unlock(p->pMutex);
    return nullptr;
}

static int TryLockElsewhere(pthread_mutex_t *pMutex)
{
    TryLockArg arg = {pMutex, -1};
    pthread_t tid;
    pthread_create(&tid, nullptr, TryLockFromOtherThread, &arg);
    pthread_join(tid, nullptr);
    return arg.iResult;
}

TEST(LockGuard, InitMakesARecursiveMutexAndGuardsNest)
{
    pthread_mutex_t m;
    ASSERT_EQ(0, Lock::Init(&m));
    {
        Lock outer(&m);
        {
            Lock inner(&m);  // same thread again: must not deadlock
            EXPECT_EQ(EBUSY, TryLockElsewhere(&m));
        }
        EXPECT_EQ(EBUSY, TryLockElsewhere(&m));  // still held by the outer guard
        {
            Lock release(&m, Lock::TYPE_UNLOCK);  // released for this scope only
            EXPECT_EQ(0, TryLockElsewhere(&m));
        }
        EXPECT_EQ(EBUSY, TryLockElsewhere(&m));
    }
    EXPECT_EQ(0, TryLockElsewhere(&m));
    pthread_mutex_destroy(&m);
}
