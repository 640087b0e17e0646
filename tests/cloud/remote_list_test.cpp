// Listing and lookups against the real Swift of the test cloud: paging with the markers the
// storage needs, excluded names across page ends, names that need encoding through the
// whole round trip, and lookups that must not take a neighbour for the object asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "remote_session.h"
#include "vapra_errors.h"

using remotetest::Session;

namespace {

// Puts the objects directly into the user's container, several at a time.
void PutAll(const testcloud::User &u, const std::vector<std::string> &names)
{
    std::vector<std::thread> threads;
    const size_t iThreads = 8;
    for (size_t t = 0; t < iThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < names.size(); i += iThreads)
                EXPECT_TRUE(testcloud::SwiftPut(u, names[i], "x" + names[i]).ok()) << names[i];
        });
    for (auto &th : threads)
        th.join();
}

std::vector<std::string> ListAll(VapraApiFSM *pFSM, int *piLastResult)
{
    std::vector<std::string> out;
    std::unique_ptr<VapraApiFileList> apList(pFSM->List("/"));
    *piLastResult = apList ? 0 : -999;
    while (apList && apList->HasNext()) {
        out.push_back(apList->GetFileInfo()->getFullPath());
        *piLastResult = apList->Next();
    }
    return out;
}

TEST(RemoteList, PagesOfFiftyWithMarkersAndExcludedNamesAcrossPageEnds)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    remotetest::DeployWith deploy(s.Home(), "\"list_page\": 50");  // page ends without 2,400 objects
    // 120 objects; element 50 and 51 are excluded (end of page one, start of page two), and
    // the whole third page (elements 101-120) is excluded.
    std::vector<std::string> names, expected;
    for (int i = 0; i < 120; ++i) {
        char sz[32];
        snprintf(sz, sizeof(sz), "n%03d", i);
        std::string n = sz;
        if (i == 49)
            n += "?x";
        else if (i == 50)
            n += ":x";
        else if (i >= 100)
            n += "|x";
        else
            expected.push_back("/" + n);
        names.push_back(n);
    }
    PutAll(s.u, names);

    int iLast = 0;
    EXPECT_EQ(expected, ListAll(s.apFSM.get(), &iLast));
    EXPECT_EQ(0, iLast);
    // Four requests: pages of 50, 50, 20 and an empty one, each after the last name taken
    // from the page before (excluded names included).
    std::vector<std::string> markers = remotetest::LoggedListingParam(s.u.account, "marker", 4);
    EXPECT_EQ((std::vector<std::string>{" ", "n049?x", "n099", "n119|x"}), markers);
    std::vector<std::string> limits = remotetest::LoggedListingParam(s.u.account, "limit", 4);
    EXPECT_EQ(std::vector<std::string>(4, "50"), limits);
}

// A page is read element by element: every element before a flaw is listed, and the flaw
// fails the listing (never a quiet end, which would make the rest look deleted).
TEST(RemoteList, AnyFlawInAPageFailsTheListing)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    auto El = [](const std::string &strName) {
        return "{\"bytes\": 1, \"hash\": \"d41d8cd98f00b204e9800998ecf8427e\", \"name\": \"" + strName +
               "\", \"content_type\": \"text/plain\", \"last_modified\": \"2026-12-17T10:40:05.311970\"}";
    };
    struct {
        std::string strPage;
        std::vector<std::string> listed;
        bool bFails;
    } cases[] = {
        {" \n[ ]\n", {}, false},
        {"[" + El("a") + ",\n " + El("x],[{y") + "]", {"/a", "/x],[{y"}, false},
        {"[" + El("a") + " " + El("b") + "]", {"/a"}, true},           // no comma
        {"[" + El("a") + ",]", {"/a"}, true},                          // comma before the end
        {"[" + El("a") + "] []", {"/a"}, true},                        // text after the end
        {"[" + El("a") + ", " + El("b").substr(0, 30), {"/a"}, true},  // cut short
        {"{\"not\": \"a list\"}", {}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.strPage);
        testcloud::ResetFaults(s.u);
        testcloud::ProxyFault page;
        page.object = "";  // the listing of "/" asks for "default/": the object "" to the proxy
        page.status = 200;
        page.body = c.strPage;
        page.content_type = "application/json";
        ASSERT_EQ(0, testcloud::AddProxyFault(s.u, page));
        int iLast = 0;
        EXPECT_EQ(c.listed, ListAll(s.apFSM.get(), &iLast));
        EXPECT_EQ(c.bFails, iLast < 0) << iLast;
    }
}

TEST(RemoteList, EmptyContainerIsAValidEmptyList)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    std::unique_ptr<VapraApiFileList> apList(s.apFSM->List("/"));
    ASSERT_NE(nullptr, apList);
    EXPECT_TRUE(apList->bIsValid);
    EXPECT_FALSE(apList->HasNext());
    EXPECT_EQ(nullptr, apList->GetFileInfo());
    // Pages of 1,000 unless the deployment says otherwise.
    EXPECT_EQ(std::vector<std::string>{"1000"}, remotetest::LoggedListingParam(s.u.account, "limit", 1));
}

