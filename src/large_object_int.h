// Seams of the large-object code for its tests: the pure decisions with their inputs as
// parameters, and resets of the process-wide state.
#ifndef VAPRA_LARGE_OBJECT_INT_H
#define VAPRA_LARGE_OBJECT_INT_H

#include <string>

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

#endif
