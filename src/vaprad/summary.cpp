// The summary document (summary.h): its figures from the sync database, the problems that
// keep files from being synced, the thread that prepares it and the socket that serves it.
// The pure rules it is made of (state, texts, progress, the JSON text) are in
// summary_rules.cpp.
//
// Nothing here runs on a timer of its own: the builder sleeps until it is touched (a wake of
// the main loop, a task that starts, a guard or the local event queue seen changed by the
// main thread, a report of a problem) or until the cloud listing stops counting as current.
// While changes keep coming it prepares the document at most every kMinGapMs, and at most
// once every ten times its own last duration, so a large database costs the sync little.
//
// Locks: s_mtxWake (the builder's wake) and s_mtxDoc (the prepared text) are leaves. The builder takes the
// database mutex only inside each statement, and gives up on a statement (keeping the figures it had) when a long
// pass holds the database; it takes a local event queue's eventMutex alone, never with the database mutex.
#include "summary.h"
#include "summary_int.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "filetable.h"
#include "guard_state.h"
#include "localfsm.h"
#include "planner.h"
#include "status_server.h"
#include "sync_context.h"
#include "vapra_util.h"
#include "vaprad.h"

/* ---------------------------------------------------------------- the daemon's side */

namespace {

const long kMinGapMs = 250;  // shortest time between two documents while changes come
const long kDbWaitMs = 200;  // longest wait for the database before a figure is kept
const long kRetryMs = 1000;  // a document that kept old figures is prepared again after
const long kGraceMs = 5000;  // the remote indexer's pause granularity (scaled)

const char *const kConflictSchema =
    "CREATE TABLE IF NOT EXISTS ConflictCopies(COPY TEXT PRIMARY KEY, PATH TEXT NOT NULL, SINCE INT NOT NULL);";
const char *const kNoSpaceSchema =
    "CREATE TEMP TABLE IF NOT EXISTS NoSpacePaths(PATH TEXT PRIMARY KEY, CLOUD INT NOT NULL, SINCE INT NOT NULL);";

int64_t MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The builder's wake.
std::mutex s_mtxWake;
std::condition_variable s_cvWake;
bool s_bDirty = true;

// The prepared text: replaced whole, copied by the server.
std::mutex s_mtxDoc;
std::shared_ptr<const std::string> s_pText;

std::atomic<bool> s_bUpload(true);
std::atomic<bool> s_bDownload(true);
std::atomic<long long> s_llSizeLimit(0);       // bytes, 0: none
std::atomic<bool> s_bEventsWaiting(false);     // sampled by the main thread
std::atomic<long long> s_llKeptLastInSync(0);  // read from the database at its opening
std::atomic<bool> s_bDatabaseOpen(false);
std::atomic<int64_t> s_llListDoneMs(0);
std::atomic<int64_t> s_llListStartMs(0);
std::atomic<bool> s_bListing(false);

// The main thread's last look (Summary_Tick).
struct TickSample {
    unsigned long ulGuard = 0;
    bool bEvents = false, bLocal = false, bRemote = false;
    int iTasks = 0;
    bool operator!=(const TickSample &o) const
    {
        return ulGuard != o.ulGuard || bEvents != o.bEvents || bLocal != o.bLocal || bRemote != o.bRemote ||
               iTasks != o.iTasks;
    }
};
TickSample s_lastTick;  // main thread only

// Main thread only: it alone creates and deletes the local manager.
bool EventsWaiting()
{
    LocalFSM *pFSM = g_pLocalFSM;
    if (!pFSM)
        return false;
    Lock guard(&pFSM->eventMutex);
    return !pFSM->mapEventByTime.empty();
}

int ActiveTasks() { return TransferExecuter.ActiveTasks() + g_Executer.ActiveTasks(); }

// Holds the database mutex for one statement's time, if it can be had within kDbWaitMs.
class DbTry
{
public:
    DbTry()
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += kDbWaitMs * 1000000L;
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
        bHeld = s_bDatabaseOpen && pthread_mutex_timedlock(GetFileTableMutex(), &ts) == 0;
    }
    ~DbTry()
    {
        if (bHeld)
            pthread_mutex_unlock(GetFileTableMutex());
    }
    DbTry(const DbTry &) = delete;
    DbTry &operator=(const DbTry &) = delete;
    bool Held() const { return bHeld; }

private:
    bool bHeld;
};

