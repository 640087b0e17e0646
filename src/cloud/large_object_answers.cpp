// The large-object code's pure readers: the store's "/info" document, segment names, pages
// of the companion container's listing, manifests' segment lists, deletion reports and what
// an object's HEAD answer tells of its content. No request, no process state: the tests and
// the fuzz targets hand them answers through large_object_int.h.
#include "large_object.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <set>

#include <json-c/json.h>

#include "host.h"
#include "large_object_int.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"

using largeobject::GroupOf;
using largeobject::HeaderValue;
using largeobject::IsMd5Hex;
using largeobject::kMetaMd5;
using largeobject::kMetaSegments;
using largeobject::Md5;
using largeobject::Upper;

// The limits are built in a local copy that starts at the defaults and is stored at the end, so -1
// leaves *pLimits untouched. A size or segment count that is missing, not an integer or not
// positive keeps its default.
int LargeObject_ParseInfo(const char *pszInfo, StoreLimits *pLimits)
{
    StoreLimits limits;
    JsonPtr apDoc(HostDoc_From_String(pszInfo));
    if (!apDoc || !json_object_is_type(apDoc.get(), json_type_object))
        return -1;
    json_object *jSwift = nullptr;
    json_object *jMax = nullptr;
    if (json_object_object_get_ex(apDoc.get(), "swift", &jSwift) &&
        json_object_object_get_ex(jSwift, "max_file_size", &jMax) && json_object_is_type(jMax, json_type_int) &&
        json_object_get_int64(jMax) > 0)
        limits.llMaxFile = json_object_get_int64(jMax);
    json_object *jSlo = nullptr;
    // Here the mere presence of the key decides: an answer without "slo" turns segmenting off,
    // although the default is on.
    limits.bSlo = json_object_object_get_ex(apDoc.get(), "slo", &jSlo);
    json_object *jSegs = nullptr;
    // The count is capped at 100000 while still 64 bits wide, so narrowing it to int cannot change
    // its value.
    if (jSlo && json_object_object_get_ex(jSlo, "max_manifest_segments", &jSegs) &&
        json_object_is_type(jSegs, json_type_int) && json_object_get_int64(jSegs) > 0)
        limits.iMaxSegments = (int)std::min<int64_t>(json_object_get_int64(jSegs), 100000);
    *pLimits = limits;
    return 0;
}

/* ---------------------------------------------------------------- segment names */

std::string LargeObject_PathKey(const char *pszPath)
{
    Md5 md5;
    md5.Update(pszPath, strlen(pszPath));
    return md5.Hex();
}

