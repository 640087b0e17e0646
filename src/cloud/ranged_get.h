// Parallel ranged GETs into one file: the plan of byte ranges, fetched several at once over
// kept connections, each written in place with pwrite, and the MD5 of the whole file
// computed in order while the contiguous prefix grows. The remote manager uses it for every
// large download; anything else that downloads in pieces (segments of one large object) can
// hand it a plan whose parts name their own objects. Private to the cloud side.
//
// Must not: write a byte that is not part of a 206 answer for exactly the range asked for,
// or report success before every byte of the plan is written and digested.
#ifndef VAPRA_RANGED_GET_H
#define VAPRA_RANGED_GET_H

#include <string>
#include <vector>

class LiveAPI;
class ProgressStatus;
class BandwidthLimiter;

// One range of the plan: llLength bytes of an object, from llSourceOffset on, written to the
// file at llFileOffset.
struct RangePart {
    long long llFileOffset = 0;
    long long llLength = 0;
    long long llSourceOffset = 0;
    std::string strObject;  // the object's path ("/a/b"); "" = the job's object
};

struct RangedGet {
    LiveAPI *pApi = nullptr;
    std::string strObject;                 // object path, beginning with "/"
    long long llSourceSize = -1;           // size every answer about strObject must state (-1: any)
    std::vector<RangePart> vecParts;       // in file order, adjoining, from offset 0
    int iStreams = 4;                      // parts fetched at once
    int fd = -1;                           // destination, open for reading and writing
    ProgressStatus *pProgress = nullptr;   // written by the calling thread only; may be null
    BandwidthLimiter *pLimiter = nullptr;  // shared download budget; null = no limit
    std::vector<std::string> vecHeaders;   // further request header lines
};

// Parts of llPart bytes (the last one shorter) covering llSize bytes of strObject.
std::vector<RangePart> RangedGet_Plan(long long llSize, long long llPart);

// Fetches the plan and digests the file. A part whose transfer breaks after its answer began
// is resumed where it stopped, up to six attempts; any other failure ends the whole job and
// the parts still running. The calling thread digests and reports progress; iStreams threads
// fetch. 0 with the MD5 of the file's bytes as 32 upper-case hex digits in szMd5; the
// negated HTTP status of an answer that was not the range asked for (a 401 also drops the
// cached storage token); the negated errno of a failed write or read; -1 otherwise.
// *plStatus gets the last answer's status (0 when there was none).
int RangedGet_Run(const RangedGet &job, char szMd5[33], long *plStatus);

#endif