const char *Col(TableList *pRow, int i)
{
    const char *psz = pRow && i < pRow->iCol ? pRow->ppszColValue[i] : nullptr;
    return psz ? psz : "";
}

long long ColNum(TableList *pRow, int i) { return strtoll(Col(pRow, i), nullptr, 10); }

// The user's filters over alias a, as the planner joins them (planner.h), spaced for the
// statements below.
std::string FilterJoinsOf(const char *a) { return " " + FilterJoins(a) + " "; }
const std::string kFiltersPass = std::string(" ") + kNotFiltered + " ";

// Runs one statement under DbTry: false when the database could not be had (or failed).
bool Query(TableList **ppRows, const std::string &strSql)
{
    if (!s_bDatabaseOpen)
        return false;
    DbTry db;
    if (!db.Held())
        return false;
    return SendQuery(ppRows, "%s", strSql.c_str()) == 0;
}

// Runs a statement whose one row holds up to two numbers: false when it could not be run.
bool QueryNumbers(const std::string &strSql, long long *pllFirst, long long *pllSecond = nullptr)
{
    TableList *pRows = nullptr;
    bool bOk = Query(&pRows, strSql);
    std::unique_ptr<TableList> apRows(pRows);
    if (!bOk)
        return false;
    *pllFirst = ColNum(pRows, 0);
    if (pllSecond)
        *pllSecond = ColNum(pRows, 1);
    return true;
}

// The figures from the database. False when one could not be read (they stay as they were).
struct Figures {
    long long llInSync = 0, llUp = 0, llDown = 0, llBytes = 0;
};

bool ReadFigures(Figures *pOut)
{
    const std::string strLimit = std::to_string(s_llSizeLimit);
    auto sizeOk = [&](const char *pszA) {
        return "(" + std::string(pszA) + ".SIZE < " + strLimit + " OR " + strLimit + " = 0)";
    };
    const std::string strFailing = "(SELECT PATH FROM WaitingPaths WHERE FAILS > 0)";
    Figures fig;
    if (!QueryNumbers(
            "SELECT COUNT(*) FROM SyncFiles s JOIN LocalFiles l ON l.PATH = s.PATH JOIN RemoteFiles r ON "
            "r.PATH = s.PATH WHERE s.ISFOLDER = 0 AND l.ISFOLDER = 0 AND r.ISFOLDER = 0 AND l.MTIME = "
            "s.MTIME AND l.SIZE = s.SIZE AND NOT " LOCAL_DIGEST_CHANGED " AND ((r.MTIME = s.MTIME AND "
            "r.SIZE = s.SIZE) OR " REMOTE_DIGEST_SAME ");",
            &fig.llInSync))
        return false;
    long long llBytes = 0;
    if (s_bUpload) {
        if (!QueryNumbers(
                "SELECT COUNT(*), CAST(TOTAL(l.SIZE) AS INTEGER) FROM LocalFiles l LEFT JOIN SyncFiles s "
                "ON s.PATH = l.PATH AND s.ISFOLDER = 0" +
                    FilterJoinsOf("l") + "WHERE l.ISFOLDER = 0 AND " + sizeOk("l") + " AND" + kFiltersPass +
                    "AND (s.PATH IS NULL OR l.MTIME <> s.MTIME OR l.SIZE <> s.SIZE OR " LOCAL_DIGEST_CHANGED
                    ") AND l.PATH NOT IN " +
                    strFailing + ";",
                &fig.llUp, &llBytes))
            return false;
        fig.llBytes += llBytes;
    }
    if (s_bDownload) {
        if (!QueryNumbers(
                "SELECT COUNT(*), CAST(TOTAL(r.SIZE) AS INTEGER) FROM RemoteFiles r LEFT JOIN SyncFiles s "
                "ON s.PATH = r.PATH AND s.ISFOLDER = 0" +
                    FilterJoinsOf("r") + "WHERE r.ISFOLDER = 0 AND " + sizeOk("r") + " AND" + kFiltersPass +
                    "AND (s.PATH IS NULL OR ((r.MTIME <> s.MTIME OR r.SIZE <> s.SIZE) AND NOT " REMOTE_DIGEST_SAME
                    ")) AND r.PATH NOT IN " +
                    strFailing + ";",
                &fig.llDown, &llBytes))
            return false;
        fig.llBytes += llBytes;
    }
    *pOut = fig;
    return true;
}

