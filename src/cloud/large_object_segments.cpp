// The companion container's segments: its listing, the deletion of segments of versions
// that were replaced or removed, a manifest's segments read from the manifest itself, the
// removal of a manifest with its segments, and the sweep of stray segments. Deletes only
// segments under our naming, never one of a group a known manifest references or a running
// upload writes (GroupInUse, checked right before each deletion).
#include "large_object.h"

#include <string.h>
#include <strings.h>

#include <mutex>

#include "large_object_int.h"
#include "vapra_errors.h"
#include "vapra_util.h"

using largeobject::DeleteReplaced;
using largeobject::EncodeName;
using largeobject::GroupOf;
using largeobject::HeaderValue;
using largeobject::Is2xx;
using largeobject::IsMd5Hex;
using largeobject::ListSegments;
using largeobject::Lo_Perform;
using largeobject::LoRequest;
using largeobject::ReadManifest;
using largeobject::s_mapKnown;
using largeobject::s_mtxKnown;
using largeobject::s_setActive;
using largeobject::SegmentsOfManifestAt;

// In seconds. The sweep takes a segment only when it is older than this: at an age of exactly
// 86400 it stays, at 86401 it may go. Deletions that follow a replaced or removed version do not
// look at the age.
static const time_t kStrayAge = 86400;

namespace largeobject {

// On -1, vec may still hold the entries of the pages read before the failure, so callers must not
// use it then. An empty strPrefix lists the whole container.
int ListSegments(LiveAPI *pApi, const std::string &strPrefix, std::vector<SegmentEntry> &vec)
{
    vec.clear();
    std::string strMarker;
    for (;;) {
        LoRequest req;
        req.strContainer = VAPRA_SEGMENT_CONTAINER;
        req.strQuery = "?format=json&limit=1000&prefix=" + EncodeName(strPrefix) +
                       "&marker=" + EncodeName(strMarker);
        if (Lo_Perform(pApi, req) != 0)
            return -1;
        if (req.lCode == 404)
            return 0;
        // A body cut at the cap is no complete listing. It counts as a failure, so that nobody
        // takes it for a short but whole one.
        if (!Is2xx(req.lCode) || req.bCut) {
            DIAG_LOG("List %s %s: status %ld\n", VAPRA_SEGMENT_CONTAINER, strPrefix.c_str(), req.lCode);
            return -1;
        }
        int iGot = LargeObject_ParseSegmentPage(req.strBody, strMarker, vec);
        if (iGot <= 0) {
            if (iGot < 0)
                DIAG_LOG("List %s %s: not a listing\n", VAPRA_SEGMENT_CONTAINER, strPrefix.c_str());
            return iGot;
        }
        // The parser accepts only names past the marker, so each round moves forward, and only an
        // empty page ends the loop. With full pages, 2500 segments take four requests: 1000, 1000,
        // 500 and none.
        strMarker = vec.back().strName;
    }
}

}  // namespace largeobject

