// The guard state (see guard_state.h): plain data under one leaf mutex. Nothing here
// decides anything or touches the status board; it only records and hands out copies.
#include "guard_state.h"
#include "guard_state_int.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "vapra_util.h"

namespace {

// Links kept by name for readers; the rest are only counted.
const size_t kSkippedLinksKept = 1000;

// pub is what Guard_Get hands out; the other fields are working data that readers never see. The
// link and name sets tell whether a path was reported before, while pub carries the exact count
// and a capped list. With 1500 distinct links, setLinks and nSkippedLinks reach 1500 and
// vecSkippedLinks stops at 1000.
struct State {
    std::mutex mtx;  // leaf: nothing else is taken while it is held
    GuardState pub;
    std::set<std::string> setLinks;
    std::set<std::string> setNames;
    bool bCollecting = false;
    std::set<std::string> setCloud;  // the collection under way
    size_t nCloud = 0;
    GuardRequest request;
    std::deque<std::pair<time_t, int>> aRecent[2];  // (time, files) per side, oldest first
};

// The first call builds the state, and the language makes that initialisation thread-safe. The
// reference comes back without a lock, so a caller must take mtx before it touches another field.
State &S()
{
    static State *s = new State();  // never destroyed: threads may report until the end
    return *s;
}

}  // namespace

// The return value is copied before the lock guard is destroyed, so a reader never sees a state
// half changed by another thread.
GuardState Guard_Get()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    return S().pub;
}

unsigned long Guard_Version()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    return S().pub.ulVersion;
}

bool Guard_IsHalted()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    return S().pub.eHalt != kHaltNone;
}

const char *Guard_HaltText(GuardHalt eHalt)
{
    switch (eHalt) {
    case kHaltNone: return "";
    case kHaltRootMissing: return "the sync folder is missing.";
    case kHaltRootLost: return "the sync folder was deleted, moved or unmounted.";
    case kHaltMarkerMissing: return "the sync folder is not the one synced before (its marker is gone).";
    case kHaltMarkerForeign: return "the sync folder belongs to another sync.";
    case kHaltNotAdopted: return "most of the synced files are missing from the sync folder.";
    }
    // Reached only for a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a new reason that lacks a sentence.
    return "";
}

// Repeating the current reason leaves ulVersion alone, so a caller may report the same halt in
// each cycle without readers seeing a change. End a halt with Guard_ClearHalted, which also resets
// tHaltSince.
void Guard_SetHalted(GuardHalt eHalt)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardState &st = S().pub;
    if (st.eHalt == eHalt)
        return;
    if (st.eHalt == kHaltNone)
        st.tHaltSince = time(nullptr);
    st.eHalt = eHalt;
    ++st.ulVersion;
}

void Guard_ClearHalted()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardState &st = S().pub;
    if (st.eHalt == kHaltNone)
        return;
    st.eHalt = kHaltNone;
    st.tHaltSince = 0;
    ++st.ulVersion;
}

// eSide is used directly as the index into aHeld, so it must be 0 or 1. The version moves when a
// hold starts or its count differs, not when the same count is set again.
void Guard_SetHeld(GuardSide eSide, int iCount)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardHeld &held = S().pub.aHeld[eSide];
    if (held.bHeld && held.iCount == iCount)
        return;
    if (!held.bHeld)
        held.tSince = time(nullptr);
    held.bHeld = true;
    held.iCount = iCount;
    ++S().pub.ulVersion;
}

void Guard_ClearHeld(GuardSide eSide)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardHeld &held = S().pub.aHeld[eSide];
    if (!held.bHeld)
        return;
    // A fresh GuardHeld resets flag, count and time together, so the next Guard_SetHeld stamps a
    // new start time.
    held = GuardHeld();
    ++S().pub.ulVersion;
}

void Guard_SetSignedOut(bool bSignedOut)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardState &st = S().pub;
    if (st.bSignedOut == bSignedOut)
        return;
    st.bSignedOut = bSignedOut;
    st.tSignedOutSince = bSignedOut ? time(nullptr) : 0;
    ++st.ulVersion;
}