// Whether SyncFiles holds a record: through the daemon's connection when it is open, else
// from the file itself (read only; a file without the table has none).
bool HasSyncRecords()
{
    if (s_bDatabaseOpen) {
        TableList *pRows = nullptr;
        bool bOk = Query(&pRows, "SELECT 1 FROM SyncFiles LIMIT 1;");
        bool bHas = !bOk || pRows != nullptr;  // unknown: not "never synced"
        delete pRows;
        return bHas;
    }
    sqlite3 *pFile = nullptr;
    bool bHas = false;
    if (sqlite3_open_v2(pszSqlitePath, &pFile, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *pStmt = nullptr;
        if (sqlite3_prepare_v2(pFile, "SELECT 1 FROM SyncFiles LIMIT 1;", -1, &pStmt, nullptr) == SQLITE_OK)
            bHas = sqlite3_step(pStmt) == SQLITE_ROW;
        sqlite3_finalize(pStmt);
    }
    sqlite3_close(pFile);
    return bHas;
}

/* ------------------------------------------------ problems */

const char *const kConflictText =
    "This file was changed on the NAS and in the cloud. The NAS version was kept beside it as its copy: "
    "compare the two and delete the one you do not need.";
const char *const kCloudFullText =
    "The cloud storage is full. Free space in the cloud or get more storage: the file is sent once "
    "there is room.";
const char *const kNasFullText =
    "The NAS volume is full. Free space on it: the file is downloaded once there is room.";
const char *const kLinkText =
    "This is a symbolic link: links are not synced. Put the file or folder itself in the sync folder "
    "if it should be synced.";
const char *const kLocalNameText =
    "The name holds a character that the cloud or other devices cannot hold (one of \\ * < > ? : |). "
    "Rename the file to sync it.";
const char *const kCloudCharText =
    "The name holds a character that the NAS does not allow (one of \\ * < > ? : |). Rename it in the "
    "cloud to download it.";
const char *const kCloudFormText =
    "This name cannot exist on the NAS (an empty, \".\" or \"..\" part, or a name or path that is too "
    "long). Rename it in the cloud to download it.";

std::string SizeText(long long llBytes)
{
    char sz[64];
    if (llBytes < 1024 * 1024)
        snprintf(sz, sizeof(sz), "%lld bytes", llBytes);
    else
        snprintf(sz, sizeof(sz), "%.1f MB", (double)llBytes / (1024.0 * 1024.0));
    return sz;
}

// Collects the problems in a fixed order of kinds, each kind by path, as many as the cap
// lets through; the rest only counted. False when a table could not be read.
class ProblemList
{
public:
    explicit ProblemList(std::map<std::string, time_t> &mapSince) : mapSeen(mapSince) {}

    // A problem whose start is kept elsewhere (tSince > 0) or first seen now.
    void Add(const std::string &strPath, const char *pszSide, const char *pszKind, const std::string &strText,
             time_t tSince = 0, const std::string &strCopy = std::string())
    {
        std::string strKey = std::string(pszKind) + '\n' + strPath;
        time_t &tSeen = mapNext[strKey];
        auto it = mapSeen.find(strKey);
        tSeen = tSince > 0 ? tSince : (it != mapSeen.end() ? it->second : time(nullptr));
        if (vec.size() >= kSummaryMaxProblems) {
            ++llMore;
            return;
        }
        SummaryProblem p;
        p.strPath = strPath;
        p.strSide = pszSide;
        p.strKind = pszKind;
        p.strText = strText;
        p.strCopy = strCopy;
        p.tSince = tSeen;
        vec.push_back(std::move(p));
    }
    // Problems known only as a count beyond those named.
    void More(long long n) { llMore += n > 0 ? n : 0; }
    // The first-seen times now kept: only the problems that still hold.
    void Done() { mapSeen.swap(mapNext); }

    std::vector<SummaryProblem> vec;
    long long llMore = 0;

private:
    std::map<std::string, time_t> &mapSeen;
    std::map<std::string, time_t> mapNext;
};

// Rows of one statement, or false when it could not be run now.
bool Rows(TableList **ppRows, const std::string &strSql)
{
    *ppRows = nullptr;
    if (Query(ppRows, strSql))
        return true;
    delete *ppRows;
    *ppRows = nullptr;
    return false;
}

// The statements' rows come last first (TableList): the list is walked from its end.
std::vector<TableList *> InOrder(TableList *pRows)
{
    std::vector<TableList *> vec;
    for (TableList *p = pRows; p; p = p->pNext)
        vec.push_back(p);
    std::reverse(vec.begin(), vec.end());
    return vec;
}

// Whether a name is on the NAS, asked of the folder itself: the side tables may not hold it
// yet (the daemon's own rename makes a conflict copy before the watcher or the next index
// records it).
bool OnNas(const char *pszPath)
{
    LocalFSM *pLocal = g_pLocalFSM;
    return pLocal && pszPath && *pszPath && pLocal->GetFileInfo(pszPath) != nullptr;
}

// A conflict copy is listed until one of its two names is gone from both sides.
void ForgetGoneConflictCopies()
{
    TableList *pRows = nullptr;
    if (!Rows(&pRows, "SELECT PATH, COPY, PATH IN (SELECT PATH FROM LocalFiles) OR PATH IN (SELECT PATH FROM "
                      "RemoteFiles), COPY IN (SELECT PATH FROM LocalFiles) OR COPY IN (SELECT PATH FROM "
                      "RemoteFiles) FROM ConflictCopies;")) {
        delete pRows;
        return;
    }
    std::unique_ptr<TableList> apRows(pRows);
    for (TableList *pRow = pRows; pRow; pRow = pRow->pNext) {
        bool bPathGone = ColNum(pRow, 2) == 0 && !OnNas(Col(pRow, 0));
        bool bCopyGone = ColNum(pRow, 3) == 0 && !OnNas(Col(pRow, 1));
        if (bPathGone || bCopyGone)
            Query(nullptr, SqlText("DELETE FROM ConflictCopies WHERE COPY = '%q';", Col(pRow, 1)));
    }
}

// bSettled: the state is in_sync, so the side tables hold what is there (no local change
// waits, no task is under way): only then is a name missing from both really gone.
bool CollectProblems(ProblemList &list, const GuardState &gs, bool bSettled)
{
    bool bOk = true;
    const std::string strCap = std::to_string(kSummaryMaxProblems + 1);
    if (s_bDatabaseOpen) {
        if (bSettled) {
            // A conflict copy is listed until one of its two names is gone from both sides,
            // a side found full until its file is gone.
            ForgetGoneConflictCopies();
            Query(nullptr, "DELETE FROM NoSpacePaths WHERE PATH NOT IN (SELECT PATH FROM LocalFiles) AND PATH NOT "
                           "IN (SELECT PATH FROM RemoteFiles);");
        }
        TableList *pRows = nullptr;
        if (Rows(&pRows,
                 "SELECT PATH, COPY, SINCE FROM ConflictCopies ORDER BY PATH DESC LIMIT " + strCap + ";")) {
            for (TableList *pRow : InOrder(pRows))
                list.Add(Col(pRow, 0), "nas", "conflict_copy", kConflictText, (time_t)ColNum(pRow, 2),
                         Col(pRow, 1));
        } else {
            bOk = false;
        }
        delete pRows;
        if (Rows(&pRows, "SELECT PATH, CLOUD, SINCE FROM NoSpacePaths ORDER BY PATH DESC LIMIT " + strCap + ";")) {
            for (TableList *pRow : InOrder(pRows)) {
                bool bCloud = ColNum(pRow, 1) != 0;
                list.Add(Col(pRow, 0), bCloud ? "nas" : "cloud", "no_space",
                         bCloud ? kCloudFullText : kNasFullText, (time_t)ColNum(pRow, 2));
            }
        } else {
            bOk = false;
        }
        delete pRows;
        if (Rows(&pRows, "SELECT PATH, WHY FROM WaitingPaths WHERE FAILS > 0 AND PATH NOT IN (SELECT PATH FROM "
                         "NoSpacePaths) ORDER BY PATH DESC LIMIT " +
                             strCap + ";")) {
            for (TableList *pRow : InOrder(pRows)) {
                SummaryFailure f = Summary_FailureOf(Col(pRow, 1));
                list.Add(Col(pRow, 0), f.pszSide, f.pszKind, f.pszText);
            }
        } else {
            bOk = false;
        }
        delete pRows;
        long long llLimit = s_llSizeLimit;
        if (llLimit > 0 && llLimit < INT64_MAX) {
            std::string strLimit = std::to_string(llLimit);
            struct Side {
                const char *pszTable, *pszAlias, *pszSide, *pszWhat;
                bool bOn;
            };
            const Side aSides[] = {{"LocalFiles", "l", "nas", "sync it", s_bUpload},
                                   {"RemoteFiles", "r", "cloud", "download it", s_bDownload}};
            for (const Side &side : aSides) {
                if (!side.bOn)
                    continue;
                std::string a = side.pszAlias;
                pRows = nullptr;
                if (!Rows(&pRows, "SELECT " + a + ".PATH, " + a + ".SIZE FROM " + side.pszTable + " " + a +
                                      " LEFT JOIN SyncFiles s ON s.PATH = " + a + ".PATH" +
                                      FilterJoinsOf(side.pszAlias) + "WHERE " + a + ".ISFOLDER = 0 AND " + a +
                                      ".SIZE >= " + strLimit + " AND" + kFiltersPass +
                                      "AND NOT (s.PATH IS NOT NULL AND s.MTIME = " + a + ".MTIME AND s.SIZE = " +
                                      a + ".SIZE) ORDER BY " + a + ".PATH DESC LIMIT " + strCap + ";")) {
                    bOk = false;
                    continue;
                }
                for (TableList *pRow : InOrder(pRows)) {
                    std::string strText = "This file is " + SizeText(ColNum(pRow, 1)) +
                                          ", over the size limit of " + SizeText(llLimit) +
                                          " set for the sync. Raise the limit in the settings to " + side.pszWhat +
                                          ".";
                    list.Add(Col(pRow, 0), side.pszSide, "too_large", strText);
                }
                delete pRows;
            }
        }
    }
    for (const std::string &strPath : gs.vecSkippedNames)
        list.Add(strPath, "nas", "name_not_allowed", kLocalNameText);
    list.More((long long)gs.nSkippedNames - (long long)gs.vecSkippedNames.size());
    for (const std::string &strPath : gs.vecCloudNames) {
        size_t iSlash = strPath.rfind('/');
        const char *pszName = strPath.c_str() + (iSlash == std::string::npos ? 0 : iSlash + 1);
        list.Add(strPath, "cloud", "name_not_allowed",
                 IsNameNotAllowed(pszName) ? kCloudCharText : kCloudFormText);
    }
    list.More((long long)gs.nCloudNames - (long long)gs.vecCloudNames.size());
    for (const std::string &strPath : gs.vecSkippedLinks)
        list.Add(strPath, "nas", "link_skipped", kLinkText);
    list.More((long long)gs.nSkippedLinks - (long long)gs.vecSkippedLinks.size());
    return bOk;
}

/* ------------------------------------------------ the builder's own state */

struct BuilderState {
    std::string strLastBody;  // the last text with "updated" left out: what counts as a change
    time_t tUpdated = 0;
    time_t tLastInSync = 0;
    bool bWasInSync = false;
    SummaryProgress progress;
    Figures figures;
    std::map<std::string, time_t> mapSince;   // kind + path -> when it was first seen
    std::vector<SummaryProblem> vecProblems;  // the last list read whole
    long long llProblemsMore = 0;
};

BuilderState &B()
{
    static BuilderState *p = new BuilderState();  // never destroyed: the thread runs to the end
    return *p;
}

void SaveLastInSync(time_t t)
{
    DbTry db;
    if (db.Held())
        SendQuery(nullptr, "INSERT OR REPLACE INTO Parameters (KEY, VALUE) VALUES ('last_in_sync', '%lld');",
                  (long long)t);
}

// Prepares one document. *pllWakeMs gets the moment the state changes by itself (the listing
// ages), 0 for none; *pbRetry is set when figures were kept because the database was busy.
void Build(int64_t *pllWakeMs, bool *pbRetry)
{
    BuilderState &b = B();
    GuardState gs = Guard_Get();
    SummaryInputs in;
    in.bLocalIndexed = bLocalIndexed;
    in.bRemoteIndexed = bRemoteIndexed;
    in.bEventsWaiting = s_bEventsWaiting;
    in.iActiveTasks = ActiveTasks();
    in.eHalt = gs.eHalt;
    in.bSignedOut = gs.bSignedOut;
    in.bHeld = gs.aHeld[kSideLocal].bHeld || gs.aHeld[kSideRemote].bHeld;
    int64_t llNowMs = MonoMs();
    in.bListingFresh = Summary_ListingFresh(llNowMs, s_llListDoneMs, s_bListing, s_llListStartMs,
                                            Vapra_ScaledMs(kReListSeconds * 1000), Vapra_ScaledMs(kGraceMs),
                                            pllWakeMs);
    if (in.eHalt == kHaltRootMissing)
        in.bHasSyncRecords = HasSyncRecords();

    SummaryDoc doc;
    doc.strState = Summary_StateOf(in);
    bool bInSync = doc.strState == "in_sync";
    time_t tNow = time(nullptr);

    if (s_bDatabaseOpen) {
        Figures fig;
        if (ReadFigures(&fig)) {
            b.figures = fig;
        } else {
            *pbRetry = true;
        }
    }
    doc.llFilesInSync = b.figures.llInSync;
    doc.llPendingUpload = b.figures.llUp;
    doc.llPendingDownload = b.figures.llDown;
    doc.llBytesPending = b.figures.llBytes;
    b.progress.Update(bInSync, b.figures.llUp + b.figures.llDown, b.figures.llBytes);
    doc.progress = b.progress;

    // The last moment the condition held: now while it holds, and the moment it stopped; the
    // one kept from the last run until then.
    if (b.tLastInSync == 0)
        b.tLastInSync = (time_t)s_llKeptLastInSync.load();
    if (bInSync || b.bWasInSync) {
        b.tLastInSync = tNow;
        if (s_bDatabaseOpen)
            SaveLastInSync(tNow);
    }
    b.bWasInSync = bInSync;
    doc.tLastInSync = b.tLastInSync;

    ProblemList list(b.mapSince);
    if (CollectProblems(list, gs, bInSync)) {
        list.Done();
        b.vecProblems.swap(list.vec);
        b.llProblemsMore = list.llMore;
    } else {
        *pbRetry = true;  // the list as it was, until every table could be read
    }
    doc.vecProblems = b.vecProblems;
    doc.llProblemsMore = b.llProblemsMore;

    for (GuardSide eSide : {kSideLocal, kSideRemote})
        doc.aiHeld[eSide] = gs.aHeld[eSide].bHeld ? gs.aHeld[eSide].iCount : -1;
    if (doc.strState == "halted")
        doc.strHaltReason = Summary_HaltSentence(gs.eHalt, gs.bSignedOut);

    std::string strBody = Summary_Text(doc, kSummaryMaxBytes);
    if (strBody != b.strLastBody || b.tUpdated == 0) {
        b.strLastBody = strBody;
        b.tUpdated = tNow;
    }
    doc.tUpdated = b.tUpdated;
    auto pText = std::make_shared<const std::string>(Summary_Text(doc, kSummaryMaxBytes));
    std::lock_guard<std::mutex> guard(s_mtxDoc);
    s_pText = std::move(pText);
}

}  // namespace

