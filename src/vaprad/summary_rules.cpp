// The summary's pure rules (summary_int.h): the state and the sentence of a halt, whether the
// cloud listing counts as current, the progress of a run, the document's JSON text and what a
// path that keeps failing is shown as. No thread, lock, clock, database or socket here:
// everything comes in as arguments, so the tests check the rules directly.
#include "summary_int.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "guard_state.h"
#include "vaprad.h"

/* ---------------------------------------------------------------- pure rules */

const char *Summary_StateOf(const SummaryInputs &in)
{
    // The first test that matches wins, so the order is the ranking: a signed-out daemon whose
    // folder is also missing reads "halted", not "waiting_for_folder".
    if (in.bSignedOut)
        return "halted";
    // Only a folder that has no sync records yet is waited for. With records the same
    // kHaltRootMissing goes on to the next test and reads "halted".
    if (in.eHalt == kHaltRootMissing && !in.bHasSyncRecords)
        return "waiting_for_folder";
    if (in.eHalt != kHaltNone)
        return "halted";
    if (in.bHeld)
        return "held";
    // All five conditions must hold at once: one active task, one waiting event or a listing past
    // its time is enough to show "syncing".
    bool bInSync = in.bLocalIndexed && in.bRemoteIndexed && !in.bEventsWaiting && in.iActiveTasks == 0 &&
                   in.bListingFresh;
    return bInSync ? "in_sync" : "syncing";
}

const char *Summary_HaltSentence(GuardHalt eHalt, bool bSignedOut)
{
    // Sign-out outranks the halt here as it does in Summary_StateOf, so state and sentence agree
    // when both apply.
    if (bSignedOut)
        return "The cloud no longer accepts the sign-in: sign in again to go on syncing.";
    // There is no default case: a value not named here ends at the empty string below, the same
    // answer as kHaltNone. Summary_Text writes an empty halt reason as null.
    switch (eHalt) {
    case kHaltNone: return "";
    case kHaltRootMissing:
        return "The sync folder does not exist: create it, or choose another folder in the settings. "
               "Nothing is synced until then.";
    case kHaltRootLost:
        return "The sync folder was deleted, moved or unmounted: bring it back (or mount its volume). "
               "Nothing is synced until then.";
    case kHaltMarkerMissing:
        return "The sync folder is not the one synced before (its marker is gone). If it is the right "
               "folder, confirm it to go on syncing; nothing is deleted until then.";
    case kHaltMarkerForeign:
        return "The sync folder belongs to another sync. Choose another folder, or confirm this one "
               "to sync it with this account; nothing is deleted until then.";
    case kHaltNotAdopted:
        return "Most of the synced files are missing from the sync folder. If it is the right folder, "
               "confirm it to go on syncing; nothing is deleted until then.";
    }
    return "";
}

// Takes the later of two deadlines, one counted from the last finished listing and one from the
// run in progress. With an interval of 60000, a grace of 10000 and a listing done at 100000, the
// listing is current before 170000; a run begun at 165000 carries that on to 225000.
bool Summary_ListingFresh(int64_t llNowMs, int64_t llLastDoneMs, bool bRunning, int64_t llRunStartMs,
                          int64_t llIntervalMs, int64_t llGraceMs, int64_t *pllUntilMs)
{
    int64_t llUntil = 0;
    bool bFresh = false;
    // Until a listing has finished once nothing counts as current, not even while the first one
    // runs.
    if (llLastDoneMs > 0) {
        int64_t llDoneUntil = llLastDoneMs + llIntervalMs + llGraceMs;
        if (llNowMs < llDoneUntil) {
            bFresh = true;
            llUntil = llDoneUntil;
        }
        // The next listing began on time: it counts as current while it runs, for one interval.
        if (bRunning && llRunStartMs >= llLastDoneMs && llRunStartMs < llDoneUntil) {
            // The run gets one interval without the grace, counted from its start. A run that
            // started at or after llDoneUntil never gets here, so a late run cannot make an
            // outdated listing current again.
            int64_t llRunUntil = llRunStartMs + llIntervalMs;
            if (llNowMs < llRunUntil) {
                bFresh = true;
                // The run's deadline can be the earlier one: with the numbers above, a run begun
                // at 105000 ends its interval at 165000, and the maximum keeps 170000.
                llUntil = std::max(llUntil, llRunUntil);
            }
        }
    }
    if (pllUntilMs)
        *pllUntilMs = bFresh ? llUntil : 0;
    return bFresh;
}

// Works out progress from the pending amounts alone. From 0/0, 10 pending gives 0 of 10; 7 pending
// gives 3 of 10; 12 pending gives 3 of 15; 0 pending gives 15 of 15.
void SummaryProgress::Update(bool bInSync, long long llPendingFiles, long long llPendingBytes)
{
    // Being in sync ends the run: the counters return to their initial values, so the next batch
    // of work is not added to the finished one.
    if (bInSync) {
        *this = SummaryProgress();
        return;
    }
    // After each step total minus done equals pending, and neither number falls before the reset,
    // so a progress bar's count of finished work never runs backwards.
    auto step = [](long long &llDone, long long &llTotal, long long llPending) {
        // A negative amount would push done above total, so it counts as nothing pending.
        if (llPending < 0)
            llPending = 0;
        if (llTotal - llPending >= llDone)
            llDone = llTotal - llPending;
        else
            llTotal = llDone + llPending;  // more work came than was done meanwhile
    };
    step(llFilesDone, llFilesTotal, llPendingFiles);
    step(llBytesDone, llBytesTotal, llPendingBytes);
}

