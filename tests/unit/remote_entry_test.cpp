// Remote entries parsed from listing elements, and the modification-time map on a real
// folder: what the storage sends must come out as the right paths, sizes, times, digests and
// kinds, and a recorded time must only be used while the content is unchanged.
#include <gtest/gtest.h>

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

namespace {

struct JsonOwner {
    explicit JsonOwner(const char *pszText) : p(json_tokener_parse(pszText)) {}
    ~JsonOwner() { json_object_put(p); }
    json_object *p;
};

TEST(RemoteEntry, ParsesStorageElements)
{
    struct Case {
        const char *pszJson;
        const char *pszPath, *pszName, *pszParent, *pszSha1;
        long long iSize, tTime;
        bool bFolder;
    } cases[] = {
        // The storage's usual form: fraction of a second, no zone; read as UTC.
        {R"({"bytes": 12, "hash": "8a8933dab8deebe52e30886da1ef6ee2", "name": "a.txt",
             "content_type": "text/plain", "last_modified": "2026-12-17T10:40:05.311970"})",
         "/a.txt", "a.txt", "/", "8A8933DAB8DEEBE52E30886DA1EF6EE2", 12, 1797504005, false},
        {R"({"bytes": 0, "hash": "d41d8cd98f00b204e9800998ecf8427e", "name": "dir1/sub",
             "content_type": "application/directory", "last_modified": "2026-12-17T10:40:05.665450"})",
         "/dir1/sub", "sub", "/dir1", "D41D8CD98F00B204E9800998ECF8427E", 0, 1797504005, true},
        // Parameters after the folder type make it a file (exact comparison).
        {R"({"bytes": 0, "hash": "", "name": "p", "content_type": "application/directory; x=1",
             "last_modified": "2026-12-17T10:40:05"})",
         "/p", "p", "/", "", 0, 1797504005, false},
        // A name ending in "/" has an empty last component.
        {R"({"bytes": 3, "hash": "ab", "name": "dir2/", "content_type": "text/plain",
             "last_modified": "2026-12-17T10:40:05.000000"})",
         "/dir2/", "", "/dir2", "AB", 3, 1797504005, false},
        // Sizes beyond 32 bits.
        {R"({"bytes": 6442450944, "hash": "00", "name": "x/y/big.iso", "content_type": "a/b",
             "last_modified": "2026-12-17T10:40:05.5"})",
         "/x/y/big.iso", "big.iso", "/x/y", "00", 6442450944LL, 1797504005, false},
    };
    // The same result in any time zone of the NAS.
    for (const char *pszTz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "PST8PDT"}) {
        setenv("TZ", pszTz, 1);
        tzset();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pszJson);
            JsonOwner j(c.pszJson);
            ASSERT_NE(nullptr, j.p);
            VapraApiFile entry;
            ASSERT_EQ(0, entry.Parse(j.p, "/"));
            EXPECT_STREQ(c.pszPath, entry.getFullPath());
            EXPECT_STREQ(c.pszPath, entry.getID());
            EXPECT_STREQ(c.pszName, entry.getName());
            EXPECT_STREQ(c.pszParent, entry.getParentPath());
            EXPECT_STREQ(c.pszSha1, entry.getSha1());
            EXPECT_EQ(c.iSize, entry.getSize());
            EXPECT_EQ(c.tTime, entry.tMTime);
            EXPECT_EQ(c.tTime * 1000, entry.getModifiedTimeMS());
            EXPECT_EQ(c.bFolder, entry.isFolder());
            EXPECT_TRUE(entry.isRegularFile());
            // The same answer through either base and the shared interface.
            EXPECT_EQ(c.bFolder, static_cast<File &>(entry).isFolder());
            EXPECT_EQ(c.bFolder, static_cast<Folder &>(entry).isFolder());
            EXPECT_EQ(c.bFolder, static_cast<FileInfo &>(entry).isFolder());
        }
    }
    unsetenv("TZ");
    tzset();

    // Deleting an entry through the shared interface destroys all of it (the sanitizer
    // reports a mismatched or partial delete).
    JsonOwner j(cases[1].pszJson);
    VapraApiFile *pEntry = new VapraApiFile();
    ASSERT_EQ(0, pEntry->Parse(j.p, "/"));
    delete static_cast<FileInfo *>(pEntry);
}

