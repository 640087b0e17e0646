// The decisions of the large-object code that need no cloud: reading the store's "/info",
// choosing between one object, segments and refusal, and the names of segment groups.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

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