void Guard_ReportSkippedLink(const char *pszPath)
{
    if (!pszPath)
        return;
    {
        std::lock_guard<std::mutex> guard(S().mtx);
        // insert reports false for a path already in the set; leaving here is what keeps the count
        // distinct and the log to one line per link.
        if (!S().setLinks.insert(pszPath).second)
            return;
        GuardState &st = S().pub;
        ++st.nSkippedLinks;
        if (st.vecSkippedLinks.size() < kSkippedLinksKept)
            st.vecSkippedLinks.emplace_back(pszPath);
        ++st.ulVersion;
    }
    // Logged after the inner block has released the mutex, which keeps it a leaf: no logging code
    // runs while it is held.
    DIAG_LOG("Symbolic link %s is not synced: links are neither followed nor uploaded\n", pszPath);
}

void Guard_ReportSkippedName(const char *pszPath)
{
    if (!pszPath)
        return;
    std::lock_guard<std::mutex> guard(S().mtx);
    if (!S().setNames.insert(pszPath).second)
        return;
    GuardState &st = S().pub;
    ++st.nSkippedNames;
    if (st.vecSkippedNames.size() < kSkippedLinksKept)
        st.vecSkippedNames.emplace_back(pszPath);
    ++st.ulVersion;
}

namespace {

// True when pszPath is strBase or lies below it.
bool AtOrBelow(const std::string &strPath, const std::string &strBase)
{
    return strPath.compare(0, strBase.size(), strBase) == 0 &&
           (strPath.size() == strBase.size() || strPath[strBase.size()] == '/' || strBase == "/");
}

// Removes the entries at or below strBase from the set and the kept list: how many went.
size_t ForgetIn(std::set<std::string> &set, std::vector<std::string> &vec, const std::string &strBase)
{
    size_t n = 0;
    for (auto it = set.lower_bound(strBase); it != set.end() && it->compare(0, strBase.size(), strBase) == 0;) {
        if (AtOrBelow(*it, strBase)) {
            it = set.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    // The kept list holds a subset of the set, so it needs filtering only when the set lost
    // something. Paths that were beyond the cap are not moved up into the freed places; they stay
    // counted only.
    if (n > 0)
        vec.erase(std::remove_if(vec.begin(), vec.end(),
                                 [&](const std::string &s) { return AtOrBelow(s, strBase); }),
                  vec.end());
    return n;
}

}  // namespace

void Guard_ForgetSkipped(const char *pszPath)
{
    if (!pszPath)
        return;
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardState &st = S().pub;
    if (S().setLinks.empty() && S().setNames.empty())
        return;
    std::string strBase = pszPath;
    size_t nLinks = ForgetIn(S().setLinks, st.vecSkippedLinks, strBase);
    size_t nNames = ForgetIn(S().setNames, st.vecSkippedNames, strBase);
    if (nLinks + nNames == 0)
        return;
    // The counts are unsigned; taking at most the current value keeps the subtraction from
    // wrapping round to a huge number.
    st.nSkippedLinks -= std::min(st.nSkippedLinks, nLinks);
    st.nSkippedNames -= std::min(st.nSkippedNames, nNames);
    ++st.ulVersion;
}

// Clears the names as well as the links. Since the set is emptied, a link that is still there is
// counted and logged again when next reported.
void Guard_ResetSkippedLinks()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    if (S().setLinks.empty() && S().setNames.empty())
        return;
    S().setLinks.clear();
    S().setNames.clear();
    S().pub.nSkippedLinks = 0;
    S().pub.vecSkippedLinks.clear();
    S().pub.nSkippedNames = 0;
    S().pub.vecSkippedNames.clear();
    ++S().pub.ulVersion;
}

// A collection still under way is dropped and started afresh; the published cloud names stay until
// Guard_CloudNamesDone(true).
void Guard_CloudNamesBegin()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    S().bCollecting = true;
    S().setCloud.clear();
    S().nCloud = 0;
}

