// The summary's rules without a running daemon: the state from its inputs (a table), when the
// cloud listing counts as current and when that answer changes by itself, the run's progress,
// the document's text (valid JSON whatever bytes a name holds, cut to its cap with the rest
// counted), and the guard state's lists of entries left out (forgotten when they are gone, a
// failed listing keeps the cloud names of the last whole one).
#include <gtest/gtest.h>

#include <string>

#include "guard_state.h"
#include "guard_state_int.h"
#include "host.h"
#include "summary.h"
#include "summary_int.h"

namespace {

// Starting point of every row in the state table: both indexes complete and the listing current,
// the rest left at the defaults of SummaryInputs. Those defaults matter. The row "root missing
// after syncing" sets only eHalt and expects "halted", while the same halt with bHasSyncRecords
// false gives "waiting_for_folder", so the records flag has to start out true.
SummaryInputs Settled()
{
    SummaryInputs in;
    in.bLocalIndexed = in.bRemoteIndexed = true;
    in.bListingFresh = true;
    return in;
}

TEST(SummaryState, FromItsInputs)
{
    // A row changes one or two inputs of a settled sync. The rows with two fix the precedence: a
    // hold wins over running tasks (bHeld with 3 tasks is "held", not "syncing"), and a halt wins
    // over a hold. Missing sync records soften only a missing root; with the marker gone the state
    // stays "halted". The lambdas capture nothing, which lets them convert to the plain function
    // pointer pfnSet.
    struct Case {
        const char *pszWhat;
        void (*pfnSet)(SummaryInputs &);
        const char *pszState;
    } aCases[] = {
        {"settled", [](SummaryInputs &) {}, "in_sync"},
        {"local index incomplete", [](SummaryInputs &in) { in.bLocalIndexed = false; }, "syncing"},
        {"remote index incomplete", [](SummaryInputs &in) { in.bRemoteIndexed = false; }, "syncing"},
        {"a local change waits", [](SummaryInputs &in) { in.bEventsWaiting = true; }, "syncing"},
        {"a task runs", [](SummaryInputs &in) { in.iActiveTasks = 1; }, "syncing"},
        {"listing too old", [](SummaryInputs &in) { in.bListingFresh = false; }, "syncing"},
        {"deletions held", [](SummaryInputs &in) { in.bHeld = true; }, "held"},
        {"held while busy", [](SummaryInputs &in) { in.bHeld = true, in.iActiveTasks = 3; }, "held"},
        {"root lost", [](SummaryInputs &in) { in.eHalt = kHaltRootLost; }, "halted"},
        {"halt beats a hold", [](SummaryInputs &in) { in.eHalt = kHaltMarkerForeign, in.bHeld = true; }, "halted"},
        {"root missing after syncing", [](SummaryInputs &in) { in.eHalt = kHaltRootMissing; }, "halted"},
        {"root missing, never synced",
         [](SummaryInputs &in) { in.eHalt = kHaltRootMissing, in.bHasSyncRecords = false; }, "waiting_for_folder"},
        {"records unknown but marker gone",
         [](SummaryInputs &in) { in.eHalt = kHaltMarkerMissing, in.bHasSyncRecords = false; }, "halted"},
        {"signed out", [](SummaryInputs &in) { in.bSignedOut = true; }, "halted"},
    };
    for (const Case &c : aCases) {
        // Built anew for each row, so that what one row sets cannot reach the next.
        SummaryInputs in = Settled();
        c.pfnSet(in);
        EXPECT_STREQ(c.pszState, Summary_StateOf(in)) << c.pszWhat;
    }
    // With no halt and nobody signed out there is nothing to explain, and the sentence is an empty
    // string rather than null.
    EXPECT_STREQ("", Summary_HaltSentence(kHaltNone, false));
    // Only a minimum length is asked for, which leaves the wording free to change while still
    // catching a halt value that has no sentence of its own.
    for (GuardHalt e : {kHaltRootMissing, kHaltRootLost, kHaltMarkerMissing, kHaltMarkerForeign, kHaltNotAdopted})
        EXPECT_GT(strlen(Summary_HaltSentence(e, false)), 20u) << e;
    // Being signed out halts the sync without any GuardHalt value, so the second argument alone
    // must produce the sentence.
    EXPECT_NE(std::string(Summary_HaltSentence(kHaltNone, true)).find("sign in"), std::string::npos);
}

TEST(SummaryState, ListingCountsAsCurrentUntilTheNextIsDue)
{
    // Two deadlines are at work. With no usable run under way it is llDone + kInterval + kGrace:
    // 1000 + 600000 + 5000 = 606000. A run that began before that moment moves it to llStart +
    // kInterval: 605500 + 600000 = 1205500. A start at 800000 is past 606000 and gains nothing. At
    // the deadline itself the listing is already old, as the rows for 606000 and 1205500 show, and
    // a listing that is not current reports 0 as its until time.
    const int64_t kInterval = 600000, kGrace = 5000;
    struct Case {
        int64_t llNow, llDone;
        bool bRunning;
        int64_t llStart;
        bool bFresh;
        int64_t llUntil;
    } aCases[] = {
        {1000, 0, false, 0, false, 0},                // never listed
        {1000, 0, true, 500, false, 0},               // the first listing runs
        {100000, 1000, false, 0, true, 606000},       // just listed
        {606000, 1000, false, 0, false, 0},           // interval and grace passed
        {606500, 1000, true, 605500, true, 1205500},  // the next began on time and runs
        {700000, 1000, true, 605500, true, 1205500},  // still within its interval
        {1205500, 1000, true, 605500, false, 0},      // it ran a whole interval
        {900000, 1000, true, 800000, false, 0},       // it began too late
    };
    for (const Case &c : aCases) {
        // Begins at -1, a value no row expects, so a call that leaves the output unset fails even
        // where 0 is wanted.
        int64_t llUntil = -1;
        EXPECT_EQ(c.bFresh,
                  Summary_ListingFresh(c.llNow, c.llDone, c.bRunning, c.llStart, kInterval, kGrace, &llUntil))
            << c.llNow << " " << c.llDone;
        EXPECT_EQ(c.llUntil, llUntil) << c.llNow << " " << c.llDone;
    }
}

TEST(SummaryProgress, CountsWhatLeftThePendingSinceTheRunBegan)
{
    // One object goes through all the calls, and each result builds on the one before. The total
    // is what is done plus what is pending. From 10 to 4 pending, 6 are done and 6 + 4 = 10. From
    // 4 up to 9 nothing counts as done, and the total becomes 6 + 9 = 15; for bytes it is 700 +
    // 800 = 1500.
    SummaryProgress p;
    p.Update(false, 10, 1000);  // the run begins with 10 files pending
    EXPECT_EQ(0, p.llFilesDone);
    EXPECT_EQ(10, p.llFilesTotal);
    p.Update(false, 4, 300);
    EXPECT_EQ(6, p.llFilesDone);
    EXPECT_EQ(10, p.llFilesTotal);
    EXPECT_EQ(700, p.llBytesDone);
    p.Update(false, 9, 800);  // more came than was done meanwhile: the total grows, done stays
    EXPECT_EQ(6, p.llFilesDone);
    EXPECT_EQ(15, p.llFilesTotal);
    EXPECT_EQ(1500, p.llBytesTotal);
    p.Update(false, 0, 0);
    EXPECT_EQ(15, p.llFilesDone);
    EXPECT_EQ(15, p.llFilesTotal);
    p.Update(true, 0, 0);  // in sync: all four are 0
    EXPECT_EQ(0, p.llFilesDone + p.llFilesTotal + p.llBytesDone + p.llBytesTotal);
    // The call in sync has cleared the baseline. Without that the total here would carry on from
    // the 15 files of the earlier run.
    p.Update(false, 2, 20);  // a new run starts from there
    EXPECT_EQ(2, p.llFilesTotal);
    EXPECT_EQ(0, p.llFilesDone);
}

// The fields are fixed except path and kind. strCopy stays empty, so a test that wants a conflict
// copy sets it itself.
SummaryProblem Problem(const std::string &strPath, const char *pszKind = "link_skipped")
{
    SummaryProblem p;
    p.strPath = strPath;
    p.strSide = "nas";
    p.strKind = pszKind;
    p.strText = "What is wrong. What to do.";
    p.tSince = 1700000000;
    return p;
}

// The caller checks for null and releases the result with HostDoc_Free.
json_object *Parse(const std::string &strText) { return HostDoc_From_Text(strText.data(), strText.size()); }

TEST(SummaryText, IsOneJsonObjectWithEveryMember)
{
    SummaryDoc doc;
    doc.strState = "halted";
    doc.llFilesInSync = 7;
    doc.llPendingUpload = 2;
    // Larger than 32 bits can hold, so a narrowing anywhere between the field and the text shows
    // up below.
    doc.llBytesPending = 1234567890123LL;
    doc.aiHeld[kSideRemote] = 12;
    doc.strHaltReason = "The sync folder is \"gone\".";
    doc.tUpdated = 1700000001;
    doc.vecProblems.push_back(Problem("/a.txt"));
    SummaryProblem c = Problem("/b.txt", "conflict_copy");
    c.strCopy = "/b(1).txt";
    doc.vecProblems.push_back(c);
    // Control characters, a quote and bytes that are not UTF-8 in a name.
    doc.vecProblems.push_back(Problem(std::string("/x\"\n\t\x01\xff\xc3(\xe2\x82.txt")));
    doc.vecProblems.push_back(Problem("/caf\xc3\xa9 \xf0\x9f\x98\x80.txt"));

    std::string strText = Summary_Text(doc, kSummaryMaxBytes);
    json_object *pDoc = Parse(strText);
    ASSERT_NE(nullptr, pDoc) << strText;
    const char *psz = nullptr;
    int64_t ll = 0;
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(pDoc, "state", &psz));
    EXPECT_STREQ("halted", psz);
    ASSERT_EQ(0, HostDoc_Dict_Find_Int64(pDoc, "bytes_pending", &ll));
    EXPECT_EQ(1234567890123LL, ll);
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(pDoc, "halt_reason", &psz));
    EXPECT_STREQ("The sync folder is \"gone\".", psz);
    json_object *pMember = nullptr;
    // The lookup must succeed and yield a null pointer: the key is there with the value null,
    // which differs from a key left out.
    EXPECT_TRUE(json_object_object_get_ex(pDoc, "last_in_sync", &pMember));
    EXPECT_EQ(nullptr, pMember);  // null: never in sync
    json_object *pProgress = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(pDoc, "progress", &pProgress));
    // The document's progress was never set, yet its four counts must still be written. Only their
    // presence is checked here.
    for (const char *pszKey : {"files_done", "files_total", "bytes_done", "bytes_total"})
        EXPECT_EQ(0, HostDoc_Dict_Find_Int64(pProgress, pszKey, &ll)) << pszKey;
    json_object *pHeld = nullptr;
    ASSERT_EQ(0, HostDoc_Dict_Find_List(pDoc, "held_deletions", &pHeld));
    // Only the remote side has a count above 0, and the side without held deletions gets no entry.
    ASSERT_EQ(1, HostDoc_List_Size(pHeld));
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(HostDoc_List_Child(pHeld, 0), "side", &psz));
    EXPECT_STREQ("cloud", psz);
    json_object *pProblems = nullptr;
    ASSERT_EQ(0, HostDoc_Dict_Find_List(pDoc, "problems", &pProblems));
    ASSERT_EQ(4, HostDoc_List_Size(pProblems));
    // A problem without a copy has no such key at all, neither null nor an empty string. The null
    // third argument asks only whether the key exists.
    EXPECT_FALSE(json_object_object_get_ex(HostDoc_List_Child(pProblems, 0), "copy", nullptr));
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(HostDoc_List_Child(pProblems, 1), "copy", &psz));
    EXPECT_STREQ("/b(1).txt", psz);
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(HostDoc_List_Child(pProblems, 2), "path", &psz));
    // Each bad byte becomes one U+FFFD (ef bf bd): one for ff, one for c3 because "(" cannot
    // continue it, and two for the cut sequence e2 82. The "(" itself survives, and so do the
    // quote and the control characters, which JSON escapes.
    EXPECT_EQ(std::string("/x\"\n\t\x01\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd.txt"), psz);
    ASSERT_EQ(0, HostDoc_Dict_Find_Str(HostDoc_List_Child(pProblems, 3), "path", &psz));
    EXPECT_EQ("/caf\xc3\xa9 \xf0\x9f\x98\x80.txt", std::string(psz));
    HostDoc_Free(pDoc);
}

