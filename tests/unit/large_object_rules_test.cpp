// The decisions of the large-object code that need no cloud: reading the store's "/info",
// choosing between one object, segments and refusal, the names of segment groups, and the
// store's answers about segments (listing pages, manifests, deletion reports).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "large_object_int.h"
#include "vapra_errors.h"

TEST(LargeObjectInfo, ReadsLimitsAndOffers)
{
    struct {
        const char *pszDoc;
        int iRet;
        long long llMax;
        bool bSlo;
        int iMaxSegments;
    } aCases[] = {
        {R"({"swift": {"max_file_size": 5368709122}, "slo": {"max_manifest_segments": 1000}})", 0, 5368709122LL,
         true, 1000},
        {R"({"swift": {"max_file_size": 1048576}, "slo": {"max_manifest_segments": 7}})", 0, 1048576, true, 7},
        // No "slo" section: static large objects are not offered.
        {R"({"swift": {"max_file_size": 2000}})", 0, 2000, false, 1000},
        // Missing or odd values keep the assumed ones.
        {R"({"slo": {}})", 0, 5LL << 30, true, 1000},
        {R"({"swift": {"max_file_size": "big"}, "slo": {"max_manifest_segments": -3}})", 0, 5LL << 30, true, 1000},
        {"not json", -1, 0, false, 0},
        {"[1, 2]", -1, 0, false, 0},
        {"", -1, 0, false, 0},
    };
    for (auto &c : aCases) {
        StoreLimits limits;
        limits.llMaxFile = 0;
        limits.bSlo = false;
        limits.iMaxSegments = 0;
        EXPECT_EQ(c.iRet, LargeObject_ParseInfo(c.pszDoc, &limits)) << c.pszDoc;
        EXPECT_EQ(c.llMax, limits.llMaxFile) << c.pszDoc;
        EXPECT_EQ(c.bSlo, limits.bSlo) << c.pszDoc;
        EXPECT_EQ(c.iMaxSegments, limits.iMaxSegments) << c.pszDoc;
    }
}

TEST(LargeObjectChoice, PlainSegmentedOrTooLarge)
{
    const long long MiB = 1LL << 20;
    StoreLimits slo;  // 5 GiB, offered, 1000 segments
    StoreLimits none;
    none.bSlo = false;
    StoreLimits few;
    few.iMaxSegments = 4;
    few.llMaxFile = 10 * MiB;
    struct {
        const char *pszWhat;
        StoreLimits limits;
        long long llSize, llSegment, llThreshold;
        int iRet;
        long long llChosen;
    } aCases[] = {
        {"at the threshold", slo, 100 * MiB, 16 * MiB, 100 * MiB, 0, 0},
        {"above the threshold", slo, 100 * MiB + 1, 16 * MiB, 100 * MiB, 1, 16 * MiB},
        {"over the store's limit, threshold higher", slo, 6LL << 30, 256 * MiB, 8LL << 30, 1, 256 * MiB},
        {"segment no larger than the store's limit", few, 11 * MiB, 64 * MiB, 1 * MiB, 1, 10 * MiB},
        {"segments raised to fit the count", few, 36 * MiB, 1 * MiB, 1 * MiB, 1, 9 * MiB},
        {"too many segments even at the limit", few, 41 * MiB, 1 * MiB, 1 * MiB, kErrTooLarge, 0},
        {"no large objects, under the limit", none, 4LL << 30, 16 * MiB, 1 * MiB, 0, 0},
        {"no large objects, at the limit", none, 5LL << 30, 16 * MiB, 1 * MiB, 0, 0},
        {"no large objects, over the limit", none, (5LL << 30) + 1, 16 * MiB, 1 * MiB, kErrTooLarge, 0},
        {"empty file", slo, 0, 16 * MiB, 0, 0, 0},
    };
    for (auto &c : aCases) {
        long long llChosen = -1;
        EXPECT_EQ(c.iRet, LargeObject_ChooseFor(c.limits, c.llSize, c.llSegment, c.llThreshold, &llChosen))
            << c.pszWhat;
        EXPECT_EQ(c.llChosen, llChosen) << c.pszWhat;
    }
}

