// The daemon's guards on a real sync database and a real temporary sync folder: the deletion
// hold's thresholds (a table around each limit), what it counts on each side, the user's
// choices (carry out, restore, a choice older than the hold), and the root identity check
// (fresh folder, matching, missing or foreign marker, an older installation adopted only when
// most of its files are there, the user's confirmation).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filetable.h"
#include "guard.h"
#include "guard_int.h"
#include "guard_state.h"
#include "guard_state_int.h"
#include "local_tree.h"
#include "vapra_util.h"
#include "vaprad.h"

using localtree::Exists;
using localtree::MakeDirs;
using localtree::ReadFile;
using localtree::WriteFile;

namespace {

class GuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        strRoot = dir / "sync";
        ASSERT_TRUE(MakeDirs(strRoot));
        ASSERT_EQ(0, InitFilesTables((dir / "test.db").c_str()));
        ASSERT_EQ(0, SettleSyncTable(strRoot.c_str()));
        Guard_ResetForTests();
        Guard_ResetDaemonSideForTests();
        g_bReSync = false;
    }
    void TearDown() override { DeinitFilesTables(); }
    // Empty tables and guards for the next case of a table.
    void Reset()
    {
        for (const char *psz : {"LocalFiles", "RemoteFiles", "SyncFiles"})
            ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM %s;", psz));
        Guard_ResetForTests();
        Guard_ResetDaemonSideForTests();
        g_bReSync = false;
    }

    static void Add(const char *pszTable, const std::string &strPath, long long llTime = 1000,
                    bool bFolder = false, long long llSize = 5)
    {
        size_t i = strPath.rfind('/');
        std::string strParent = i == 0 ? "/" : strPath.substr(0, i);
        if (strcmp(pszTable, "SyncFiles") == 0)
            ASSERT_EQ(0, SendQuery(nullptr,
                                   "INSERT INTO SyncFiles (lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
                                   "VALUES ('%q','%q','%q','%q','%q',%lld,%lld,%d);",
                                   strPath.c_str(), strPath.c_str(), strPath.substr(i + 1).c_str(),
                                   strPath.c_str(), strParent.c_str(), llSize, llTime, bFolder ? 1 : 0));
        else
            ASSERT_EQ(0, SendQuery(nullptr,
                                   "INSERT INTO %s (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
                                   "VALUES ('%q','%q','%q','%q',%lld,%lld,%d);",
                                   pszTable, strPath.c_str(), strPath.substr(i + 1).c_str(), strPath.c_str(),
                                   strParent.c_str(), llSize, llTime, bFolder ? 1 : 0));
    }
    // A path synced and present on both sides.
    static void Synced(const std::string &strPath, bool bFolder = false)
    {
        for (const char *psz : {"LocalFiles", "RemoteFiles", "SyncFiles"})
            Add(psz, strPath, bFolder ? 0 : 1000, bFolder);
    }
    // n synced files /f0.. of which the first iGone are gone from the side opposite eSide.
    static void Files(int n, int iGone, GuardSide eSide)
    {
        ASSERT_EQ(0, SendQuery(nullptr, "BEGIN;"));
        for (int i = 0; i < n; ++i) {
            std::string strPath = "/f" + std::to_string(i);
            Add("SyncFiles", strPath);
            Add(eSide == kSideLocal ? "LocalFiles" : "RemoteFiles", strPath);
            if (i >= iGone)
                Add(eSide == kSideLocal ? "RemoteFiles" : "LocalFiles", strPath);
        }
        ASSERT_EQ(0, SendQuery(nullptr, "COMMIT;"));
    }
    int Rows(const char *pszTable) { return GetResultNumber("FROM %s;", pszTable); }

    localtree::TempDir dir{"vapra_guard"};
    std::string strRoot;
};

