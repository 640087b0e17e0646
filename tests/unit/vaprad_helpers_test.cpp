// The daemon's volume number and same-device helpers, on real folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host.h"
#include "scratch.h"
#include "vaprad.h"

namespace {

// Checks GetVolumeID and IsInSameDevice against real directories in a fresh temporary folder.
// SetUp writes a deploy file whose volume_prefix is that folder's nas directory, so a test builds
// its own volume tree with Make and passes the paths to the helpers. The deploy configuration is
// saved before the switch and restored in TearDown before the tree is removed.
class VapradHelpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra_volume_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strDir = szDir;
        conf.Save();
        scratch::WriteFile(strDir + "/deploy.json", "{\"volume_prefix\":\"" + strDir + "/nas\"}");
        conf.Use(strDir + "/deploy.json");
    }
    void TearDown() override
    {
        conf.Restore();
        scratch::RemoveTree(strDir);
    }
    std::string Make(const std::string &strRel)
    {
        std::string strPath = strDir + "/" + strRel;
        int iStatus = 0;
        Host_Run_Command(&iStatus, "mkdir -p %s", Host_Shell_Quote(strPath.c_str()).c_str());
        return strPath;
    }
    std::string strDir;
    scratch::DeployConf conf;
};

TEST_F(VapradHelpers, VolumeIdFromTheResolvedPath)
{
    std::string strShare = Make("nas/volume3/homes/alice/vapra");
    Make("nas/volume12abc/x");
    Make("nas/volume/x");
    Make("other/volume4/x");
    ASSERT_EQ(0, symlink(strShare.c_str(), (strDir + "/link").c_str()));
    // The name below the prefix must be volume plus digits and nothing else: volume3 gives 3 for
    // itself and for folders under it, while volume12abc is refused whole rather than read as 12.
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
    // /proc is a mount of its own, so its device number differs from that of the temporary folder.
    EXPECT_FALSE(IsInSameDevice(strA.c_str(), "/proc/self"));
    EXPECT_FALSE(IsInSameDevice(strA.c_str(), (strDir + "/missing").c_str()));
    EXPECT_FALSE(IsInSameDevice(nullptr, strA.c_str()));
}

}  // namespace