TEST(LargeObjectNames, OneFixedPrefixPerPathAndOneGroupPerVersion)
{
    std::string strA = LargeObject_PathKey("/a");
    EXPECT_EQ(32u, strA.size());
    EXPECT_EQ(std::string::npos, strA.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(strA, LargeObject_PathKey("/a"));
    // No path's prefix begins another's, whatever the names ("/a" against "/a/b", "/a b").
    EXPECT_NE(strA, LargeObject_PathKey("/a/b"));
    EXPECT_NE(strA, LargeObject_PathKey("/a b"));

    struct stat st = {};
    st.st_size = 123456789;
    st.st_mtim.tv_sec = 1797504005;
    st.st_mtim.tv_nsec = 42;
    std::string strGroup = LargeObject_Group("/a", st, 1 << 20);
    EXPECT_EQ(strA + "/123456789-1797504005.000000042-1048576", strGroup);
    // Another version of the file (time, size or segment size) is another group.
    struct stat st2 = st;
    st2.st_mtim.tv_nsec = 43;
    EXPECT_NE(strGroup, LargeObject_Group("/a", st2, 1 << 20));
    EXPECT_NE(strGroup, LargeObject_Group("/a", st, 2 << 20));
}

// Members of the wrong type (null above all) are no text to read: a page, a manifest or a
// report that has them is refused or has no status, never read through a null string.
TEST(LargeObjectAnswers, MistypedMembersAreRefused)
{
    const char *aPages[] = {
        R"([{"name": null, "hash": "00", "bytes": 1, "last_modified": "2026-12-17T10:40:05"}])",
        R"([{"name": "a/1", "hash": null, "bytes": 1, "last_modified": "2026-12-17T10:40:05"}])",
        R"([{"name": "a/1", "hash": "00", "bytes": 1, "last_modified": null}])",
        R"([{"name": "a/1", "hash": "00", "bytes": "1", "last_modified": "2026-12-17T10:40:05"}])",
        R"([{"name": 5, "hash": "00", "bytes": 1, "last_modified": "2026-12-17T10:40:05"}])",
        R"({"name": "a/1"})",
    };
    for (const char *pszPage : aPages) {
        std::vector<SegmentEntry> vec;
        EXPECT_EQ(-1, LargeObject_ParseSegmentPage(pszPage, "", vec)) << pszPage;
    }
    const char *aManifests[] = {R"([{"path": null}])", R"([{"name": null}])", R"([{"path": 7}])", R"([1])", "{}"};
    for (const char *pszManifest : aManifests) {
        std::string strGroups;
        bool bOnlyOurs = true;
        EXPECT_FALSE(LargeObject_ParseManifest(pszManifest, &strGroups, &bOnlyOurs, nullptr)) << pszManifest;
    }
    EXPECT_EQ("", LargeObject_DeleteReportStatus(R"({"Response Status": null})"));
    EXPECT_EQ("", LargeObject_DeleteReportStatus(R"({"Response Status": 200})"));
    EXPECT_EQ("", LargeObject_DeleteReportStatus("[]"));
    EXPECT_EQ("200 OK", LargeObject_DeleteReportStatus(R"({"Number Deleted": 3, "Response Status": "200 OK"})"));
}

TEST(LargeObjectAnswers, ListingPagesReadInOrder)
{
    const std::string strPage =
        R"([{"name": "g/1", "hash": "aa", "bytes": 5, "last_modified": "2026-12-17T10:40:05.5"},)"
        R"( {"name": "g/2", "hash": "bb", "bytes": 7, "last_modified": "2026-12-17T10:40:06"}])";
    std::vector<SegmentEntry> vec;
    ASSERT_EQ(1, LargeObject_ParseSegmentPage(strPage, "", vec));
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ("g/2", vec[1].strName);
    EXPECT_EQ("bb", vec[1].strHash);
    EXPECT_EQ(7, vec[1].llBytes);
    EXPECT_EQ(1797504006, (long long)vec[1].tModified);
    EXPECT_EQ(0, LargeObject_ParseSegmentPage("[]", "g/2", vec));
    // A store that answers with names at or before the marker would be asked again forever:
    // the same page after its last name, an empty name first.
    EXPECT_EQ(-1, LargeObject_ParseSegmentPage(strPage, "g/2", vec));
    EXPECT_EQ(-1, LargeObject_ParseSegmentPage(strPage, "g/1", vec));
    EXPECT_EQ(-1, LargeObject_ParseSegmentPage(R"([{"name": "", "hash": "", "bytes": 0, "last_modified": ""}])",
                                               "", vec));
    // A listing that would grow past its cap is refused.
    std::vector<SegmentEntry> vecFull(LargeObject_kMaxListed - 1);
    EXPECT_EQ(-1, LargeObject_ParseSegmentPage(strPage, "", vecFull));
    vecFull.pop_back();
    EXPECT_EQ(1, LargeObject_ParseSegmentPage(strPage, "", vecFull));
}

TEST(LargeObjectAnswers, ManifestGroupsInOurContainer)
{
    const char *pszManifest = R"([{"path": "/default_segments/k/v1/00000000", "etag": "aa", "size_bytes": 4},)"
                              R"( {"path": "/default_segments/k/v1/00000001"},)"
                              R"( {"name": "/default_segments/k/v2/00000000"}])";
    std::string strGroups;
    bool bOnlyOurs = false;
    std::vector<std::string> vecNames;
    ASSERT_TRUE(LargeObject_ParseManifest(pszManifest, &strGroups, &bOnlyOurs, &vecNames));
    EXPECT_EQ("k/v1\nk/v2\n", strGroups);
    EXPECT_TRUE(bOnlyOurs);
    EXPECT_EQ((std::vector<std::string>{"k/v1/00000000", "k/v1/00000001", "k/v2/00000000"}), vecNames);
    ASSERT_TRUE(LargeObject_ParseManifest(R"([{"path": "/other/k/v1/0"}, {"path": "/default_segments/k/v3/0"}])",
                                          &strGroups, &bOnlyOurs, nullptr));
    EXPECT_EQ("k/v3\n", strGroups);
    EXPECT_FALSE(bOnlyOurs);
}
