// The sync database's copy of the large objects' content digests (see manifest_cache.h).
// Statements go through SendQuery (the database mutex); values through "%q".
#include "manifest_cache.h"

#include <memory>
#include <mutex>
#include <vector>

#include "filetable.h"
#include "large_object.h"
#include "vapra_fsm.h"
#include "vapra_util.h"

// Copies rows between the ManifestDigests table and the digests that large_object.h holds in
// memory. Load fills that memory from the table, and Save writes it back. AfterPass saves first,
// then starts a sweep of stray segments when one is due. Load and Save each create the table
// themselves, so neither depends on the other having run.
static const time_t kSweepEvery = 3600;

static int CreateTable()
{
    return SendQuery(nullptr, "CREATE TABLE IF NOT EXISTS ManifestDigests (PATH TEXT PRIMARY KEY, "
                              "LISTHASH TEXT NOT NULL, MD5 TEXT NOT NULL, SEGMENTS TEXT NOT NULL);");
}

int ManifestCache_Load()
{
    if (CreateTable() != 0)
        return -1;
    TableList *pRows = nullptr;
    if (SendQuery(&pRows, "SELECT PATH, LISTHASH, MD5, SEGMENTS FROM ManifestDigests;") != 0) {
        delete pRows;
        return -1;
    }
    std::unique_ptr<TableList> apRows(pRows);
    std::vector<ManifestInfo> vec;
    for (TableList *pRow = pRows; pRow; pRow = pRow->pNext) {
        // The indexes follow the column order of the SELECT; a short row or one with a NULL is
        // skipped, not treated as a failure.
        if (pRow->iCol < 4 || !pRow->ppszColValue[0] || !pRow->ppszColValue[1] || !pRow->ppszColValue[2] ||
            !pRow->ppszColValue[3])
            continue;
        vec.push_back(ManifestInfo{pRow->ppszColValue[0], pRow->ppszColValue[1], pRow->ppszColValue[2],
                                   pRow->ppszColValue[3]});
    }
    LargeObject_Preload(vec);
    return 0;
}

int ManifestCache_Save()
{
    std::vector<ManifestInfo> vec = LargeObject_Known();
    // Held from BEGIN through EndTransaction, so that no other holder's statements land inside
    // this transaction.
    Lock guard(GetFileTableMutex());
    if (CreateTable() != 0 || SendQuery(nullptr, "BEGIN;") != 0)
        return -1;
    // Emptying the table first drops paths that are no longer known. After a failed statement the
    // loop inserts nothing more, and EndTransaction receives false.
    int iRet = SendQuery(nullptr, "DELETE FROM ManifestDigests;");
    for (const ManifestInfo &info : vec) {
        // A manifest stored by this process but not listed yet has no listing hash: the
        // next pass asks about it once.
        if (iRet != 0 || info.strListHash.empty())
            continue;
        iRet = SendQuery(nullptr,
                         "INSERT OR REPLACE INTO ManifestDigests (PATH, LISTHASH, MD5, SEGMENTS) "
                         "VALUES ('%q', '%q', '%q', '%q');",
                         info.strPath.c_str(), info.strListHash.c_str(), info.strMd5.c_str(),
                         info.strSegments.c_str());
    }
    if (EndTransaction(iRet == 0) != 0)
        iRet = -1;
    if (iRet != 0)
        DIAG_LOG("Save of the large objects' digests failed\n");
    return iRet;
}

void ManifestCache_AfterPass(VapraApiFSM *pFSM, time_t tNow)
{
    static std::mutex s_mtx;  // a leaf: guards s_tLastSweep
    static time_t s_tLastSweep = 0;
    ManifestCache_Save();
    {
        std::lock_guard<std::mutex> guard(s_mtx);
        // Zero means no sweep yet, so the first call goes on. After a sweep at 10000, a call at
        // 13599 returns and one at 13600 sweeps.
        if (s_tLastSweep != 0 && tNow - s_tLastSweep < kSweepEvery)
            return;
        // Set before the sweep and even for a null pFSM, so either way the next try waits the full
        // interval.
        s_tLastSweep = tNow;
    }
    if (pFSM)
        pFSM->SweepStraySegments(tNow);
}