void Guard_ReportCloudName(const char *pszPath)
{
    if (!pszPath)
        return;
    std::lock_guard<std::mutex> guard(S().mtx);
    // Kept by name up to the cap; a name met twice in one listing (a lookup beside it) counts once.
    if (!S().bCollecting || S().setCloud.count(pszPath))
        return;
    // The cap here is 10,000 paths, ten times what is published, because this set also serves to
    // recognise repeats. A listing with 12,000 distinct names counts 12,000, keeps 10,000 here and
    // publishes 1000.
    if (S().setCloud.size() < kSkippedLinksKept * 10)
        S().setCloud.insert(pszPath);
    ++S().nCloud;
}

void Guard_CloudNamesDone(bool bComplete)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardState &st = S().pub;
    if (bComplete) {
        std::vector<std::string> vec;
        for (const std::string &s : S().setCloud) {
            if (vec.size() >= kSkippedLinksKept)
                break;
            vec.push_back(s);
        }
        // The set yields its paths sorted, so the order in which the listing met them does not
        // matter here. An unchanged result leaves the version as it was.
        if (vec != st.vecCloudNames || S().nCloud != st.nCloudNames) {
            st.vecCloudNames.swap(vec);
            st.nCloudNames = S().nCloud;
            ++st.ulVersion;
        }
    }
    // Done for a failed listing too: later reports are ignored until the next
    // Guard_CloudNamesBegin.
    S().bCollecting = false;
    S().setCloud.clear();
    S().nCloud = 0;
}

// Merges by kind: posting only an adoption leaves a waiting deletion choice in place, and the
// reverse. Each choice is stored with its own time.
void Guard_PostRequest(const GuardRequest &req)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardRequest &cur = S().request;
    if (req.eDeletions != kChoiceNone) {
        cur.eDeletions = req.eDeletions;
        cur.tDeletions = req.tDeletions;
    }
    if (req.bAdoptRoot) {
        cur.bAdoptRoot = true;
        cur.tAdoptRoot = req.tAdoptRoot;
    }
}

// Copy and reset happen under one lock, so a request posted at the same moment is either in this
// result or waits for the next call, never lost between the two.
GuardRequest Guard_TakeRequest()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardRequest req = S().request;
    S().request = GuardRequest();
    return req;
}

// Entries go in at the back and Guard_RecentDeletions drops them from the front, so tNow should
// not run backwards between calls for a side.
void Guard_NoteDeletions(GuardSide eSide, int iFiles, time_t tNow)
{
    if (iFiles <= 0)
        return;
    std::lock_guard<std::mutex> guard(S().mtx);
    S().aRecent[eSide].emplace_back(tNow, iFiles);
}

int Guard_RecentDeletions(GuardSide eSide, time_t tNow, long lWindowSec)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    auto &recent = S().aRecent[eSide];
    // An entry exactly lWindowSec old still counts: with tNow 1000 and a window of 60, time 940
    // stays and 939 goes. Dropped entries are gone for good, so a later call with a longer window
    // cannot bring them back.
    while (!recent.empty() && recent.front().first + lWindowSec < tNow)
        recent.pop_front();
    // Summed in 64 bits and capped at INT32_MAX on return, so many large deletions cannot overflow
    // into a negative count.
    long long llFiles = 0;
    for (const auto &item : recent)
        llFiles += item.second;
    return llFiles > INT32_MAX ? INT32_MAX : (int)llFiles;
}

void Guard_ForgetDeletions(GuardSide eSide)
{
    std::lock_guard<std::mutex> guard(S().mtx);
    S().aRecent[eSide].clear();
}

// Replaces the data but not the mutex, which is held here. ulVersion returns to 0 with the rest of
// pub.
void Guard_ResetForTests()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    S().pub = GuardState();
    S().setLinks.clear();
    S().setNames.clear();
    S().bCollecting = false;
    S().setCloud.clear();
    S().nCloud = 0;
    S().request = GuardRequest();
    S().aRecent[0].clear();
    S().aRecent[1].clear();
}
