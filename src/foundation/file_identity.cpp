// File identities: see src/foundation/file_identity.h.
#include "file_identity.h"

#include <errno.h>
#include <time.h>

// Turns stat results into identities and compares them. A descriptor and a path both go through
// FileIdentity_FromStat, so identities taken either way can be compared field by field. The strict
// comparison adds the change time to the looser one.
static long long Nanoseconds(const struct timespec &ts)
{
    return (long long)ts.tv_sec * 1000000000LL + (long long)ts.tv_nsec;
}

FileIdentity FileIdentity_FromStat(const struct stat &st)
{
    FileIdentity id;
    id.llSize = (long long)st.st_size;
    id.llMtimeNs = Nanoseconds(st.st_mtim);
    id.llCtimeNs = Nanoseconds(st.st_ctim);
    // Inode 0 does not occur on the file systems in use; it stands for "unknown" here.
    id.llInode = st.st_ino ? (long long)st.st_ino : -1;
    return id;
}

int FileIdentity_OfFd(int iFd, FileIdentity *pId)
{
    struct stat st;
    if (!pId)
        return -EINVAL;
    // On failure *pId keeps its old value, so the return code must be checked before the identity
    // is used.
    if (fstat(iFd, &st) != 0)
        return -errno;
    *pId = FileIdentity_FromStat(st);
    return 0;
}

int FileIdentity_OfPath(const char *pszPath, FileIdentity *pId)
{
    struct stat st;
    if (!pszPath || !pId)
        return -EINVAL;
    if (stat(pszPath, &st) != 0)
        return -errno;
    *pId = FileIdentity_FromStat(st);
    return 0;
}

bool FileIdentity_SamePlaced(const FileIdentity &a, const FileIdentity &b)
{
    // Without the IsKnown tests two default identities, both with inode 0 and size -1, would
    // compare equal.
    return a.IsKnown() && b.IsKnown() && a.llInode == b.llInode && a.llSize == b.llSize &&
           a.llMtimeNs == b.llMtimeNs;
}

bool FileIdentity_Same(const FileIdentity &a, const FileIdentity &b)
{
    return FileIdentity_SamePlaced(a, b) && a.llCtimeNs == b.llCtimeNs;
}

bool FileIdentity_IsQuiet(const FileIdentity &id, long long llNowNs, long long llQuietMs)
{
    // With llQuietMs 2000 the limit lies 2,000,000,000 ns before llNowNs; a file time in the
    // future also counts as not quiet.
    long long llSince = llNowNs - llQuietMs * 1000000LL;
    return id.IsKnown() && id.llMtimeNs <= llSince && id.llCtimeNs <= llSince;
}

long long FileIdentity_NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Nanoseconds(ts);
}
