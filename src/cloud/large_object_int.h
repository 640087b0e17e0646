// Seams of the large-object code for its tests: the pure decisions with their inputs as
// parameters, and resets of the process-wide state.
#ifndef VAPRA_LARGE_OBJECT_INT_H
#define VAPRA_LARGE_OBJECT_INT_H

#include <string>
#include <vector>

#include "large_object.h"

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

#endif
