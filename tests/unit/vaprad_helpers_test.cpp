// The daemon's volume number and same-device helpers, on real folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host.h"
#include "vaprad.h"

namespace {

class VapradHelpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra_volume_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strDir = szDir;
        const char *pszOld = getenv("VAPRA_DEPLOY_CONF");
        bHadConf = pszOld != nullptr;
        strOldConf = pszOld ? pszOld : "";
        FILE *pFile = fopen((strDir + "/deploy.json").c_str(), "w");
        fprintf(pFile, "{\"volume_prefix\":\"%s/nas\"}", strDir.c_str());
        fclose(pFile);
        setenv("VAPRA_DEPLOY_CONF", (strDir + "/deploy.json").c_str(), 1);
        Deploy_Reload();
    }
    void TearDown() override
    {
        if (bHadConf)
            setenv("VAPRA_DEPLOY_CONF", strOldConf.c_str(), 1);
        else
            unsetenv("VAPRA_DEPLOY_CONF");
        Deploy_Reload();
        int iStatus = 0;
        Host_Run_Command(&iStatus, "rm -rf %s", Host_Shell_Quote(strDir.c_str()).c_str());
    }
    std::string Make(const std::string &strRel)
    {
        std::string strPath = strDir + "/" + strRel;
        int iStatus = 0;
        Host_Run_Command(&iStatus, "mkdir -p %s", Host_Shell_Quote(strPath.c_str()).c_str());
        return strPath;
    }
    std::string strDir, strOldConf;
    bool bHadConf = false;
};

TEST_F(VapradHelpers, VolumeIdFromTheResolvedPath)
{
    std::string strShare = Make("nas/volume3/homes/alice/vapra");
    Make("nas/volume12abc/x");
    Make("nas/volume/x");
    Make("other/volume4/x");
    ASSERT_EQ(0, symlink(strShare.c_str(), (strDir + "/link").c_str()));
    struct {
        std::string strPath;
        int iVolume;
    } cases[] = {
        {strShare, 3},
        {strDir + "/nas/volume3", 3},
        {strDir + "/link", 3},  // resolved first
        {strDir + "/nas/volume12abc/x", -1},
        {strDir + "/nas/volume/x", -1},
        {strDir + "/other/volume4/x", -1},  // outside the volume prefix
        {strDir + "/nas/volume3/missing", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.strPath);
        EXPECT_EQ(c.iVolume, GetVolumeID(c.strPath.c_str()));
    }
    EXPECT_EQ(-1, GetVolumeID(nullptr));
}

TEST_F(VapradHelpers, SameDevice)
{
    std::string strA = Make("a"), strB = Make("b/c");
    EXPECT_TRUE(IsInSameDevice(strA.c_str(), strB.c_str()));
    EXPECT_FALSE(IsInSameDevice(strA.c_str(), "/proc/self"));
    EXPECT_FALSE(IsInSameDevice(strA.c_str(), (strDir + "/missing").c_str()));
    EXPECT_FALSE(IsInSameDevice(nullptr, strA.c_str()));
}

}  // namespace