/* ---------------------------------------------------------------- reports */

void Summary_Touch()
{
    {
        std::lock_guard<std::mutex> guard(s_mtxWake);
        s_bDirty = true;
    }
    s_cvWake.notify_one();
}

void Summary_Tick()
{
    TickSample now;
    now.ulGuard = Guard_Version();
    now.bEvents = EventsWaiting();
    s_bEventsWaiting = now.bEvents;
    now.bLocal = bLocalIndexed;
    now.bRemote = bRemoteIndexed;
    now.iTasks = ActiveTasks();
    if (now != s_lastTick) {
        s_lastTick = now;
        Summary_Touch();
    }
}

void Summary_SetSettings(bool bUpload, bool bDownload, long long llSizeLimit)
{
    s_bUpload = bUpload;
    s_bDownload = bDownload;
    s_llSizeLimit = llSizeLimit;
    Summary_Touch();
}

void Summary_ListingBegin()
{
    s_llListStartMs = MonoMs();
    s_bListing = true;
    Summary_Touch();
}

void Summary_ListingDone()
{
    s_llListDoneMs = MonoMs();
    s_bListing = false;
    Summary_Touch();
}

void Summary_DatabaseOpen()
{
    if (SendQuery(nullptr, "%s", kConflictSchema) != 0 || SendQuery(nullptr, "%s", kNoSpaceSchema) != 0)
        DIAG_LOG("Summary tables not made: conflicts and full sides go unlisted\n");
    // The last moment in sync of the records kept (none once they were reset).
    TableList *pRows = nullptr;
    if (GetResultNumber("FROM SyncFiles;") > 0 &&
        SendQuery(&pRows, "SELECT VALUE FROM Parameters WHERE KEY = 'last_in_sync';") == 0 && pRows)
        s_llKeptLastInSync = ColNum(pRows, 0);
    delete pRows;
    s_bDatabaseOpen = true;
    Summary_Touch();
}

