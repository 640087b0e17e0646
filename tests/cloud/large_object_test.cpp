// Static large objects against the real Swift, with segments of 1 MiB above 2 MiB: a file
// goes up as segments and a manifest that carries its MD5, comes down verified against that
// MD5, and leaves no segment behind when it is replaced or deleted; a restarted upload
// reuses the segments already stored; a manifest of another client is left its segments;
// stray segments go only when old, unreferenced and named our way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <openssl/evp.h>

#include "host.h"
#include "large_object_int.h"
#include "remote_session.h"
#include "vapra_errors.h"

using remotetest::Session;

namespace {

const long long kMiB = 1 << 20;

std::string Md5Upper(const std::string &strData)
{
    unsigned char a[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(strData.data(), strData.size(), a, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string str;
    for (unsigned int i = 0; i < n; ++i) {
        str.push_back(kHex[a[i] >> 4]);
        str.push_back(kHex[a[i] & 15]);
    }
    return str;
}

struct Segment {
    std::string strName, strHash;
    long long llBytes;
    std::string strModified;
};

// The companion container's objects (empty when it does not exist).
std::vector<Segment> Segments(const testcloud::User &u)
{
    std::vector<Segment> vec;
    testcloud::HttpResult r = testcloud::Http("GET", u.storage_url + "/" VAPRA_SEGMENT_CONTAINER "?format=json",
                                              {"X-Auth-Token: " + u.swift_token});
    json_object *pList = r.status == 404 ? nullptr : json_tokener_parse(r.body.c_str());
    if (!pList) {
        EXPECT_EQ(404, r.status) << r.body.substr(0, 300);
        return vec;
    }
    for (size_t i = 0; i < json_object_array_length(pList); ++i) {
        json_object *jEl = json_object_array_get_idx(pList, i), *j = nullptr;
        Segment s;
        json_object_object_get_ex(jEl, "name", &j);
        s.strName = json_object_get_string(j);
        json_object_object_get_ex(jEl, "hash", &j);
        s.strHash = json_object_get_string(j);
        json_object_object_get_ex(jEl, "bytes", &j);
        s.llBytes = json_object_get_int64(j);
        json_object_object_get_ex(jEl, "last_modified", &j);
        s.strModified = json_object_get_string(j);
        vec.push_back(s);
    }
    json_object_put(pList);
    return vec;
}

// The companion container once its listing shows n objects: the storage may bring a
// container's listing up to date after the request (a busy container server), so this waits
// up to 60 s. The last listing when it never shows n.
std::vector<Segment> SegmentsWhen(const testcloud::User &u, size_t n)
{
    std::vector<Segment> vec;
    for (int i = 0; i < 600; ++i) {
        vec = Segments(u);
        if (vec.size() == n)
            break;
        usleep(100 * 1000);
    }
    return vec;
}

testcloud::HttpResult PutSegmentObject(const testcloud::User &u, const std::string &strName,
                                       const std::string &strData)
{
    testcloud::Http("PUT", u.storage_url + "/" VAPRA_SEGMENT_CONTAINER, {"X-Auth-Token: " + u.swift_token});
    return testcloud::Http("PUT", u.storage_url + "/" VAPRA_SEGMENT_CONTAINER "/" + testcloud::EscapePath(strName),
                           {"X-Auth-Token: " + u.swift_token}, strData);
}

class LargeObjects : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s.Open(true));
        apDeploy.reset(
            new remotetest::DeployWith(s.Home(), "\"segment_size\": 1048576, \"segment_threshold\": 2097152"));
        LargeObject_SetLimitsForTests(nullptr);
        LargeObject_ForgetForTests();
    }
    void TearDown() override
    {
        LargeObject_SetLimitsForTests(nullptr);
        LargeObject_ForgetForTests();
        apDeploy.reset();
    }
    std::string Local(const std::string &strName, const std::string &strData)
    {
        std::string strPath = s.Home() + "/" + strName;
        EXPECT_TRUE(remotetest::WriteFile(strPath, strData));
        return strPath;
    }
    std::string Download(const char *pszPath)
    {
        ProgressStatus progress;
        char *pszTemp = nullptr;
        int iRet = s.apFSM->Get(pszPath, &progress, &pszTemp);
        EXPECT_EQ(0, iRet) << pszPath;
        std::string strData = pszTemp ? remotetest::ReadFile(pszTemp) : std::string();
        if (pszTemp)
            unlink(pszTemp);
        free(pszTemp);
        return strData;
    }