TEST(HoldDecision, AroundEachLimit)
{
    HoldLimits limits;  // 2, 50, 3600
    struct {
        int iDeletions, iSynced;
        bool bHeld;
    } aCases[] = {
        {0, 0, false},      {0, 100, false},   {2, 2, false},  // all of 2: not more than the limit
        {3, 3, true},                                          // all of 3
        {2, 3, false},                                         // not all, and 3 is not above 50
        {4, 3, true},                                          // recent deletions make more than are left
        {25, 50, false},                                       // half of 50: neither rule
        {26, 50, false},                                       // more than half, but 50 is not above 50
        {50, 50, true},                                        // all of 50
        {25, 51, false},                                       // not more than half of 51
        {26, 51, true},                                        // more than half of 51
        {500, 1000, false}, {501, 1000, true},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(c.bHeld, Hold_Decide(c.iDeletions, c.iSynced, limits)) << c.iDeletions << " of " << c.iSynced;
    limits.iAllAbove = 0;
    limits.iHalfAbove = 2;
    EXPECT_TRUE(Hold_Decide(1, 1, limits));
    EXPECT_TRUE(Hold_Decide(2, 3, limits));
    EXPECT_FALSE(Hold_Decide(1, 3, limits));
}

// What a cycle would delete on a side: files gone on the other side that still match their
// record, and the recorded files below folders gone on the other side, each once.
TEST_F(GuardTest, PendingDeletionsCountWhatThePassesWouldDelete)
{
    Synced("/kept.txt");
    Add("SyncFiles", "/gone.txt");
    Add("LocalFiles", "/gone.txt");  // gone in the cloud: deleted on the NAS
    Add("SyncFiles", "/changed.txt");
    Add("LocalFiles", "/changed.txt", 2000);  // changed since: uploaded, not deleted
    Add("LocalFiles", "/new.txt");            // never synced: uploaded
    Synced("/dir", true);
    ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM RemoteFiles WHERE PATH = '/dir';"));  // folder gone
    Add("SyncFiles", "/dir/a.txt");
    Add("LocalFiles", "/dir/a.txt");
    Add("SyncFiles", "/dir/sub", 0, true);
    Add("LocalFiles", "/dir/sub", 0, true);
    Add("SyncFiles", "/dir/sub/b.txt");
    Add("LocalFiles", "/dir/sub/b.txt");
    Add("RemoteFiles", "/dir/sub/b.txt");  // still in the cloud below the gone folder
    Synced("/dir0/c.txt");                 // sorts right after "/dir/": not below it

    EXPECT_EQ(3, Hold_PendingDeletions(kSideLocal));  // gone.txt, dir/a.txt, dir/sub/b.txt
    EXPECT_EQ(0, Hold_PendingDeletions(kSideRemote));
    EXPECT_EQ(6, Hold_SyncedFiles());
}

// Held, other work goes on; then each of the user's answers on each side.
TEST_F(GuardTest, HeldDeletionsWaitForTheUsersChoice)
{
    for (GuardSide eSide : {kSideLocal, kSideRemote}) {
        for (GuardDeletionChoice eChoice : {kChoiceCarry, kChoiceRestore}) {
            SCOPED_TRACE(std::string(eSide == kSideLocal ? "NAS " : "cloud ") +
                         (eChoice == kChoiceCarry ? "carry" : "restore"));
            Reset();
            Files(4, 4, eSide);
            GuardSide eOther = eSide == kSideLocal ? kSideRemote : kSideLocal;
            time_t tNow = time(nullptr);
            EXPECT_TRUE(Hold_AllowDeletions(eOther, true, tNow));
            EXPECT_FALSE(Hold_AllowDeletions(eSide, true, tNow));
            GuardState gs = Guard_Get();
            ASSERT_TRUE(gs.aHeld[eSide].bHeld);
            EXPECT_EQ(4, gs.aHeld[eSide].iCount);
            EXPECT_FALSE(gs.aHeld[eOther].bHeld);
            // Still held on the next cycle; the deletion switch off ends the hold.
            EXPECT_FALSE(Hold_AllowDeletions(eSide, true, tNow));
            EXPECT_FALSE(Hold_AllowDeletions(eSide, false, tNow));
            EXPECT_FALSE(Guard_Get().aHeld[eSide].bHeld);
            EXPECT_FALSE(Hold_AllowDeletions(eSide, true, tNow));

            // A choice made before the hold began answers nothing.
            GuardRequest req;
            req.eDeletions = eChoice;
            req.tDeletions = Guard_Get().aHeld[eSide].tSince - 1;
            Guard_PostRequest(req);
            EXPECT_FALSE(Guard_ApplyRequests(strRoot.c_str()));
            EXPECT_FALSE(Hold_AllowDeletions(eSide, true, tNow));

            req.tDeletions = time(nullptr);
            Guard_PostRequest(req);
            EXPECT_TRUE(Guard_ApplyRequests(strRoot.c_str()));
            if (eChoice == kChoiceCarry) {
                EXPECT_TRUE(Hold_AllowDeletions(eSide, true, tNow));
                Guard_NoteDeletions(eSide, 4, tNow);  // what the passes deleted
                Hold_AfterDeletions();                // confirmed: they do not count again
                EXPECT_EQ(0, Guard_RecentDeletions(eSide, tNow, 3600));
                EXPECT_EQ(4, Rows("SyncFiles"));  // the deletion passes themselves are not run here
            } else {
                EXPECT_FALSE(Hold_AllowDeletions(eSide, true, tNow));
                EXPECT_EQ(0, Rows("SyncFiles"));  // the kept copies are new again: copied back
                EXPECT_TRUE(g_bReSync);
                EXPECT_EQ(0, Hold_PendingDeletions(eSide));
            }
            EXPECT_FALSE(Guard_Get().aHeld[eSide].bHeld);
        }
    }
}

// A confirmation covers what the user saw: more deletions since then ask again.
TEST_F(GuardTest, AConfirmationCoversOnlyWhatWasHeld)
{
    Files(4, 4, kSideLocal);
    time_t tNow = time(nullptr);
    EXPECT_FALSE(Hold_AllowDeletions(kSideLocal, true, tNow));
    GuardRequest req;
    req.eDeletions = kChoiceCarry;
    req.tDeletions = time(nullptr);
    Guard_PostRequest(req);
    EXPECT_TRUE(Guard_ApplyRequests(strRoot.c_str()));
    Synced("/g1");
    Synced("/g2");
    ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM RemoteFiles WHERE PATH IN ('/g1', '/g2');"));
    EXPECT_FALSE(Hold_AllowDeletions(kSideLocal, true, tNow));
    EXPECT_EQ(6, Guard_Get().aHeld[kSideLocal].iCount);
    req.tDeletions = time(nullptr);
    Guard_PostRequest(req);
    EXPECT_TRUE(Guard_ApplyRequests(strRoot.c_str()));
    EXPECT_TRUE(Hold_AllowDeletions(kSideLocal, true, tNow));
}

// Deletions spread over cycles add up within the window.
TEST_F(GuardTest, DeletionsOfRecentCyclesCount)
{
    Files(10, 4, kSideRemote);
    time_t tNow = time(nullptr);
    EXPECT_TRUE(Hold_AllowDeletions(kSideRemote, true, tNow));   // 4 of 10
    Guard_NoteDeletions(kSideRemote, 8, tNow - 100);             // 8 an earlier cycle deleted
    EXPECT_FALSE(Hold_AllowDeletions(kSideRemote, true, tNow));  // 12 >= 10
    Guard_ClearHeld(kSideRemote);
    EXPECT_TRUE(Hold_AllowDeletions(kSideRemote, true, tNow + 3600));  // out of the window
}

/* ---------------------------------------------------------------- root identity */

std::string RecordedId()
{
    TableList *pList = nullptr;
    SendQuery(&pList, "SELECT VALUE FROM Parameters WHERE KEY = 'root_id';");
    std::string str = pList && pList->GetValue(0) ? pList->GetValue(0) : "";
    delete pList;
    return str;
}

std::string MarkerId(const std::string &strRoot)
{
    std::string strId;
    int iRet = Root_ReadMarker(strRoot.c_str(), strId);
    return iRet == 0 ? strId : "<" + std::to_string(iRet) + ">";
}

TEST_F(GuardTest, RootIdentityFollowsTheMarker)
{
    const std::string strMarker = strRoot + "/" VAPRA_ROOT_MARKER;
    // Nothing recorded yet: the folder is taken as it is and marked.
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
    std::string strId = RecordedId();
    EXPECT_EQ(32u, strId.size());
    EXPECT_EQ(strId, MarkerId(strRoot));
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));

    // Without records a lost marker is simply written again.
    ASSERT_EQ(0, unlink(strMarker.c_str()));
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
    EXPECT_EQ(strId, MarkerId(strRoot));

    // With records, a folder without the marker or with another one is not the synced folder.
    Synced("/a.txt");
    struct {
        const char *pszWhat;
        const char *pszMarker;  // null: no marker
        RootCheck eExpected;
    } aCases[] = {
        {"no marker", nullptr, kRootNoMarker},
        {"another sync's marker", "{\"root_id\":\"0123456789abcdef0123456789abcdef\"}", kRootForeign},
        {"a marker without an id", "garbage", kRootForeign},
    };
    for (const auto &c : aCases) {
        unlink(strMarker.c_str());
        if (c.pszMarker) {
            ASSERT_TRUE(WriteFile(strMarker, c.pszMarker));
        }
        Guard_ResetDaemonSideForTests();  // also when the id is not cached
        EXPECT_EQ(c.eExpected, Root_Check(strRoot.c_str())) << c.pszWhat;
        EXPECT_EQ(c.pszMarker ? std::string(c.pszMarker) : std::string("<missing>"),
                  Exists(strMarker) ? ReadFile(strMarker) : std::string("<missing>"))
            << c.pszWhat << ": the folder is left alone";
        EXPECT_EQ(strId, RecordedId()) << c.pszWhat;
    }
    EXPECT_EQ(kRootMissing, Root_Check((dir / "none").c_str()));

    // The user confirms the folder: a fresh id on both sides.
    ASSERT_EQ(0, Root_Adopt(strRoot.c_str()));
    EXPECT_NE(strId, RecordedId());
    EXPECT_EQ(RecordedId(), MarkerId(strRoot));
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
    EXPECT_EQ(-ENOENT, Root_Adopt((dir / "none").c_str()));
}