namespace {

// A segment that is already gone counts as deleted, so repeating a deletion does no harm. A
// refusal comes back as the negated status (503 gives -503); the callers here just count the zeros
// and go on with the next segment.
int DeleteSegment(LiveAPI *pApi, const std::string &strName)
{
    LoRequest req;
    req.strMethod = "DELETE";
    req.strContainer = VAPRA_SEGMENT_CONTAINER;
    req.strName = strName;
    if (Lo_Perform(pApi, req) != 0)
        return -1;
    if (Is2xx(req.lCode) || req.lCode == 404)
        return 0;
    DIAG_LOG("Delete segment %s: status %ld\n", strName.c_str(), req.lCode);
    return (int)-req.lCode;
}

// Whether a group may go: not referenced by a manifest the process knows, not uploading now.
bool GroupInUse(const std::string &strGroup)
{
    // The caller must not hold s_mtxKnown, which is not recursive. The answer holds only for the
    // moment it is given, hence one call per segment instead of one per listing.
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    if (s_setActive.count(strGroup))
        return true;
    for (const auto &kv : s_mapKnown) {
        const std::string &str = kv.second.strSegments;
        size_t iAt = 0;
        while (iAt < str.size()) {
            size_t iEnd = str.find('\n', iAt);
            if (iEnd == std::string::npos)
                iEnd = str.size();
            // Compares the whole line, not a prefix: a group ending in "/1" does not match a line
            // ending in "/12".
            if (str.compare(iAt, iEnd - iAt, strGroup) == 0)
                return true;
            iAt = iEnd + 1;
        }
    }
    return false;
}

// Deletes every segment of pszPath's groups except strKeep's (and groups in use).
void DeleteOtherGroups(LiveAPI *pApi, const char *pszPath, const std::string &strKeep)
{
    std::vector<SegmentEntry> vec;
    // A failed listing deletes nothing, even if some pages had arrived.
    if (ListSegments(pApi, LargeObject_PathKey(pszPath) + "/", vec) != 0)
        return;
    int iDeleted = 0;
    for (const SegmentEntry &e : vec) {
        std::string strGroup = GroupOf(e.strName);
        if (strGroup == strKeep || GroupInUse(strGroup))
            continue;
        if (DeleteSegment(pApi, e.strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Deleted %d segments of former versions of %s\n", iDeleted, pszPath);
}

}  // namespace

namespace largeobject {

// True means the question was answered, also when the answer is "nothing there" or "a plain
// object"; callers must then look at *pbIsManifest before *pbOnlyOurs, which stays true in those
// cases. After false the outputs must not be used.
bool ReadManifest(LiveAPI *pApi, const char *pszPath, std::string *pstrGroups, bool *pbOnlyOurs,
                  bool *pbIsManifest, std::vector<std::string> *pvecNames)
{
    *pbIsManifest = false;
    *pbOnlyOurs = true;
    pstrGroups->clear();
    if (pvecNames)
        pvecNames->clear();
    LoRequest head;
    head.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    head.strMethod = "HEAD";
    head.bHeadOnly = true;
    if (Lo_Perform(pApi, head) != 0)
        return false;
    if (head.lCode == 404)
        return true;
    if (!Is2xx(head.lCode))
        return false;
    if (strcasecmp(HeaderValue(head.strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return true;  // a plain object
    LoRequest req;
    req.strName = head.strName;
    // Without this query the store would send the joined content of the segments instead of their
    // list.
    req.strQuery = "?multipart-manifest=get&format=raw";
    if (Lo_Perform(pApi, req) != 0)
        return false;
    if (req.lCode == 404)
        return true;
    // The object may have been replaced between the HEAD and this GET. Without the header the body
    // would be a plain object's content, so it is not parsed.
    if (!Is2xx(req.lCode) || req.bCut ||
        strcasecmp(HeaderValue(req.strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return false;
    if (!LargeObject_ParseManifest(req.strBody, pstrGroups, pbOnlyOurs, pvecNames))
        return false;
    *pbIsManifest = true;
    return true;
}

std::vector<std::string> SegmentsOfManifestAt(LiveAPI *pApi, const char *pszPath)
{
    std::vector<std::string> vec;
    std::string strGroups;
    bool bOnlyOurs = true, bIsManifest = false;
    // A failed read looks the same as no manifest. Nothing is then deleted by name, and old
    // segments are left to the listing in DeleteReplaced or to the sweep.
    if (!ReadManifest(pApi, pszPath, &strGroups, &bOnlyOurs, &bIsManifest, &vec))
        vec.clear();
    return vec;
}

// Call this only once the new version is stored, with vecOld read before that. The names go first
// because a listing may lag behind.
void DeleteReplaced(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld,
                    const std::string &strKeep)
{
    int iDeleted = 0;
    for (const std::string &strName : vecOld) {
        std::string strGroup = GroupOf(strName);
        // The first 32 characters of a group are the path's key. A manifest may also use segments
        // uploaded for another path, and those stay.
        if (strGroup == strKeep || strGroup.compare(0, 32, LargeObject_PathKey(pszPath)) != 0 ||
            GroupInUse(strGroup))
            continue;
        if (DeleteSegment(pApi, strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Deleted %d segments of the former version of %s\n", iDeleted, pszPath);
    DeleteOtherGroups(pApi, pszPath, strKeep);
}

}  // namespace largeobject

/* ---------------------------------------------------------------- deletion */

int LargeObject_Remove(LiveAPI *pApi, const char *pszPath, int *piRet)
{
    {
        // The lock ends with this block: the requests below run without it, and later steps take
        // it again.
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return 0;
    }
    std::string strGroups;
    bool bOnlyOurs = true, bIsManifest = false;
    // The path stays known here, so its groups remain protected from deletion.
    if (!ReadManifest(pApi, pszPath, &strGroups, &bOnlyOurs, &bIsManifest, nullptr)) {
        *piRet = -1;
        return 1;
    }
    if (!bIsManifest || !bOnlyOurs) {
        // A plain object now, or segments elsewhere that are not ours to delete.
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        s_mapKnown.erase(pszPath);
        return 0;
    }
    LoRequest req;
    req.strMethod = "DELETE";
    req.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    req.strQuery = "?multipart-manifest=delete";
    req.vecHeaders.push_back("Accept: application/json");
    if (Lo_Perform(pApi, req) != 0) {
        *piRet = -1;
        return 1;
    }
    // The answer is 200 with a report of its own; the manifest's status is in it.
    std::string strStatus = LargeObject_DeleteReportStatus(req.strBody);
    // A 200 whose report says "400 Bad Request", or has no status at all, is a failure and gives
    // -1; a plain 403 gives -403.
    bool bDone = req.lCode == 404 || (Is2xx(req.lCode) && (strStatus.compare(0, 3, "200") == 0 ||
                                                           strStatus.compare(0, 3, "404") == 0));
    if (!bDone) {
        DIAG_LOG("Delete %s with its segments: status %ld %s\n", pszPath, req.lCode,
                 req.strBody.substr(0, 400).c_str());
        *piRet = Is2xx(req.lCode) ? -1 : (int)-req.lCode;
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        // Must come before DeleteOtherGroups: while the manifest is known, GroupInUse would keep
        // its groups.
        s_mapKnown.erase(pszPath);
    }
    DeleteOtherGroups(pApi, pszPath, std::string());
    *piRet = 0;
    return 1;
}

std::vector<std::string> LargeObject_SegmentsAt(LiveAPI *pApi, const char *pszPath)
{
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return std::vector<std::string>();
    }
    return SegmentsOfManifestAt(pApi, pszPath);
}

void LargeObject_AfterPlainPut(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld)
{
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return;
        // Checked and erased under one lock, so of two calls at once only one goes on to delete.
        // The entry must be gone before DeleteReplaced, or its groups would count as in use.
        s_mapKnown.erase(pszPath);
    }
    DeleteReplaced(pApi, pszPath, vecOld, std::string());
}

int LargeObject_SweepStrays(LiveAPI *pApi, time_t tNow)
{
    // A group used by a manifest not yet read would look like a stray.
    if (!LargeObject_AllKnown()) {
        DIAG_LOG("Segment sweep skipped: not every large object is known yet\n");
        return 0;
    }
    std::vector<SegmentEntry> vec;
    if (ListSegments(pApi, std::string(), vec) != 0)
        return -1;
    int iDeleted = 0;
    for (const SegmentEntry &e : vec) {
        // s_setActive holds only this process's uploads; the age also spares recent segments
        // written by others. A time later than tNow gives a negative age and is kept.
        if (tNow - e.tModified <= kStrayAge)
            continue;
        // Our naming only: "<32 hex>/<version>/<index>".
        std::string strGroup = GroupOf(e.strName);
        // 34 is 32 digits, the slash and at least one character of the version. Testing the size
        // first keeps the index 32 in range.
        if (strGroup.size() < 34 || !IsMd5Hex(strGroup.substr(0, 32)) || strGroup[32] != '/')
            continue;
        if (GroupInUse(strGroup))
            continue;
        // Checked again right before: the pass may have learnt of a manifest meanwhile.
        if (!LargeObject_AllKnown())
            break;
        if (DeleteSegment(pApi, e.strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Removed %d stray segments\n", iDeleted);
    return iDeleted;
}