    Session s;
    std::unique_ptr<remotetest::DeployWith> apDeploy;
};

TEST_F(LargeObjects, UploadDownloadReplaceDelete)
{
    const std::string strData = remotetest::Pattern(5 * kMiB + 12345, 3);
    ProgressStatus progress;
    ASSERT_EQ(0, s.apFSM->Put(Local("big.bin", strData).c_str(), "/dir/big.bin", &progress));
    EXPECT_EQ((long long)strData.size(), progress.iCurrent);

    // A manifest whose metadata carries the content's MD5, six segments of our naming.
    testcloud::HttpResult head = testcloud::SwiftHead(s.u, "dir/big.bin");
    EXPECT_EQ("True", head.header("X-Static-Large-Object"));
    std::string strMeta = head.header("X-Object-Meta-Content-Md5");
    for (char &c : strMeta)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(Md5Upper(strData), strMeta);
    std::vector<Segment> segs = SegmentsWhen(s.u, 6);
    ASSERT_EQ(6u, segs.size());
    std::string strKey = LargeObject_PathKey("/dir/big.bin");
    for (const Segment &seg : segs)
        EXPECT_EQ(0u, seg.strName.find(strKey + "/")) << seg.strName;
    EXPECT_EQ(12345, segs.back().llBytes);

    // The entry's digest is the content's; the download is checked against it.
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/dir/big.bin");
    ASSERT_NE(nullptr, apEntry);
    EXPECT_TRUE(apEntry->bManifest);
    EXPECT_EQ(Md5Upper(strData), apEntry->getSha1());
    EXPECT_NE(apEntry->strListHash, apEntry->getSha1());
    EXPECT_EQ((long long)strData.size(), apEntry->getSize());
    EXPECT_TRUE(Download("/dir/big.bin") == strData);

    // Another version: only its segments stay.
    const std::string strData2 = remotetest::Pattern(3 * kMiB + 1, 4);
    ASSERT_EQ(0, s.apFSM->Put(Local("big2.bin", strData2).c_str(), "/dir/big.bin", &progress));
    segs = SegmentsWhen(s.u, 4);
    EXPECT_EQ(4u, segs.size());
    apEntry = s.apFSM->GetFileInfo("/dir/big.bin");
    ASSERT_NE(nullptr, apEntry);
    EXPECT_EQ(Md5Upper(strData2), apEntry->getSha1());
    EXPECT_TRUE(Download("/dir/big.bin") == strData2);

    // Replaced by a small file: no segment stays.
    ASSERT_EQ(0, s.apFSM->Put(Local("small.bin", "small").c_str(), "/dir/big.bin", &progress));
    EXPECT_TRUE(SegmentsWhen(s.u, 0).empty());
    EXPECT_EQ("", testcloud::SwiftHead(s.u, "dir/big.bin").header("X-Static-Large-Object"));

    // Large again, then deleted: the manifest and its segments go.
    ASSERT_EQ(0, s.apFSM->Put(Local("big.bin", strData).c_str(), "/dir/big.bin", &progress));
    ASSERT_NE(nullptr, s.apFSM->GetFileInfo("/dir/big.bin"));
    EXPECT_EQ(6u, SegmentsWhen(s.u, 6).size());
    EXPECT_EQ(0, s.apFSM->Remove("/dir/big.bin"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "dir/big.bin").status);
    EXPECT_TRUE(SegmentsWhen(s.u, 0).empty());
}