TEST(SummaryText, ProblemsBeyondTheCapAreCounted)
{
    SummaryDoc doc;
    doc.strState = "in_sync";
    doc.llProblemsMore = 5;
    // Every path is a little over 1000 bytes, so 400 of them come to more than 400000. The limits
    // checked below hold only while kSummaryMaxBytes has room for more than 100 such problems but
    // not for all 400.
    for (int i = 0; i < 400; ++i)
        doc.vecProblems.push_back(Problem("/" + std::string(1000, 'a' + i % 26) + std::to_string(i)));
    std::string strText = Summary_Text(doc, kSummaryMaxBytes);
    EXPECT_LE(strText.size(), kSummaryMaxBytes);
    json_object *pDoc = Parse(strText);
    // That the text still parses shows it was shortened by whole entries and not in the middle of
    // one.
    ASSERT_NE(nullptr, pDoc);
    json_object *pProblems = nullptr;
    ASSERT_EQ(0, HostDoc_Dict_Find_List(pDoc, "problems", &pProblems));
    int64_t llMore = 0;
    ASSERT_EQ(0, HostDoc_Dict_Find_Int64(pDoc, "problems_more", &llMore));
    int iListed = HostDoc_List_Size(pProblems);
    EXPECT_GT(iListed, 100);
    EXPECT_LT(iListed, 400);
    // What was cut is added to the 5 already counted in llProblemsMore, so no problem is lost or
    // counted twice.
    EXPECT_EQ(400 + 5, iListed + llMore);
    HostDoc_Free(pDoc);
}

