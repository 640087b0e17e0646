// The guard state (see guard_state.h): plain data under one leaf mutex. Nothing here
// decides anything or touches the status board; it only records and hands out copies.
#include "guard_state.h"
#include "guard_state_int.h"

#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "vapra_util.h"

namespace {

// Links kept by name for readers; the rest are only counted.
const size_t kSkippedLinksKept = 1000;

struct State {
    std::mutex mtx;  // leaf: nothing else is taken while it is held
    GuardState pub;
    std::set<std::string> setLinks;
    GuardRequest request;
    std::deque<std::pair<time_t, int>> aRecent[2];  // (time, files) per side, oldest first
};

State &S()
{
    static State *s = new State();  // never destroyed: threads may report until the end
    return *s;
}

}  // namespace

GuardState Guard_Get()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    return S().pub;
}

bool Guard_IsHalted()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    return S().pub.eHalt != kHaltNone;
}

const char *Guard_HaltText(GuardHalt eHalt)
{
    switch (eHalt) {
    case kHaltNone:
        return "";
    case kHaltRootMissing:
        return "the sync folder is missing.";
    case kHaltRootLost:
        return "the sync folder was deleted, moved or unmounted.";
    case kHaltMarkerMissing:
        return "the sync folder is not the one synced before (its marker is gone).";
    case kHaltMarkerForeign:
        return "the sync folder belongs to another sync.";
    case kHaltNotAdopted:
        return "most of the synced files are missing from the sync folder.";
    }
    return "";
}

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
        if (!S().setLinks.insert(pszPath).second)
            return;
        GuardState &st = S().pub;
        ++st.nSkippedLinks;
        if (st.vecSkippedLinks.size() < kSkippedLinksKept)
            st.vecSkippedLinks.emplace_back(pszPath);
        ++st.ulVersion;
    }
    DIAG_LOG("Symbolic link %s is not synced: links are neither followed nor uploaded\n", pszPath);
}

void Guard_ResetSkippedLinks()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    if (S().setLinks.empty())
        return;
    S().setLinks.clear();
    S().pub.nSkippedLinks = 0;
    S().pub.vecSkippedLinks.clear();
    ++S().pub.ulVersion;
}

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

GuardRequest Guard_TakeRequest()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    GuardRequest req = S().request;
    S().request = GuardRequest();
    return req;
}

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
    while (!recent.empty() && recent.front().first + lWindowSec < tNow)
        recent.pop_front();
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

void Guard_ResetForTests()
{
    std::lock_guard<std::mutex> guard(S().mtx);
    S().pub = GuardState();
    S().setLinks.clear();
    S().request = GuardRequest();
    S().aRecent[0].clear();
    S().aRecent[1].clear();
}