void Summary_NoteNoSpace(const char *pszPath, bool bCloudFull)
{
    if (!pszPath || !s_bDatabaseOpen)
        return;
    SendQuery(nullptr, "INSERT OR IGNORE INTO NoSpacePaths (PATH, CLOUD, SINCE) VALUES ('%q', %d, %lld);", pszPath,
              bCloudFull ? 1 : 0, (long long)time(nullptr));
    Summary_Touch();
}

void Summary_NoteConflictCopy(const char *pszPath, const char *pszCopy)
{
    if (!pszPath || !pszCopy || !s_bDatabaseOpen)
        return;
    SendQuery(nullptr, "INSERT OR REPLACE INTO ConflictCopies (COPY, PATH, SINCE) VALUES ('%q', '%q', %lld);",
              pszCopy, pszPath, (long long)time(nullptr));
    Summary_Touch();
}

std::string Summary_RelativeCopy(const char *pszPath, const char *pszCopyPhy)
{
    std::string strPath = pszPath ? pszPath : "";
    const char *pszSlash = pszCopyPhy ? strrchr(pszCopyPhy, '/') : nullptr;
    std::string strName = pszSlash ? pszSlash + 1 : (pszCopyPhy ? pszCopyPhy : "");
    size_t iCut = strPath.rfind('/');
    return (iCut == std::string::npos ? std::string("/") : strPath.substr(0, iCut + 1)) + strName;
}