TEST_F(LargeObjects, RestartReusesStoredSegmentsWhoseEtagMatches)
{
    const std::string strData = remotetest::Pattern(4 * kMiB + 7, 5);
    std::string strLocal = Local("resume.bin", strData);
    // The manifest PUT fails: every segment is stored, no manifest.
    testcloud::ProxyFault f;
    f.object = "resume.bin";
    f.method = "PUT";
    f.status = 503;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
    ProgressStatus progress;
    EXPECT_EQ(-503, s.apFSM->Put(strLocal.c_str(), "/resume.bin", &progress));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "resume.bin").status);
    std::vector<Segment> before = SegmentsWhen(s.u, 5);
    ASSERT_EQ(5u, before.size());

    // One stored segment no longer holds the file's bytes: only that one is sent again.
    ASSERT_TRUE(PutSegmentObject(s.u, before[2].strName, std::string(kMiB, 'x')).ok());
    std::string strOldHash = before[2].strHash;
    for (int i = 0; i < 600 && before[2].strHash == strOldHash; ++i, usleep(100 * 1000))
        before = SegmentsWhen(s.u, 5);
    sleep(1);  // the storage's times have 10 µs steps: a second apart tells a new PUT
    ASSERT_EQ(0, s.apFSM->Put(strLocal.c_str(), "/resume.bin", &progress));
    // The listing settles on the segment that was sent again.
    std::vector<Segment> after;
    for (int i = 0; i < 600 && (after.size() != 5 || after[2].strModified == before[2].strModified); ++i) {
        usleep(100 * 1000);
        after = SegmentsWhen(s.u, 5);
    }
    ASSERT_EQ(5u, after.size());
    int iPut = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(before[i].strName, after[i].strName);
        if (after[i].strModified != before[i].strModified)
            ++iPut;
    }
    EXPECT_EQ(1, iPut);
    EXPECT_NE(before[2].strHash, after[2].strHash);
    EXPECT_TRUE(Download("/resume.bin") == strData);
}

TEST_F(LargeObjects, ManifestHonoursItsCondition)
{
    const std::string strData = remotetest::Pattern(3 * kMiB, 6);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "taken.bin", "theirs").ok());
    int fd = open(Local("taken.bin", strData).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    std::string strMd5;
    bool bWritten = true;
    EXPECT_EQ(kErrPrecondition, LargeObject_Put(s.apApi.get(), fd, st, "/taken.bin", kMiB, nullptr,
                                                "If-None-Match: *", nullptr, &strMd5, &bWritten));
    EXPECT_FALSE(bWritten);
    EXPECT_EQ("theirs", testcloud::SwiftGet(s.u, "taken.bin").body);
    // Where nothing is in the way the same upload goes in, and reports the content's MD5.
    EXPECT_EQ(0, LargeObject_Put(s.apApi.get(), fd, st, "/free.bin", kMiB, nullptr, "If-None-Match: *", nullptr,
                                 &strMd5, &bWritten));
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(Md5Upper(strData), strMd5);
    close(fd);
}

TEST_F(LargeObjects, WithoutLargeObjectsAFileOverTheLimitIsNotAttempted)
{
    StoreLimits limits;
    limits.bSlo = false;
    limits.llMaxFile = 3 * kMiB;
    LargeObject_SetLimitsForTests(&limits);
    ProgressStatus progress;
    EXPECT_EQ(kErrTooLarge,
              s.apFSM->Put(Local("over.bin", remotetest::Pattern(3 * kMiB + 1)).c_str(), "/over.bin", &progress));
    EXPECT_EQ(0, testcloud::Counter(s.u, "proxy:PUT over.bin"));
    // Above the threshold but within the limit: one plain object.
    const std::string strData = remotetest::Pattern(3 * kMiB, 2);
    EXPECT_EQ(0, s.apFSM->Put(Local("under.bin", strData).c_str(), "/under.bin", &progress));
    EXPECT_EQ("", testcloud::SwiftHead(s.u, "under.bin").header("X-Static-Large-Object"));
    EXPECT_TRUE(SegmentsWhen(s.u, 0).empty());
}