TEST(RemoteEntry, RejectsIncompleteElements)
{
    const char *apszBad[] = {
        R"({"subdir": "deep/"})",
        R"({"bytes": "12", "hash": "a", "name": "a", "content_type": "t", "last_modified": "2026-12-17T10:40:05"})",
        R"({"hash": "a", "name": "a", "content_type": "t", "last_modified": "2026-12-17T10:40:05"})",
        R"({"bytes": 1, "name": "a", "content_type": "t", "last_modified": "2026-12-17T10:40:05"})",
        R"({"bytes": 1, "hash": "a", "name": "a", "last_modified": "2026-12-17T10:40:05"})",
        R"({"bytes": 1, "hash": "a", "name": "a", "content_type": "t"})",
        R"({"bytes": 1, "hash": "a", "name": 7, "content_type": "t", "last_modified": "2026-12-17T10:40:05"})",
    };
    for (const char *pszJson : apszBad) {
        SCOPED_TRACE(pszJson);
        JsonOwner j(pszJson);
        VapraApiFile entry;
        EXPECT_EQ(-1, entry.Parse(j.p, "/"));
    }
    VapraApiFile entry;
    EXPECT_EQ(kErrInvalid, entry.Parse(nullptr, "/"));
}

class TimeMapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra-timemap-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strBase = szDir;
        strRoot = strBase + "/time_map";
        apFSM.reset(new VapraApiFSM(nullptr, strRoot.c_str()));
    }
    void TearDown() override
    {
        apFSM.reset();
        std::string strCmd = "rm -rf '" + strBase + "'";
        ASSERT_EQ(0, system(strCmd.c_str()));
    }
    bool Exists(const std::string &strRel)
    {
        struct stat st;
        return stat((strRoot + strRel).c_str(), &st) == 0;
    }
    // Every file and folder below the map root (paths relative to it), and each file's text.
    static std::vector<std::string> &Found()
    {
        static std::vector<std::string> vec;
        return vec;
    }
    std::vector<std::string> Below()
    {
        Found().clear();
        nftw(
            strRoot.c_str(),
            [](const char *pszPath, const struct stat *, int, struct FTW *) {
                Found().push_back(pszPath);
                return 0;
            },
            16, FTW_PHYS);
        std::vector<std::string> vec;
        for (const std::string &str : Found())
            if (str != strRoot)
                vec.push_back(str.substr(strRoot.size()));
        return vec;
    }
    std::vector<std::string> EntryTexts()
    {
        std::vector<std::string> vec;
        for (const std::string &strRel : Below()) {
            struct stat st;
            if (stat((strRoot + strRel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                std::ifstream in(strRoot + strRel);
                vec.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
        }
        return vec;
    }
    std::string strBase, strRoot;
    std::unique_ptr<VapraApiFSM> apFSM;
};

TEST_F(TimeMapTest, RecordReadAndDropOnNewContent)
{
    const char *pszHash = "8A8933DAB8DEEBE52E30886DA1EF6EE2";
    EXPECT_EQ(500, VapraApiFSM::GetRemoteModifyTime("/photos/a.jpg", pszHash, 500));  // no entry

    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/photos/a.jpg", pszHash, 1600000000));
    EXPECT_EQ(std::vector<std::string>{std::string(pszHash) + " 1600000000"}, EntryTexts());
    EXPECT_EQ(1600000000, VapraApiFSM::GetRemoteModifyTime("/photos/a.jpg", pszHash, 500));

    // A file entry reads the map through getTime(); a folder never does.
    JsonOwner j(R"({"bytes": 12, "hash": "8a8933dab8deebe52e30886da1ef6ee2", "name": "photos/a.jpg",
                    "content_type": "image/jpeg", "last_modified": "2026-12-17T10:40:05.311970"})");
    VapraApiFile entry;
    ASSERT_EQ(0, entry.Parse(j.p, "/"));
    EXPECT_EQ(1600000000, entry.getTime());

    // The object was overwritten in the cloud: the storage's time wins, the entry goes.
    EXPECT_EQ(777, VapraApiFSM::GetRemoteModifyTime("/photos/a.jpg", "D41D8CD98F00B204E9800998ECF8427E", 777));
    EXPECT_TRUE(Below().empty());
    EXPECT_EQ(1797504005, entry.getTime());
}

TEST_F(TimeMapTest, EveryPathHasAnEntryWhateverItsLength)
{
    // A name near the file-name limit, and a path near the path limit: the entry of each is
    // named after a digest of the path, so its length never depends on the path's.
    std::string strLongName = "/" + std::string(250, 'n') + ".txt";
    std::string strDeep;
    while (strDeep.size() < 3900)
        strDeep += "/" + std::string(200, 'd');
    for (const std::string &strPath : {strLongName, strDeep + "/f.txt", std::string("/a b/ü ?#%.txt")}) {
        SCOPED_TRACE(strPath.substr(0, 40));
        ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime(strPath.c_str(), "H1", 7));
        EXPECT_EQ(7, VapraApiFSM::GetRemoteModifyTime(strPath.c_str(), "H1", 1));
        ASSERT_EQ(0, VapraApiFSM::RemoveRemoteModifyTime(strPath.c_str()));
        EXPECT_EQ(1, VapraApiFSM::GetRemoteModifyTime(strPath.c_str(), "H1", 1));
    }
    EXPECT_TRUE(Below().empty());
}

