// Files larger than one object may be: static large objects. A file above the deployment
// setting "segment_threshold" goes up as segments in the companion container
// "default_segments" (up to four at once, under the upload limit) and a manifest in
// "default" that joins them, carrying the file's MD5 as metadata. Segment names depend on
// the path and the file's version, so a restarted upload of an unchanged file reuses the
// segments already stored (their ETags are compared with the file's bytes first).
//
// A manifest's listing hash is not its content's MD5: entries of manifests get the MD5 kept
// in their metadata (one HEAD per new or changed manifest; the process keeps what it learnt,
// and the daemon keeps it in its database across restarts). Nothing here deletes anything
// outside "default_segments", nor a segment that a manifest of ours may still reference.
#ifndef VAPRA_LARGE_OBJECT_H
#define VAPRA_LARGE_OBJECT_H

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

class LiveAPI;
class ProgressStatus;
class VapraApiFile;

// The companion container of segments.
#define VAPRA_SEGMENT_CONTAINER "default_segments"

// What the store offers, from its "/info" document. Where that is unreachable: 5 GiB and
// static large objects tried.
struct StoreLimits {
    long long llMaxFile = 5LL << 30;
    bool bSlo = true;
    int iMaxSegments = 1000;
};

// The store's limits, asked once per process (again after an hour, or ten minutes after
// "/info" could not be read).
StoreLimits LargeObject_Limits(LiveAPI *pApi);

// How a file of llSize bytes goes up: 0 as one object, 1 segmented (*pllSegment = the segment
// size, raised where the store's segment count would be exceeded), or kErrTooLarge when the
// store can hold it in no form.
int LargeObject_Choose(LiveAPI *pApi, long long llSize, long long *pllSegment);

// Uploads the open regular file fd (stat st, read with pread) to the container path
// pszPath as segments of llSegment bytes and a manifest PUT last, with pszCondition (an
// extra header line of the manifest PUT, or null). Without pszCondition, pszSameDigest (or
// null) is the digest (LargeObject_HeadDigest) of the version the manifest may replace: a
// HEAD right before the manifest PUT refuses the upload with -412 when another version is
// there, and sends the manifest with "If-None-Match: *" when none is. 0 when the manifest was
// stored; *pstrMd5 gets the file's MD5 (upper-case hex), *pbWritten whether a manifest was
// stored. Otherwise the negated HTTP status (-412 when the condition refused the manifest:
// nothing stored at the path, the segments left to a later attempt or the stray sweep), -28
// for no space, the negated errno of a read, or -1. Stored segments of other versions of the
// path are deleted after the manifest went in.
int LargeObject_Put(LiveAPI *pApi, int fd, const struct stat &st, const char *pszPath, long long llSegment,
                    ProgressStatus *pPercent, const char *pszCondition, const char *pszSameDigest,
                    std::string *pstrMd5, bool *pbWritten);

// Gives a manifest's entry its content MD5 (upper case; "" when the manifest is not one of
// ours and carries none), keeping the listing hash in the entry. Other entries are left as
// they are. 0, or negative when the manifest could not be asked about.
int LargeObject_ResolveEntry(LiveAPI *pApi, VapraApiFile *pEntry);

// The content digest an object's HEAD answer (its header lines) tells, in upper case: the
// ETag of a plain object, the MD5 in the metadata of a large object of ours, "" for another
// client's large object.
std::string LargeObject_HeadDigest(const std::string &strHeaders);

// Deletes pszPath when the process knows it as a manifest: with its segments when all of them
// lie in our companion container, else the manifest alone. 1 when it handled the path (result
// in *piRet: 0 or as VapraApiFSM::Remove), 0 when the path is no manifest it knows.
int LargeObject_Remove(LiveAPI *pApi, const char *pszPath, int *piRet);

// Before pszPath is replaced by a plain object: the segments in our container of the manifest
// there, when the process knows one there (read from the manifest itself). After the
// replacement went in, LargeObject_AfterPlainPut deletes them and the path's strays.
std::vector<std::string> LargeObject_SegmentsAt(LiveAPI *pApi, const char *pszPath);
void LargeObject_AfterPlainPut(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld);

// Removes segments older than a day (tNow - their time > 86400 s) that no known manifest
// references and no running upload uses. Runs only when every manifest of the last listing is
// known (LargeObject_AllKnown). The number removed, or negative when the companion container
// could not be listed.
int LargeObject_SweepStrays(LiveAPI *pApi, time_t tNow);

// The manifests the process knows, for the daemon's database: path, listing hash, content MD5
// ("" when unknown) and segment prefix.
struct ManifestInfo {
    std::string strPath, strListHash, strMd5, strSegments;
};
std::vector<ManifestInfo> LargeObject_Known();
// Adds what an earlier run learnt (listing hashes decide whether it still holds).
void LargeObject_Preload(const std::vector<ManifestInfo> &vec);
// A listing pass begins / has listed every object: manifests not seen since the begin are
// forgotten, and whether every manifest seen is one of ours with its segments known.
void LargeObject_PassBegin();
void LargeObject_PassEnd();
bool LargeObject_AllKnown();
// Whether the process knows pszPath ("/a/b") as a manifest (listed, stored or kept from an
// earlier run): its ETag is not its content's MD5.
bool LargeObject_IsKnownManifest(const char *pszPath);

#endif