std::string LargeObject_Group(const char *pszPath, const struct stat &st, long long llSegment)
{
    // Size 1000, time 5 s and 7 ns, segment size 400 give "1000-5.000000007-400". Four numbers of
    // at most 20 characters and three separators make 83, so the buffer cannot truncate a version
    // and let two of them share a group.
    char szVersion[96];
    snprintf(szVersion, sizeof(szVersion), "%lld-%lld.%09ld-%lld", (long long)st.st_size,
             (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec, llSegment);
    return LargeObject_PathKey(pszPath) + "/" + szVersion;
}

// A string member, or null when it is missing or no string.
static const char *StringMember(json_object *jObj, const char *pszKey)
{
    // json-c answers false for a null or non-object jObj too, so callers may pass array elements
    // unchecked. The returned text belongs to jObj and must be copied before the document is
    // released.
    json_object *jVal = nullptr;
    if (!json_object_object_get_ex(jObj, pszKey, &jVal) || !json_object_is_type(jVal, json_type_string))
        return nullptr;
    return json_object_get_string(jVal);
}

// Returns 1 when entries were appended, 0 for an empty page, which ends the listing, and -1 for an
// unusable one. After -1, vec may still hold the entries read before the bad one.
int LargeObject_ParseSegmentPage(const std::string &strBody, const std::string &strMarker,
                                 std::vector<SegmentEntry> &vec)
{
    JsonPtr apPage(HostDoc_From_Text(strBody.data(), strBody.size()));
    if (!apPage || !json_object_is_type(apPage.get(), json_type_array))
        return -1;
    size_t n = json_object_array_length(apPage.get());
    if (n == 0)
        return 0;
    // The inner min keeps the unsigned subtraction from wrapping once vec is at or past the cap.
    // With room for 10 more, a page of 11 is refused whole.
    if (n > LargeObject_kMaxListed - std::min(vec.size(), LargeObject_kMaxListed))
        return -1;
    for (size_t i = 0; i < n; ++i) {
        json_object *jEl = json_object_array_get_idx(apPage.get(), i);
        json_object *jBytes = nullptr;
        const char *pszName = StringMember(jEl, "name"), *pszHash = StringMember(jEl, "hash");
        const char *pszTime = StringMember(jEl, "last_modified");
        if (!pszName || !pszHash || !pszTime || !json_object_object_get_ex(jEl, "bytes", &jBytes) ||
            !json_object_is_type(jBytes, json_type_int))
            return -1;
        SegmentEntry e;
        e.strName = pszName;
        // The store lists after the marker: a name at or before it would be asked for again
        // and again.
        if (e.strName <= strMarker)
            return -1;
        e.strHash = pszHash;
        e.llBytes = json_object_get_int64(jBytes);
        e.tModified = VapraFsm_ParseListingTime(pszTime);
        vec.push_back(std::move(e));
    }
    return 1;
}

namespace largeobject {

// Cuts at the last slash, so "key/version/index" gives "key/version"; a name without a slash gives
// "".
std::string GroupOf(const std::string &strSegment)
{
    size_t iSlash = strSegment.rfind('/');
    return iSlash == std::string::npos ? std::string() : strSegment.substr(0, iSlash);
}

}  // namespace largeobject

// The outputs are reset first. On false, pstrGroups is still empty, but the flag and the names may
// reflect the elements already read. An empty list succeeds with no groups and *pbOnlyOurs true.
bool LargeObject_ParseManifest(const std::string &strBody, std::string *pstrGroups, bool *pbOnlyOurs,
                               std::vector<std::string> *pvecNames)
{
    pstrGroups->clear();
    *pbOnlyOurs = true;
    if (pvecNames)
        pvecNames->clear();
    JsonPtr apList(HostDoc_From_Text(strBody.data(), strBody.size()));
    if (!apList || !json_object_is_type(apList.get(), json_type_array))
        return false;
    std::set<std::string> setGroups;
    static const std::string kOurs = "/" VAPRA_SEGMENT_CONTAINER "/";
    for (size_t i = 0; i < json_object_array_length(apList.get()); ++i) {
        json_object *jEl = json_object_array_get_idx(apList.get(), i);
        // Swift takes "path" in a manifest being stored but reports "name" when it is read back,
        // so both are accepted.
        const char *pszSeg = StringMember(jEl, "path");
        if (!pszSeg)
            pszSeg = StringMember(jEl, "name");
        if (!pszSeg)
            return false;
        std::string strSeg = pszSeg;
        // The slash closing the prefix keeps a container whose name merely begins like ours from
        // matching.
        if (strSeg.compare(0, kOurs.size(), kOurs) != 0) {
            *pbOnlyOurs = false;
            continue;
        }
        setGroups.insert(GroupOf(strSeg.substr(kOurs.size())));
        if (pvecNames)
            pvecNames->push_back(strSeg.substr(kOurs.size()));
    }
    // One newline-ended line per distinct group, the same form LargeObject_ResolveEntry builds
    // from metadata.
    for (const std::string &str : setGroups)
        *pstrGroups += str + "\n";
    return true;
}

std::string LargeObject_HeadDigest(const std::string &strHeaders)
{
    // A manifest's ETag is not its content's MD5, so it serves as digest for plain objects only.
    if (strcasecmp(HeaderValue(strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return Upper(HeaderValue(strHeaders, "Etag"));
    std::string strMd5 = HeaderValue(strHeaders, kMetaMd5);
    return IsMd5Hex(strMd5) && !HeaderValue(strHeaders, kMetaSegments).empty() ? Upper(strMd5) : std::string();
}

// Swift's bulk deletion can answer 200 while the real outcome stands in the body. An unreadable
// report gives "", which callers must not take for success.
std::string LargeObject_DeleteReportStatus(const std::string &strBody)
{
    JsonPtr apReport(HostDoc_From_Text(strBody.data(), strBody.size()));
    const char *pszStatus = apReport ? StringMember(apReport.get(), "Response Status") : nullptr;
    return pszStatus ? pszStatus : std::string();
}