// An installation from before the marker: records, no recorded id. The folder is adopted only
// when most of its recorded entries are there.
TEST_F(GuardTest, AnOlderInstallationIsAdoptedOnlyWithItsFiles)
{
    Synced("/docs", true);
    for (const char *psz : {"/docs/a.txt", "/docs/b.txt", "/c.txt"})
        Synced(psz);
    // Only one of four there (and a link where a file was, which does not count).
    ASSERT_TRUE(MakeDirs(strRoot + "/docs"));
    ASSERT_EQ(0, symlink("/etc/hostname", (strRoot + "/c.txt").c_str()));
    EXPECT_EQ(kRootNotAdopted, Root_Check(strRoot.c_str()));
    EXPECT_FALSE(Exists(strRoot + "/" VAPRA_ROOT_MARKER));
    EXPECT_EQ("", RecordedId());

    ASSERT_TRUE(WriteFile(strRoot + "/docs/a.txt", "a"));
    ASSERT_TRUE(WriteFile(strRoot + "/docs/b.txt", "b"));
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
    EXPECT_EQ(32u, RecordedId().size());
    EXPECT_EQ(RecordedId(), MarkerId(strRoot));
}

// The front ends' confirmation answers only a halt the user saw.
TEST_F(GuardTest, AConfirmationOfTheFolderAnswersTheHalt)
{
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
    Synced("/a.txt");
    ASSERT_EQ(0, unlink((strRoot + "/" VAPRA_ROOT_MARKER).c_str()));
    ASSERT_EQ(kRootNoMarker, Root_Check(strRoot.c_str()));
    Guard_SetHalted(Root_HaltOf(kRootNoMarker));
    GuardRequest req;
    req.bAdoptRoot = true;
    req.tAdoptRoot = Guard_Get().tHaltSince - 1;
    Guard_PostRequest(req);
    EXPECT_FALSE(Guard_ApplyRequests(strRoot.c_str()));
    EXPECT_EQ(kRootNoMarker, Root_Check(strRoot.c_str()));
    req.tAdoptRoot = time(nullptr);
    Guard_PostRequest(req);
    EXPECT_TRUE(Guard_ApplyRequests(strRoot.c_str()));
    EXPECT_EQ(kRootOk, Root_Check(strRoot.c_str()));
}

}  // namespace