TEST(RemoteList, NamesNeedingEncodingRoundTrip)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    const std::vector<std::string> names = {
        "/with space.txt", "/100% sure.txt", "/a%2Fb.txt",  "/what?.txt",         "/hash#tag.txt",
        "/it's.txt",       "/café 日本.txt", "/emoji😀.txt", "/dir x/in file.txt", "/trail/",
    };
    std::string strSrc = s.Home() + "/src.bin";
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(remotetest::WriteFile(strSrc, remotetest::Pattern(1000 + i, i)));
        EXPECT_EQ(0, s.apFSM->Put(strSrc.c_str(), names[i].c_str(), nullptr));
    }
    // The storage holds the decoded names.
    std::vector<std::string> stored = testcloud::SwiftList(s.u);
    for (const std::string &n : names)
        EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), n.substr(1))) << n;

    // The listing shows them all but the one the built-in rule excludes ("?").
    int iLast = 0;
    std::vector<std::string> listed = ListAll(s.apFSM.get(), &iLast);
    EXPECT_EQ(0, iLast);
    for (const std::string &n : names) {
        bool bListed = std::find(listed.begin(), listed.end(), n) != listed.end();
        EXPECT_EQ(n != "/what?.txt", bListed) << n;
    }

    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::unique_ptr<VapraApiFile> apEntry;
        ASSERT_EQ(0, s.apFSM->GetFileInfo(names[i].c_str(), apEntry));
        EXPECT_STREQ(names[i].c_str(), apEntry->getFullPath());
        EXPECT_EQ((long long)(1000 + i), apEntry->getSize());

        char *pszTemp = nullptr;
        ASSERT_EQ(0, s.apFSM->Get(names[i].c_str(), nullptr, &pszTemp));
        ASSERT_NE(nullptr, pszTemp);
        EXPECT_EQ(0u, std::string(pszTemp).find(s.strTemp + "/"));
        EXPECT_EQ(remotetest::Pattern(1000 + i, i), remotetest::ReadFile(pszTemp));
        s.apFSM->CleanTempFile(pszTemp);
        free(pszTemp);

        EXPECT_EQ(0, s.apFSM->Remove(names[i].c_str()));
        EXPECT_EQ(kErrNoFile, s.apFSM->GetFileInfo(names[i].c_str(), apEntry));
        EXPECT_EQ(nullptr, apEntry);
    }
    EXPECT_TRUE(testcloud::SwiftList(s.u).empty());
}

TEST(RemoteList, LookupTakesOnlyTheExactObject)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "deep/only/prefix.txt", "p").ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "a/b.txt.bak", "backup").ok());
    ASSERT_TRUE(testcloud::SwiftMkdir(s.u, "dir1").ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "dir1/inner.txt", "in").ok());

    struct Case {
        const char *pszPath;
        bool bFound;
        long long iSize;
        bool bFolder;
    } cases[] = {
        {"/deep", false, 0, false},  // only the beginning of deeper names
        {"/deep/only", false, 0, false},     {"/missing.txt", false, 0, false},
        {"/a/b.txt", false, 0, false},                                  // a/b.txt.bak must not stand in for it
        {"/a/b.txt.bak", true, 6, false},    {"/dir1", true, 0, true},  // folder object beside its children
        {"/dir1/inner.txt", true, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszPath);
        FileInfo *pInfo = nullptr;
        int iRet = s.apFSM->GetFileInfo(c.pszPath, &pInfo);
        std::unique_ptr<FileInfo> apInfo(pInfo);
        if (!c.bFound) {
            EXPECT_NE(0, iRet);
            EXPECT_EQ(nullptr, pInfo);
            EXPECT_EQ(nullptr, s.apFSM->GetFileInfo(c.pszPath));
            continue;
        }
        ASSERT_EQ(0, iRet);
        ASSERT_NE(nullptr, pInfo);
        EXPECT_STREQ(c.pszPath, pInfo->getID());
        EXPECT_EQ(c.iSize, pInfo->getSize());
        EXPECT_EQ(c.bFolder, pInfo->isFolder());
    }
    VapraApiFile *pEntry = nullptr;
    EXPECT_EQ(kErrInvalid, s.apFSM->GetFileInfo(static_cast<const char *>(nullptr), &pEntry));
    EXPECT_EQ(nullptr, pEntry);
}

TEST(RemoteList, DirectChildrenOfOneFolder)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "dir1/inner.txt", "in").ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "dir1/sub/x.txt", "x").ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "dir10/y.txt", "y").ok());
    VapraApiFileList list("", s.apApi.get(), "&prefix=dir1/&delimiter=/");
    ASSERT_TRUE(list.bIsValid);
    std::vector<std::pair<std::string, bool>> got;
    while (list.HasNext()) {
        got.emplace_back(list.GetFileInfo()->getFullPath(), list.GetFileInfo()->isFolder());
        ASSERT_EQ(0, list.Next());
    }
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"/dir1/inner.txt", false}, {"/dir1/sub", true}}), got);
}

}  // namespace
