// What a local file is at one moment, told without reading it: its size, its modification
// and change times in nanoseconds and its inode. Equal identities taken at two moments mean
// the file was not written in between (every write moves the change time, and a file put in
// its place by a rename has another inode); a differing identity says nothing about the
// content, which only a digest can settle.
//
// Used around uploads (the version sent is the version recorded), before a download takes a
// file's place (the version replaced is the one the task started from) and in the sync
// records (a content change within one second is still seen).
#ifndef VAPRA_FILE_IDENTITY_H
#define VAPRA_FILE_IDENTITY_H

#include <sys/stat.h>

struct FileIdentity {
    long long llSize = -1;
    long long llMtimeNs = 0;  // modification time, nanoseconds since the epoch
    long long llCtimeNs = 0;  // change time, nanoseconds since the epoch
    long long llInode = 0;    // 0: no identity known
    bool IsKnown() const { return llInode != 0; }
    // The modification time in whole seconds, as st_mtim.tv_sec gives it.
    long long MtimeSec() const
    {
        return llMtimeNs >= 0 ? llMtimeNs / 1000000000LL : -((-llMtimeNs + 999999999LL) / 1000000000LL);
    }
};

FileIdentity FileIdentity_FromStat(const struct stat &st);
// The identity of an open file, or of a path (links followed, as LocalFile describes them):
// 0, or the negated errno.
int FileIdentity_OfFd(int iFd, FileIdentity *pId);
int FileIdentity_OfPath(const char *pszPath, FileIdentity *pId);

// All four fields equal (two unknown identities are never the same).
bool FileIdentity_Same(const FileIdentity &a, const FileIdentity &b);
// The same file with the same size and modification time, the change time left out: moving
// a file by rename moves its change time but not its content.
bool FileIdentity_SamePlaced(const FileIdentity &a, const FileIdentity &b);
// Neither time lies within the last llQuietMs before llNowNs: nothing is writing the file.
bool FileIdentity_IsQuiet(const FileIdentity &id, long long llNowNs, long long llQuietMs);
// The wall clock in nanoseconds, the clock file times are stamped with.
long long FileIdentity_NowNs();

#endif