TEST_F(LargeObjects, AnotherClientsManifestKeepsItsSegments)
{
    // A manifest made elsewhere: segments in another container, no content MD5.
    const std::string strA = remotetest::Pattern(kMiB, 8), strB = "tail";
    std::string strAuth = "X-Auth-Token: " + s.u.swift_token;
    ASSERT_TRUE(testcloud::Http("PUT", s.u.storage_url + "/other", {strAuth}).ok());
    ASSERT_TRUE(testcloud::Http("PUT", s.u.storage_url + "/other/a", {strAuth}, strA).ok());
    ASSERT_TRUE(testcloud::Http("PUT", s.u.storage_url + "/other/b", {strAuth}, strB).ok());
    std::string strManifest = "[{\"path\": \"/other/a\"}, {\"path\": \"/other/b\"}]";
    ASSERT_TRUE(testcloud::Http("PUT", s.u.storage_url + "/default/foreign.bin?multipart-manifest=put", {strAuth},
                                strManifest)
                    .ok());

    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/foreign.bin");
    ASSERT_NE(nullptr, apEntry);
    EXPECT_TRUE(apEntry->bManifest);
    EXPECT_STREQ("", apEntry->getSha1());  // unknown: never compared as if it were the MD5
    EXPECT_TRUE(Download("/foreign.bin") == strA + strB);
    EXPECT_EQ(0, s.apFSM->Remove("/foreign.bin"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "foreign.bin").status);
    EXPECT_TRUE(testcloud::Http("HEAD", s.u.storage_url + "/other/a", {strAuth}).ok());
    EXPECT_TRUE(testcloud::Http("HEAD", s.u.storage_url + "/other/b", {strAuth}).ok());
}

TEST_F(LargeObjects, SweepTakesOnlyOldUnreferencedSegmentsOfOurNaming)
{
    const std::string strData = remotetest::Pattern(3 * kMiB, 9);
    ProgressStatus progress;
    ASSERT_EQ(0, s.apFSM->Put(Local("live.bin", strData).c_str(), "/live.bin", &progress));
    std::string strStray = LargeObject_PathKey("/gone.bin") + "/99-1.000000000-1048576/00000000";
    ASSERT_TRUE(PutSegmentObject(s.u, strStray, "stray").ok());
    ASSERT_TRUE(PutSegmentObject(s.u, "notours/x", "kept").ok());

    // Not before a listing has shown every manifest.
    LargeObject_ForgetForTests();
    ASSERT_EQ(5u, SegmentsWhen(s.u, 5).size());
    EXPECT_EQ(0, s.apFSM->SweepStraySegments(time(nullptr) + 3 * 86400));

    LargeObject_PassBegin();
    std::unique_ptr<VapraApiFileList> apList(s.apFSM->List("/"));
    ASSERT_NE(nullptr, apList);
    for (; apList->HasNext(); apList->Next())
        ASSERT_EQ(0, s.apFSM->ResolveDigest(apList->GetFileInfo()));
    LargeObject_PassEnd();
    // Young segments stay.
    EXPECT_EQ(0, s.apFSM->SweepStraySegments(time(nullptr)));
    // Old ones go unless a manifest uses them or they are not named our way.
    EXPECT_EQ(1, s.apFSM->SweepStraySegments(time(nullptr) + 3 * 86400));
    std::vector<Segment> segs = SegmentsWhen(s.u, 4);
    EXPECT_EQ(4u, segs.size());
    for (const Segment &seg : segs)
        EXPECT_NE(strStray, seg.strName);
    EXPECT_TRUE(Download("/live.bin") == strData);
}

}  // namespace
