// The remote indexer's pass against the real Swift and a real SQLite file: new, changed and
// vanished entries at every depth reach RemoteFiles, names with LIKE wildcards are matched
// literally, and a listing that fails part-way leaves the index as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filetable.h"
#include "large_object_int.h"
#include "remote_indexer_int.h"
#include "remote_session.h"

using remotetest::Session;

namespace {

struct Row {
    long long iSize, tTime;
    bool bFolder;
    std::string strParent, strName;
    bool operator==(const Row &o) const
    {
        return iSize == o.iSize && tTime == o.tTime && bFolder == o.bFolder && strParent == o.strParent &&
               strName == o.strName;
    }
};

class RemoteIndexerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s.Open(bViaProxy));
        // Pages of 50, so a few hundred objects cross page ends.
        apDeploy.reset(new remotetest::DeployWith(s.Home(), "\"list_page\": 50"));
        ASSERT_EQ(0, InitFilesTables((s.Home() + "/test.db").c_str()));
    }
    void TearDown() override
    {
        DeinitFilesTables();
        apDeploy.reset();
    }

    int Pass() { return UpdateRemoteTableWith(s.apFSM.get(), "/", "/", 0, "RemoteFiles"); }

    std::map<std::string, Row> Index()
    {
        std::map<std::string, Row> out;
        TableList *pList = nullptr;
        EXPECT_EQ(0, SendQuery(&pList, "SELECT PATH, ID, SIZE, MTIME, ISFOLDER, PARENT, NAME FROM RemoteFiles;"));
        for (TableList *p = pList; p; p = p->pNext) {
            EXPECT_STREQ(p->GetValue(0), p->GetValue(1));
            out[p->GetValue(0)] = Row{atoll(p->GetValue(2)), atoll(p->GetValue(3)),
                                      strcmp(p->GetValue(4), "1") == 0, p->GetValue(5), p->GetValue(6)};
        }
        delete pList;
        return out;
    }

    void Put(const std::string &strName, const std::string &strData = "d")
    {
        ASSERT_TRUE(testcloud::SwiftPut(s.u, strName, strData).ok()) << strName;
    }
    void Mkdir(const std::string &strName) { ASSERT_TRUE(testcloud::SwiftMkdir(s.u, strName).ok()) << strName; }
    void Del(const std::string &strName)
    {
        ASSERT_EQ(204, testcloud::SwiftDelete(s.u, strName).status) << strName;
    }

    bool bViaProxy = false;
    Session s;
    std::unique_ptr<remotetest::DeployWith> apDeploy;
};

TEST_F(RemoteIndexerTest, NewFolderGetsItsListedTimeInTheSamePass)
{
    Mkdir("photos");
    Put("photos/a.jpg", "jpeg");
    std::unique_ptr<VapraApiFile> apFolder = s.apFSM->GetFileInfo("/photos");
    ASSERT_NE(nullptr, apFolder);

    testing::internal::CaptureStderr();
    int iRet = Pass();
    std::string strLog = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, iRet);
    // Inserted with time 0 by the new-folder step, then given its time by the change step.
    EXPECT_NE(std::string::npos, strLog.find("M /photos\t/photos \n"));
    EXPECT_EQ(std::string::npos, strLog.find("M /photos/a.jpg"));

    std::map<std::string, Row> index = Index();
    ASSERT_EQ(2u, index.size());
    EXPECT_EQ((Row{0, apFolder->tMTime, true, "/", "photos"}), index["/photos"]);
    EXPECT_EQ(4, index["/photos/a.jpg"].iSize);
    EXPECT_EQ("/photos", index["/photos/a.jpg"].strParent);
    EXPECT_FALSE(IsTableExist("TmpTable0"));

    // A changed file takes its new size; the time map's time is what the index holds.
    Put("photos/a.jpg", "jpeg, larger");
    std::unique_ptr<VapraApiFile> apFile = s.apFSM->GetFileInfo("/photos/a.jpg");
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/photos/a.jpg", apFile->getSha1(), 1234567890));
    ASSERT_EQ(0, Pass());
    index = Index();
    EXPECT_EQ(12, index["/photos/a.jpg"].iSize);
    EXPECT_EQ(1234567890, index["/photos/a.jpg"].tTime);
}

