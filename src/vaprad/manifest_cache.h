// The content digests of the cloud's large objects, kept in the sync database (table
// "ManifestDigests") so that a restarted daemon asks the storage only about manifests that
// are new or changed since. The remote indexer loads it before its first pass and saves it
// after each successful one; large_object.h holds the process's copy.
#ifndef VAPRAD_MANIFEST_CACHE_H
#define VAPRAD_MANIFEST_CACHE_H

#include <time.h>

class VapraApiFSM;

// Creates the table when missing and hands its rows to the process's copy. 0 or -1.
int ManifestCache_Load();
// Replaces the table's rows with what the process knows, in one transaction. 0 or -1.
int ManifestCache_Save();
// After a successful pass of the whole container: the cache is saved, and at most once an
// hour (tNow) the companion container loses its stray segments.
void ManifestCache_AfterPass(VapraApiFSM *pFSM, time_t tNow);

#endif
