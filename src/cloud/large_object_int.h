// Seams of the large-object code for its tests: the pure decisions with their inputs as
// parameters, and resets of the process-wide state. Below them, in largeobject::, what the
// large-object files share and nothing else uses (not part of any program's interface).
#ifndef VAPRA_LARGE_OBJECT_INT_H
#define VAPRA_LARGE_OBJECT_INT_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "large_object.h"
#include "vapra_owners.h"

// Reads an "/info" document: 0, or -1 when it is no JSON object (limits untouched).
int LargeObject_ParseInfo(const char *pszInfo, StoreLimits *pLimits);

// LargeObject_Choose with the limits and the two settings given.
int LargeObject_ChooseFor(const StoreLimits &limits, long long llSize, long long llSegmentSetting,
                          long long llThreshold, long long *pllSegment);

// Fixes the store's limits (null: ask the store again).
void LargeObject_SetLimitsForTests(const StoreLimits *pLimits);

// Forgets every manifest the process knows.
void LargeObject_ForgetForTests();

// The segment prefix of a path (32 hex digits) and the group of one version of a file.
std::string LargeObject_PathKey(const char *pszPath);
std::string LargeObject_Group(const char *pszPath, const struct stat &st, long long llSegment);

// One object of the companion container as listed.
struct SegmentEntry {
    std::string strName, strHash;
    long long llBytes = 0;
    time_t tModified = 0;
};

// The answers of the store read by the large-object code (each one complete JSON document):
//  - a page of the companion container's listing after strMarker, its entries appended to
//    vec: 1 with entries, 0 for an empty page (the end), -1 for anything else: no array, an
//    entry without a string name, hash and time and a whole number of bytes, a name not past
//    the marker (the listing would never end), or more than LargeObject_kMaxListed entries
//    in vec;
int LargeObject_ParseSegmentPage(const std::string &strBody, const std::string &strMarker,
                                 std::vector<SegmentEntry> &vec);
//  - a manifest's list of segments: the groups in our container, one per line, and with
//    pvecNames their segments' names; *pbOnlyOurs: every segment lies in our container. False
//    when it is no list of segments with a string path (or name) each;
bool LargeObject_ParseManifest(const std::string &strBody, std::string *pstrGroups, bool *pbOnlyOurs,
                               std::vector<std::string> *pvecNames);
//  - the report of a deletion with segments: its "Response Status" text, or "" without one.
std::string LargeObject_DeleteReportStatus(const std::string &strBody);

// Segments one listing of the companion container may hold (no store of a NAS comes near).
const size_t LargeObject_kMaxListed = 1000000;

// What the large-object files share (large_object*.cpp).
namespace largeobject {

static const char *const kMetaMd5 = "X-Object-Meta-Content-Md5";
static const char *const kMetaSegments = "X-Object-Meta-Segments";

// An MD5 digest in progress.
class Md5
{
public:
    Md5() : apCtx(EVP_MD_CTX_new()) { Restart(); }
    void Restart() { bOk = apCtx && EVP_DigestInit_ex(apCtx.get(), EVP_md5(), nullptr) == 1; }
    void Update(const void *p, size_t n) { bOk = bOk && EVP_DigestUpdate(apCtx.get(), p, n) == 1; }
    // 32 lower-case hex digits, or "" when the digest failed.
    std::string Hex()
    {
        unsigned char a[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!bOk || EVP_DigestFinal_ex(apCtx.get(), a, &n) != 1 || n != 16)
            return std::string();
        static const char kHex[] = "0123456789abcdef";
        std::string str;
        for (unsigned int i = 0; i < n; ++i) {
            str.push_back(kHex[a[i] >> 4]);
            str.push_back(kHex[a[i] & 15]);
        }
        return str;
    }

private:
    DigestCtxPtr apCtx;
    bool bOk = false;
};

// The string in upper case; whether it is 32 hex digits.
std::string Upper(std::string str);
bool IsMd5Hex(const std::string &str);

// One request to the storage outside the plain object forms: any container, a query, extra
// headers and a body to send; the answer's headers and body (capped) are kept.
struct LoRequest {
    std::string strMethod = "GET";
    std::string strContainer = "default";
    std::string strName;   // object name without a leading "/", "" for the container
    std::string strQuery;  // "" or "?..." (values encoded)
    std::vector<std::string> vecHeaders;
    const std::string *pBody = nullptr;
    bool bHeadOnly = false;
    // Answer
    long lCode = 0;
    std::string strHeaders;
    std::string strBody;
    bool bCut = false;
};

// libcurl sink keeping an answer in *pv (std::pair<std::string *, bool *>): past 16 MiB the
// transfer ends and the flag is set.
size_t KeepCapped(char *ptr, size_t size, size_t nmemb, void *pv) noexcept;
// An object name percent-encoded for a URL ("/" kept).
std::string EncodeName(const std::string &strName);
// Runs req: 0 when an answer came (its status in req.lCode), -1 on a transport failure.
int Lo_Perform(LiveAPI *pApi, LoRequest &req);
// The value of one answer header ("" when absent), trimmed, quotes removed.
std::string HeaderValue(const std::string &strHeaders, const char *pszName);
bool Is2xx(long lCode);

// A manifest the process knows.
struct Known {
    std::string strListHash, strMd5;
    std::string strSegments;  // groups in our container it references, one per line
    bool bResolved = false;   // asked (or preloaded): strMd5/strSegments are its truth
    unsigned iPass = 0;       // last pass that listed it
};

// What the process knows, guarded by s_mtxKnown (a leaf): the manifests by path, the groups
// being uploaded now, the current listing pass.
extern std::mutex s_mtxKnown;
extern std::map<std::string, Known> s_mapKnown;
extern std::multiset<std::string> s_setActive;
extern unsigned s_iPass;

// The group of a segment's name ("" when it has none).
std::string GroupOf(const std::string &strSegment);

// Lists the companion container below strPrefix (every page). 0, or -1 when a page failed
// (a missing container is an empty one).
int ListSegments(LiveAPI *pApi, const std::string &strPrefix, std::vector<SegmentEntry> &vec);
// What the manifest at pszPath uses, read from the manifest itself (a listing of the
// companion container may lag behind): the groups in our container, one per line, and with
// pvecNames the names of those segments. False when it cannot be read. *pbOnlyOurs: every
// segment lies in our container; *pbIsManifest: a manifest is there (else nothing or a plain
// object, whose content is never fetched).
bool ReadManifest(LiveAPI *pApi, const char *pszPath, std::string *pstrGroups, bool *pbOnlyOurs,
                  bool *pbIsManifest, std::vector<std::string> *pvecNames);
// The segments in our container of the manifest at pszPath (none when there is none).
std::vector<std::string> SegmentsOfManifestAt(LiveAPI *pApi, const char *pszPath);
// Deletes the named segments of a replaced manifest, except those of strKeep's group and of
// groups still in use; then the path's strays (as far as a listing shows them).
void DeleteReplaced(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld,
                    const std::string &strKeep);

}  // namespace largeobject

#endif