TEST_F(RemoteIndexerTest, VanishedEntriesAtEveryDepthAreRemoved)
{
    Mkdir("top");
    Put("top/a.txt");
    Mkdir("top/inner");
    Put("top/inner/b.txt");
    Put("l1/l2/l3/deep.txt");
    Put("l1/l2/l3/keep.txt");
    Mkdir("kept");
    Put("kept/c.txt");
    // Folders whose names hold LIKE wildcards, next to names they would match as patterns.
    Mkdir("a_b");
    Put("a_b/x.txt");
    Mkdir("aXb");
    Put("aXb/y.txt");
    Mkdir("50%");
    Put("50%/p.txt");
    Mkdir("50%off");
    Put("50%off/q.txt");
    Mkdir("A_B");
    Put("A_B/z.txt");
    ASSERT_EQ(0, Pass());
    ASSERT_EQ(18u, Index().size());

    for (const char *psz : {"top", "top/a.txt", "top/inner", "top/inner/b.txt", "l1/l2/l3/deep.txt", "a_b",
                            "a_b/x.txt", "50%", "50%/p.txt"})
        Del(psz);
    // A folder object deleted while an object below it stays: that object is still there.
    Del("kept");

    testing::internal::CaptureStderr();
    ASSERT_EQ(0, Pass());
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, strLog.find("D /top\t/top \n"));

    std::map<std::string, Row> index = Index();
    std::vector<std::string> paths;
    for (auto &kv : index)
        paths.push_back(kv.first);
    EXPECT_EQ((std::vector<std::string>{"/50%off", "/50%off/q.txt", "/A_B", "/A_B/z.txt", "/aXb", "/aXb/y.txt",
                                        "/kept/c.txt", "/l1/l2/l3/keep.txt"}),
              paths);
}

TEST_F(RemoteIndexerTest, ListingInPartsEqualsOneWholeListing)
{
    // Parts with more than a page each, top-level objects between them, a folder object
    // without children, names with a trailing "/", an excluded folder name whose children are
    // still synchronised, the recycle bin (excluded with everything below), and a name that
    // begins with "/".
    std::vector<std::string> names = {"a.txt",
                                      "b",
                                      "b/1",
                                      "zz",
                                      "a:b/x.txt",
                                      "#Recycle/old.txt",
                                      "trail/",
                                      "trail/in.txt",
                                      "//lead.txt" /* stored as "/lead.txt" */,
                                      "m/n/o/p.txt",
                                      "café/é.txt"};
    for (int i = 0; i < 60; ++i) {
        names.push_back("b/f" + std::to_string(i));
        names.push_back("c/d/e" + std::to_string(i));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, &names, t] {
            for (size_t i = t; i < names.size(); i += 8)
                EXPECT_TRUE(testcloud::SwiftPut(s.u, names[i], "x").ok()) << names[i];
        });
    for (auto &th : threads)
        th.join();

    std::vector<std::string> whole;
    std::unique_ptr<VapraApiFileList> apList(s.apFSM->List("/"));
    ASSERT_NE(nullptr, apList);
    while (apList->HasNext()) {
        // Names no local path can hold ("trail/", "//lead.txt") are listed but never indexed.
        std::string strPath = apList->GetFileInfo()->getFullPath();
        if (strPath.find("//") == std::string::npos && strPath.back() != '/')
            whole.push_back(strPath);
        ASSERT_EQ(0, apList->Next());
    }
    ASSERT_EQ(0, Pass());
    std::vector<std::string> indexed;
    for (auto &kv : Index())
        indexed.push_back(kv.first);
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(whole, indexed);
    // Left out: the recycle bin's object, "trail/" and "//lead.txt".
    EXPECT_EQ(names.size() - 3, indexed.size());
    EXPECT_EQ(1u, Index().count("/a:b/x.txt"));
    EXPECT_EQ(1u, Index().count("/trail/in.txt"));
    EXPECT_EQ(0u, Index().count("//lead.txt"));
}

TEST_F(RemoteIndexerTest, EmptyContainerEmptiesTheIndex)
{
    Put("only.txt");
    ASSERT_EQ(0, Pass());
    ASSERT_EQ(1u, Index().size());
    Del("only.txt");
    ASSERT_EQ(0, Pass());
    EXPECT_TRUE(Index().empty());
}