TEST(SummaryText, ReasonsOfFailuresAndCopiesBesideTheirFile)
{
    // The last of these four is the fallback: a reason that matches nothing known is put down to
    // the cloud's refusal.
    EXPECT_STREQ("unreadable", Summary_FailureOf("the file cannot be read").pszKind);
    EXPECT_STREQ("too_large", Summary_FailureOf("File too large for this cloud.").pszKind);
    EXPECT_STREQ("cloud", Summary_FailureOf("the download failed").pszSide);
    EXPECT_STREQ("refused_by_cloud", Summary_FailureOf("anything else").pszKind);
    // The sync root is not passed in. The folder of the original and the last part of the copy's
    // path are enough: "/docs/" and "a(1).txt". In the second case the folder is the root, which
    // must not yield a double slash.
    EXPECT_EQ("/docs/a(1).txt", Summary_RelativeCopy("/docs/a.txt", "/vol/sync/docs/a(1).txt"));
    EXPECT_EQ("/a(1).txt", Summary_RelativeCopy("/a.txt", "/vol/sync/a(1).txt"));
}

TEST(SkippedEntries, ForgottenWhenTheyOrTheirFolderAreGone)
{
    // The guard state outlives a single test, so it is cleared before and after.
    Guard_ResetForTests();
    for (const char *psz : {"/a/link", "/a/b/link", "/ab/link", "/top"})
        Guard_ReportSkippedLink(psz);
    Guard_ReportSkippedName("/a/what?.txt");
    Guard_ReportSkippedName("/a/what?.txt");  // once
    unsigned long ulBefore = Guard_Version();
    Guard_ForgetSkipped("/nothing/here");
    EXPECT_EQ(ulBefore, Guard_Version());  // nothing changed, no wake
    // Takes the entries below /a at any depth, from the links and the names in one call.
    // "/ab/link" must stay: it shares the letters but not the folder, so a bare prefix comparison
    // would be wrong.
    Guard_ForgetSkipped("/a");
    GuardState gs = Guard_Get();
    EXPECT_EQ((std::vector<std::string>{"/ab/link", "/top"}), gs.vecSkippedLinks);
    EXPECT_EQ(2u, gs.nSkippedLinks);
    EXPECT_TRUE(gs.vecSkippedNames.empty());
    // The name was reported twice above. Had the counter gone up twice, removing the one entry
    // would leave 1 here.
    EXPECT_EQ(0u, gs.nSkippedNames);
    // The path itself counts too, not only what lies below it.
    Guard_ForgetSkipped("/top");
    EXPECT_EQ((std::vector<std::string>{"/ab/link"}), Guard_Get().vecSkippedLinks);
    Guard_ResetForTests();
}