void Summary_AppendJsonString(std::string &strOut, const std::string &s)
{
    static const char kHex[] = "0123456789abcdef";
    strOut += '"';
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    const unsigned char *pEnd = p + s.size();
    while (p < pEnd) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += (char)c;
            ++p;
        } else if (c < 0x20 || c == 0x7f) {
            strOut += "\\u00";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
            ++p;
        } else if (c < 0x80) {
            strOut += (char)c;
            ++p;
        } else {
            // A well-formed sequence (no overlong form, no surrogate, at most U+10FFFF) is
            // copied; any other byte becomes U+FFFD.
            int n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
            // The length is checked before any following byte is read, so a sequence cut off at
            // the end of the string is not read past. A stray continuation byte, 0xc0, 0xc1 or
            // anything above 0xf4 has n 0 and fails here.
            bool bOk = n > 0 && pEnd - p >= n;
            for (int i = 1; bOk && i < n; ++i)
                bOk = (p[i] & 0xc0) == 0x80;
            // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one from
            // 0xa0 up would be a surrogate.
            if (bOk && n == 3)
                bOk = !(c == 0xe0 && p[1] < 0xa0) && !(c == 0xed && p[1] >= 0xa0);
            // The same for four bytes: 0xf0 with a second byte below 0x90 is overlong, 0xf4 with
            // one from 0x90 up lies beyond U+10FFFF.
            if (bOk && n == 4)
                bOk = !(c == 0xf0 && p[1] < 0x90) && !(c == 0xf4 && p[1] >= 0x90);
            if (bOk) {
                strOut.append(reinterpret_cast<const char *>(p), (size_t)n);
                p += n;
            } else {
                // Only the one bad byte is passed over, so a good character right behind it
                // survives: c3 41 becomes U+FFFD and "A", while ed a0 80 becomes three U+FFFD.
                strOut += "\xef\xbf\xbd";
                ++p;
            }
        }
    }
    strOut += '"';
}

namespace {

// The key is written unescaped, so it must be a plain literal without quotes, backslashes or
// control characters. Commas between members are the caller's job.
void AppendKey(std::string &strOut, const char *pszKey)
{
    strOut += '"';
    strOut += pszKey;
    strOut += "\":";
}

void AppendNumber(std::string &strOut, const char *pszKey, long long llValue)
{
    AppendKey(strOut, pszKey);
    strOut += std::to_string(llValue);
}

// Builds the whole object in a string of its own, because Summary_Text must know its size before
// deciding whether it fits.
std::string ProblemText(const SummaryProblem &p)
{
    std::string s = "{";
    AppendKey(s, "path");
    Summary_AppendJsonString(s, p.strPath);
    s += ',';
    AppendKey(s, "side");
    Summary_AppendJsonString(s, p.strSide);
    s += ',';
    AppendKey(s, "kind");
    Summary_AppendJsonString(s, p.strKind);
    s += ',';
    AppendKey(s, "text");
    Summary_AppendJsonString(s, p.strText);
    s += ',';
    AppendNumber(s, "since", (long long)p.tSince);
    // Other kinds have no "copy" member at all, not a null one.
    if (p.strKind == "conflict_copy") {
        s += ',';
        AppendKey(s, "copy");
        Summary_AppendJsonString(s, p.strCopy);
    }
    s += '}';
    return s;
}

}  // namespace