TEST_F(RemoteIndexerTest, NamesNoLocalFileCanHoldAreLeftOut)
{
    // Other clients can store "x/", "a//b", "." or ".." components or a component longer
    // than a file name may be; no local path has that form, so the index must not offer
    // them for download (which would fail on every cycle).
    std::string strLongest(255, 'n'), strTooLong(256, 'n');
    Put("kept.txt");
    Put("dir/" + strLongest);
    for (const std::string &str : {std::string("trail/"), std::string("a//b.txt"), std::string("dir/end/"),
                                   std::string("dots/../x.txt"), std::string("a/./b.txt"), std::string("./c.txt"),
                                   std::string(".."), "dir/" + strTooLong, strTooLong + "/inner.txt"})
        Put(str);
    ASSERT_EQ(0, Pass());
    std::map<std::string, Row> index = Index();
    std::set<std::string> setPaths;
    for (const auto &kv : index)
        setPaths.insert(kv.first);
    EXPECT_EQ((std::set<std::string>{"/kept.txt", "/dir/" + strLongest}), setPaths);
}

class RemoteIndexerProxyTest : public RemoteIndexerTest
{
protected:
    void SetUp() override
    {
        bViaProxy = true;
        RemoteIndexerTest::SetUp();
    }
};

// A large object's row takes its time through the map entry of its content's MD5 (not the
// manifest's hash); the storage is asked about it once, also across a restart of the daemon.
TEST_F(RemoteIndexerProxyTest, LargeObjectRowsUseTheContentDigestAskedOnce)
{
    remotetest::DeployWith small(s.Home(), "\"segment_size\": 1048576, \"segment_threshold\": 1048576");
    LargeObject_ForgetForTests();
    const std::string strData = remotetest::Pattern(2 * 1048576 + 3, 11);
    std::string strLocal = s.Home() + "/big.bin";
    ASSERT_TRUE(remotetest::WriteFile(strLocal, strData));
    ProgressStatus progress;
    ASSERT_EQ(0, s.apFSM->Put(strLocal.c_str(), "/v/big.bin", &progress));
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/v/big.bin");
    ASSERT_NE(nullptr, apEntry);
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/v/big.bin", apEntry->getSha1(), 1234567890));
    ASSERT_EQ(0, testcloud::ResetCounters(s.u));

    ASSERT_EQ(0, Pass());
    EXPECT_EQ(1234567890, Index()["/v/big.bin"].tTime);
    EXPECT_EQ((long long)strData.size(), Index()["/v/big.bin"].iSize);
    ASSERT_EQ(0, Pass());
    // A restarted daemon knows it from the database.
    LargeObject_ForgetForTests();
    ASSERT_EQ(0, Pass());
    EXPECT_EQ(1234567890, Index()["/v/big.bin"].tTime);
    EXPECT_EQ(0, testcloud::Counter(s.u, "proxy:HEAD v/big.bin"));

    // A new version is asked about once.
    ASSERT_TRUE(remotetest::WriteFile(strLocal, remotetest::Pattern(3 * 1048576, 12)));
    ASSERT_EQ(0, s.apFSM->Put(strLocal.c_str(), "/v/big.bin", &progress));
    ASSERT_EQ(0, testcloud::ResetCounters(s.u));
    ASSERT_EQ(0, Pass());
    ASSERT_EQ(0, Pass());
    EXPECT_EQ(1, testcloud::Counter(s.u, "proxy:HEAD v/big.bin"));
    LargeObject_ForgetForTests();
}

TEST_F(RemoteIndexerProxyTest, FailingThirdPageLeavesTheIndexUntouched)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = t; i < 120; i += 8) {
                char sz[32];
                snprintf(sz, sizeof(sz), "f%03d", i);
                EXPECT_TRUE(testcloud::SwiftPut(s.u, sz, "x").ok());
            }
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(0, Pass());
    std::map<std::string, Row> before = Index();
    ASSERT_EQ(120u, before.size());

    // Changes a complete pass would apply: one object gone, one new, one resized.
    Del("f010");
    Put("f200");
    Put("f020", "bigger");
    // The first two listing requests pass, the third is refused.
    testcloud::ProxyFault pass;
    pass.object = "";
    pass.count = 2;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, pass));
    testcloud::ProxyFault fail;
    fail.object = "";
    fail.status = 503;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, fail));
    ASSERT_EQ(0, testcloud::ResetCounters(s.u));

    EXPECT_NE(0, Pass());
    EXPECT_EQ(3, testcloud::Counter(s.u, "proxy:GET "));  // the pass ended at the third page
    EXPECT_EQ(before, Index());
    EXPECT_FALSE(IsTableExist("TmpTable0"));

    // The next pass succeeds and applies all three changes.
    ASSERT_EQ(0, Pass());
    std::map<std::string, Row> after = Index();
    EXPECT_EQ(0u, after.count("/f010"));
    EXPECT_EQ(1u, after.count("/f200"));
    EXPECT_EQ(6, after["/f020"].iSize);
}

}  // namespace