TEST(SkippedEntries, CloudNamesAreThoseOfTheLastWholeListing)
{
    Guard_ResetForTests();
    Guard_ReportCloudName("/outside/a listing");  // not collected
    Guard_CloudNamesBegin();
    Guard_ReportCloudName("/x:y.txt");
    Guard_ReportCloudName("/x:y.txt");
    Guard_ReportCloudName("/a//b");
    Guard_CloudNamesDone(true);
    GuardState gs = Guard_Get();
    // The list comes out sorted and without duplicates, whatever the order of the reports, and the
    // double slash in a name is kept as it is.
    EXPECT_EQ((std::vector<std::string>{"/a//b", "/x:y.txt"}), gs.vecCloudNames);
    EXPECT_EQ(2u, gs.nCloudNames);
    // A listing that fails part-way changes nothing; the next whole one replaces the set.
    Guard_CloudNamesBegin();
    // Nothing was collected in this round, so publishing it by mistake would empty the list and
    // the count would drop from 2 to 0.
    Guard_CloudNamesDone(false);
    EXPECT_EQ(2u, Guard_Get().nCloudNames);
    Guard_CloudNamesBegin();
    Guard_ReportCloudName("/x:y.txt");
    Guard_CloudNamesDone(true);
    // "/a//b" was not reported again and is gone. Merging with the earlier set would have kept it.
    EXPECT_EQ((std::vector<std::string>{"/x:y.txt"}), Guard_Get().vecCloudNames);
    Guard_ResetForTests();
}

}  // namespace