// The cap limits only the list of problems: the head and the tail are written in any case, so a
// cap smaller than these two is exceeded.
std::string Summary_Text(const SummaryDoc &doc, size_t iCapBytes)
{
    std::string strHead = "{";
    AppendKey(strHead, "state");
    Summary_AppendJsonString(strHead, doc.strState);
    strHead += ',';
    AppendNumber(strHead, "files_in_sync", doc.llFilesInSync);
    strHead += ',';
    AppendNumber(strHead, "pending_upload", doc.llPendingUpload);
    strHead += ',';
    AppendNumber(strHead, "pending_download", doc.llPendingDownload);
    strHead += ',';
    AppendNumber(strHead, "bytes_pending", doc.llBytesPending);
    strHead += ',';
    AppendKey(strHead, "last_in_sync");
    strHead += doc.tLastInSync > 0 ? std::to_string((long long)doc.tLastInSync) : "null";
    strHead += ',';
    AppendKey(strHead, "progress");
    strHead += '{';
    AppendNumber(strHead, "files_done", doc.progress.llFilesDone);
    strHead += ',';
    AppendNumber(strHead, "files_total", doc.progress.llFilesTotal);
    strHead += ',';
    AppendNumber(strHead, "bytes_done", doc.progress.llBytesDone);
    strHead += ',';
    AppendNumber(strHead, "bytes_total", doc.progress.llBytesTotal);
    strHead += "},";
    AppendKey(strHead, "held_deletions");
    strHead += '[';
    // Either side may be left out, so the comma depends on what was written before and not on the
    // side.
    bool bFirst = true;
    for (GuardSide eSide : {kSideLocal, kSideRemote}) {
        // A negative count leaves the side out; a count of 0 is still listed.
        if (doc.aiHeld[eSide] < 0)
            continue;
        if (!bFirst)
            strHead += ',';
        bFirst = false;
        strHead += "{\"side\":";
        strHead += eSide == kSideLocal ? "\"nas\"" : "\"cloud\"";
        strHead += ",\"count\":" + std::to_string(doc.aiHeld[eSide]) + "}";
    }
    strHead += "],";
    AppendKey(strHead, "halt_reason");
    if (doc.strHaltReason.empty())
        strHead += "null";
    else
        Summary_AppendJsonString(strHead, doc.strHaltReason);
    strHead += ',';
    AppendNumber(strHead, "updated", (long long)doc.tUpdated);
    strHead += ',';
    AppendKey(strHead, "problems");
    strHead += '[';

    // Problems as long as they fit, leaving room for the tail with the largest count.
    const size_t kTailRoom = 64;
    std::string strProblems;
    size_t iListed = 0;
    for (const SummaryProblem &p : doc.vecProblems) {
        std::string strOne = ProblemText(p);
        // The 1 is for the comma, counted even for the first problem, which has none. The tail
        // needs at most 39 bytes, 2 to close the list, 16 for the key, 20 for the number and 1 for
        // the brace, so kTailRoom covers it.
        size_t iNeed = strHead.size() + strProblems.size() + 1 + strOne.size() + kTailRoom;
        // Stops at the first problem that does not fit, without trying shorter ones behind it: the
        // list stays an unbroken start of vecProblems, which the count below relies on.
        if (iNeed > iCapBytes)
            break;
        if (iListed > 0)
            strProblems += ',';
        strProblems += strOne;
        ++iListed;
    }
    // Adds those cut here to those the caller had already left out: 5 in the vector, 3 listed and
    // llProblemsMore 4 give 6.
    long long llMore = doc.llProblemsMore + (long long)(doc.vecProblems.size() - iListed);
    std::string strText = strHead + strProblems + "],";
    AppendNumber(strText, "problems_more", llMore);
    strText += "}";
    return strText;
}

// Reasons are matched by their exact text, and the transfer tasks pass several of these same
// strings to Backoff_Failed. Rewording one in only one place sends it to the general sentence at
// the end.
SummaryFailure Summary_FailureOf(const char *pszWhy)
{
    struct Row {
        const char *pszWhy;
        SummaryFailure f;
    };
    static const Row kRows[] = {
        {kTooLargeForCloud,
         {"too_large", "nas",
          "This file is larger than the cloud can store. Make it smaller, or keep it out of the sync folder."}},
        {"the file cannot be read",
         {"unreadable", "nas",
          "This file cannot be read on the NAS. Check its permissions and that it is not locked; "
          "it is tried again later."}},
        {"the local file could not be looked up",
         {"unreadable", "nas",
          "This file cannot be read on the NAS. Check its permissions; it is tried again later."}},
        {"the contents could not be compared",
         {"unreadable", "nas",
          "The two versions of this file could not be compared. Check that the file on the NAS can be "
          "read; it is tried again later."}},
        {"the local file could not be renamed",
         {"unreadable", "nas",
          "This file differs in the cloud but could not be moved aside on the NAS. Check the folder's "
          "permissions; it is tried again later."}},
        {"the time map entry cannot be written",
         {"unreadable", "nas",
          "The sync's own records for this file cannot be written. Check the free space of the home "
          "folder; it is tried again later."}},
        {"the upload failed",
         {"refused_by_cloud", "nas",
          "The cloud did not accept this file. It is tried again later; if this stays, check the "
          "file's name and size."}},
        {"the cloud stored other bytes than were sent",
         {"refused_by_cloud", "nas",
          "The cloud stored other bytes than were sent for this file. It is sent again once it has "
          "not changed for a while."}},
        {"the download failed",
         {"refused_by_cloud", "cloud",
          "This file could not be downloaded from the cloud. It is tried again later."}},
        {"the cloud copy could not be looked up",
         {"refused_by_cloud", "cloud", "The cloud did not answer about this file. It is tried again later."}},
        {"a side could not be looked up",
         {"unreadable", "nas", "This file could not be looked up on one side. It is tried again later."}},
    };
    for (const Row &r : kRows)
        if (pszWhy && strcmp(pszWhy, r.pszWhy) == 0)
            return r.f;
    // A null or unknown reason ends here, so the caller gets a sentence to show for every failure.
    return {"refused_by_cloud", "nas", "This file could not be synced. It is tried again later."};
}