TEST_F(TimeMapTest, EntriesOfEarlierVersionsAreReadReplacedAndRemoved)
{
    // The earlier layout: "<root><path>-mtime.txt".
    ASSERT_EQ(0, Vapra_MakeDirs((strRoot + "/old/dir").c_str()));
    std::ofstream(strRoot + "/old/dir/f.txt-mtime.txt") << "H1 11";
    std::ofstream(strRoot + "/old/g.txt-mtime.txt") << "H2 22";
    EXPECT_EQ(11, VapraApiFSM::GetRemoteModifyTime("/old/dir/f.txt", "H1", 1));

    // Recorded again: the new entry holds it, the old one and its emptied folder are gone.
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/old/dir/f.txt", "H1", 33));
    EXPECT_FALSE(Exists("/old/dir"));
    EXPECT_EQ(33, VapraApiFSM::GetRemoteModifyTime("/old/dir/f.txt", "H1", 1));

    // Removed: an old entry goes too.
    EXPECT_EQ(22, VapraApiFSM::GetRemoteModifyTime("/old/g.txt", "H2", 1));
    ASSERT_EQ(0, VapraApiFSM::RemoveRemoteModifyTime("/old/g.txt"));
    EXPECT_FALSE(Exists("/old"));
    EXPECT_EQ(1, VapraApiFSM::GetRemoteModifyTime("/old/g.txt", "H2", 1));
}

TEST_F(TimeMapTest, EntryWithoutTimeFallsBackAndStays)
{
    ASSERT_EQ(0, Vapra_MakeDirs((strRoot + "/d").c_str()));
    std::ofstream(strRoot + "/d/f-mtime.txt") << "ABC";
    EXPECT_EQ(42, VapraApiFSM::GetRemoteModifyTime("/d/f", "ABC", 42));
    EXPECT_TRUE(Exists("/d/f-mtime.txt"));
}

TEST_F(TimeMapTest, RemoveLeavesNoFolderBehindButTheRoot)
{
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/a/b/c.txt", "H1", 1));
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/a/other.txt", "H2", 2));
    ASSERT_EQ(0, VapraApiFSM::RemoveRemoteModifyTime("/a/b/c.txt"));
    EXPECT_EQ(std::vector<std::string>{"H2 2"}, EntryTexts());

    ASSERT_EQ(0, VapraApiFSM::RemoveRemoteModifyTime("/a/other.txt"));
    EXPECT_TRUE(Below().empty());
    EXPECT_TRUE(Exists(""));  // the root stays
    EXPECT_EQ(-1, VapraApiFSM::RemoveRemoteModifyTime("/a/other.txt"));
}

TEST_F(TimeMapTest, NamesFromTheCloudNeverReachOutsideTheMap)
{
    // "." and ".." components only ever name an entry inside the map.
    for (const char *pszID : {"/../escape", "/a/../../escape", "/./x", "/a/.."}) {
        SCOPED_TRACE(pszID);
        EXPECT_EQ(0, VapraApiFSM::SetRemoteModifyTime(pszID, "H", 1));
        EXPECT_EQ(1, VapraApiFSM::GetRemoteModifyTime(pszID, "H", 9));
    }
    struct stat st;
    EXPECT_NE(0, stat((strBase + "/escape-mtime.txt").c_str(), &st));
    EXPECT_EQ(4u, EntryTexts().size());
    // An entry file outside the map, where an old-style name would point, is never read.
    std::ofstream(strBase + "/escape-mtime.txt") << "H 5";
    EXPECT_EQ(9, VapraApiFSM::GetRemoteModifyTime("/../escape2", "H", 9));
    unlink((strBase + "/escape-mtime.txt").c_str());
    EXPECT_EQ(-1, VapraApiFSM::RemoveRemoteModifyTime("/../escape2"));

    // Without a root (the CGI's manager) nothing is read or written.
    VapraApiFSM noMap(nullptr, "");
    EXPECT_EQ(kErrInvalid, VapraApiFSM::SetRemoteModifyTime("/x", "H", 1));
    EXPECT_EQ(5, VapraApiFSM::GetRemoteModifyTime("/x", "H", 5));
    EXPECT_EQ(-1, VapraApiFSM::RemoveRemoteModifyTime("/x"));
    EXPECT_EQ(kErrInvalid, VapraApiFSM::SetRemoteModifyTime(nullptr, "H", 1));
}

}  // namespace
