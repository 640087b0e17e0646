// Parallel ranged downloads against the real Swift, with the fault proxy breaking or refusing
// single ranges: a large download is fetched in parts side by side, a part that breaks is
// resumed, a refused part fails the whole download without a byte of the refusal in the
// file, and a plan whose parts come from several objects yields their concatenation and its
// digest. Part sizes are shrunk to 1 MiB through the deployment settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ranged_get.h"
#include "remote_session.h"

using remotetest::DeployWith;
using remotetest::Session;

namespace {

const long long kMiB = 1 << 20;

size_t FilesIn(const std::string &strDir)
{
    size_t n = 0;
    std::string strCmd = "find '" + strDir + "' -type f";
    if (FILE *pf = popen(strCmd.c_str(), "r")) {
        char szLine[4096];
        while (fgets(szLine, sizeof(szLine), pf))
            ++n;
        pclose(pf);
    }
    return n;
}

TEST(RangedDownload, ALargeObjectComesInPartsSideBySideAndABrokenPartIsResumed)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    DeployWith deploy(s.Home(), "\"download_part_mib\": 1, \"download_streams\": 3");
    const std::string strData = remotetest::Pattern(5 * kMiB + 17, 7);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "big file.bin", strData).ok());
    testcloud::ProxyFault cut;
    cut.object = "big file.bin";
    cut.skip = 2;  // the third range breaks after 300,000 bytes
    cut.cut_after = 300000;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, cut));

    ProgressStatus progress;
    char *pszTemp = nullptr;
    ASSERT_EQ(0, s.apFSM->Get("/big file.bin", &progress, &pszTemp));
    ASSERT_NE(nullptr, pszTemp);
    EXPECT_TRUE(remotetest::ReadFile(pszTemp) == strData);
    // Six parts, one of them fetched in two pieces.
    EXPECT_EQ(7, testcloud::Counter(s.u, "proxy:GET big file.bin"));
    EXPECT_EQ((long long)strData.size(), progress.iTotal);
    EXPECT_EQ((long long)strData.size(), progress.iCurrent);
    s.apFSM->CleanTempFile(pszTemp);
    free(pszTemp);
}

TEST(RangedDownload, ARefusedPartFailsTheDownloadAndLeavesNoFile)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    DeployWith deploy(s.Home(), "\"download_part_mib\": 1, \"download_streams\": 2");
    const std::string strData = remotetest::Pattern(4 * kMiB, 3);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "r.bin", strData).ok());
    struct {
        int iStatus;
        const char *pszBody;
        int iResult;
    } cases[] = {
        {503, "busy", -503},
        {404, "gone", -404},
        {200, "a whole answer where a range was asked for", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.iStatus);
        testcloud::ResetFaults(s.u);
        testcloud::ProxyFault refuse;
        refuse.object = "r.bin";
        refuse.skip = 1;
        refuse.status = c.iStatus;
        refuse.body = c.pszBody;
        ASSERT_EQ(0, testcloud::AddProxyFault(s.u, refuse));
        char *pszTemp = nullptr;
        EXPECT_EQ(c.iResult, s.apFSM->Get("/r.bin", nullptr, &pszTemp));
        EXPECT_EQ(nullptr, pszTemp);
        EXPECT_EQ(0u, FilesIn(s.strTemp));
    }
}

// The plan may take its parts from other objects (the segments of one large object): the
// file is their concatenation and the digest is its MD5. An answer about the job's own
// object must state the size the job expects; otherwise nothing of it reaches the file.
TEST(RangedDownload, PartsOfSeveralObjectsMakeOneFileAndItsDigest)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    const std::string strOne = remotetest::Pattern(3 * kMiB, 1), strTwo = remotetest::Pattern(2 * kMiB + 5, 2);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "seg/1", strOne).ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "seg/2", strTwo).ok());
    std::string strOut = s.Home() + "/joined.bin";
    int fd = open(strOut.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);

    RangedGet job;
    job.pApi = s.apApi.get();
    job.strObject = "/seg/1";
    job.llSourceSize = (long long)strOne.size();
    job.fd = fd;
    job.iStreams = 3;
    long long llAt = 0;
    for (auto &seg : {std::make_pair("/seg/1", strOne.size()), std::make_pair("/seg/2", strTwo.size())}) {
        for (long long llFrom = 0; llFrom < (long long)seg.second; llFrom += kMiB) {
            RangePart part;
            part.strObject = seg.first;
            part.llSourceOffset = llFrom;
            part.llFileOffset = llAt;
            part.llLength = std::min(kMiB, (long long)seg.second - llFrom);
            llAt += part.llLength;
            job.vecParts.push_back(part);
        }
    }
    char szMd5[33] = {0};
    long lStatus = 0;
    ASSERT_EQ(0, RangedGet_Run(job, szMd5, &lStatus));
    EXPECT_EQ(206, lStatus);
    EXPECT_TRUE(remotetest::ReadFile(strOut) == strOne + strTwo);
    char szFile[41] = {0};
    ASSERT_EQ(0, Get_File_Sha1(strOut.c_str(), szFile, sizeof(szFile), (ProgressStatus *)nullptr));
    EXPECT_STREQ(szFile, szMd5);

    ASSERT_EQ(0, ftruncate(fd, 0));
    job.llSourceSize = (long long)strOne.size() + 1;  // the object is not the one planned for
    EXPECT_EQ(-1, RangedGet_Run(job, szMd5, &lStatus));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0, st.st_size) << "a byte of a wrong answer reached the file";
    close(fd);

    EXPECT_TRUE(RangedGet_Plan(0, kMiB).empty());
    std::vector<RangePart> plan = RangedGet_Plan(2 * kMiB + 1, kMiB);
    ASSERT_EQ(3u, plan.size());
    EXPECT_EQ(2 * kMiB, plan[2].llFileOffset);
    EXPECT_EQ(1, plan[2].llLength);
}

}  // namespace