void Summary_PathSettled(const char *pszPath)
{
    if (!pszPath || !s_bDatabaseOpen)
        return;
    SendQuery(nullptr, "DELETE FROM NoSpacePaths WHERE PATH = '%q';", pszPath);
    Summary_Touch();
}

/* ---------------------------------------------------------------- threads */

void *Summary_Builder(void *)
{
    int64_t llWakeMs = 0;       // the listing stops counting as current then (0: never)
    int64_t llNextAllowed = 0;  // the rate limit
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s_mtxWake);
            auto bReady = [] { return s_bDirty; };
            if (llWakeMs > 0) {
                int64_t llLeft = llWakeMs - MonoMs();
                if (llLeft > 0)
                    s_cvWake.wait_for(lock, std::chrono::milliseconds(llLeft), bReady);
            } else {
                s_cvWake.wait(lock, bReady);
            }
        }
        int64_t llNow = MonoMs();
        if (llNow < llNextAllowed)
            std::this_thread::sleep_for(std::chrono::milliseconds(llNextAllowed - llNow));
        {
            std::lock_guard<std::mutex> guard(s_mtxWake);
            s_bDirty = false;
        }
        int64_t llStart = MonoMs();
        bool bRetry = false;
        llWakeMs = 0;
        Build(&llWakeMs, &bRetry);
        int64_t llTook = MonoMs() - llStart;
        if (llTook >= 1000)
            DIAG_LOG("Summary took %lld ms to prepare\n", (long long)llTook);
        llNextAllowed = MonoMs() + std::max<int64_t>(kMinGapMs, 10 * llTook);
        if (bRetry) {
            int64_t llRetry = MonoMs() + kRetryMs;
            llWakeMs = llWakeMs > 0 ? std::min(llWakeMs, llRetry) : llRetry;
        }
    }
    return nullptr;
}

namespace {

// One client: the last document prepared (or "syncing" before the first), then end of file.
void ServeSummary(int iConn)
{
    std::shared_ptr<const std::string> pText;
    {
        std::lock_guard<std::mutex> guard(s_mtxDoc);
        pText = s_pText;
    }
    if (!pText) {
        // Asked before the first document: the daemon is starting.
        SummaryDoc doc;
        doc.strState = "syncing";
        doc.tUpdated = time(nullptr);
        pText = std::make_shared<const std::string>(Summary_Text(doc, kSummaryMaxBytes));
    }
    // A client that does not read cannot hold the server for long.
    struct timeval tv = {5, 0};
    setsockopt(iConn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const std::string &strText = *pText;
    size_t iSent = 0;
    while (iSent < strText.size()) {
        ssize_t n = send(iConn, strText.data() + iSent, strText.size() - iSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        iSent += (size_t)n;
    }
    close(iConn);
}

}  // namespace

void *Summary_Repeater(void *)
{
    int iRet = Vaprad_ServeSocket("summary_socket", ServeSummary);
    DIAG_LOG("Summary socket exit code %d\n", iRet);
    return nullptr;
}
