// Paths resolved beneath a folder with no link on the way, through openat2 and through the
// component walk that stands in for it on older kernels: the same answer for every case.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "local_tree.h"
#include "path_beneath.h"
#include "vapra_owners.h"

using localtree::Exists;
using localtree::MakeDirs;
using localtree::TempDir;
using localtree::WriteFile;

namespace {

// Runs the same checks twice, with the walk forced and not forced, so that a path must give the
// same result whichever way it is resolved. SetUp picks the way, builds a small tree with three
// symbolic links and opens its top folder with O_PATH; the tests then resolve relative paths from
// that one descriptor. The choice outlives a test, so TearDown sets it back to false. Failures are
// expected as negative errno values in place of a descriptor.
class PathBeneath : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        Beneath_ForceWalk(GetParam());
        strTop = tmp / "top";
        ASSERT_TRUE(MakeDirs(strTop + "/a/b"));
        ASSERT_TRUE(WriteFile(strTop + "/a/b/file", "x"));
        ASSERT_EQ(0, symlink("b", (strTop + "/a/lnk").c_str()));
        ASSERT_EQ(0, symlink("b/file", (strTop + "/a/fl").c_str()));
        // This link leads to the folder that holds top, so abs/top/a/b/file would reach the real
        // file if links were followed. The -ELOOP expected for it therefore cannot hide a path
        // that is simply missing.
        ASSERT_EQ(0, symlink(tmp.Path().c_str(), (strTop + "/abs").c_str()));
        top.Reset(open(strTop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(top.Valid());
    }
    void TearDown() override { Beneath_ForceWalk(false); }

    TempDir tmp{"vapra_pb"};
    std::string strTop;
    UniqueFd top;
};

TEST_P(PathBeneath, OpenRefusesLinksAndDotDot)
{
    struct {
        const char *pszRel;
        int iFlags;
        int iExpected;  // 0: opens
    } aCases[] = {
        {"a/b/file", O_RDONLY, 0},
        {"/a/b/file", O_RDONLY, 0},
        {"a//b/./file", O_RDONLY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"/", O_PATH, 0},
        {"a/lnk/file", O_RDONLY, -ELOOP},  // a link on the way
        {"a/fl", O_RDONLY, -ELOOP},        // the last component is a link
        {"a/fl", O_PATH, -ELOOP},          // even where O_PATH would hand the link back
        {"abs/top/a/b/file", O_RDONLY, -ELOOP},
        {"a/../a/b/file", O_RDONLY, -EXDEV},
        {"..", O_PATH, -EXDEV},
        {"a/b/missing", O_RDONLY, -ENOENT},
        {"a/b/file/x", O_RDONLY, -ENOTDIR},
    };
    for (const auto &c : aCases) {
        UniqueFd fd(Beneath_Open(top.Get(), c.pszRel, c.iFlags));
        // UniqueFd holds on to a negative result, so Get() still gives the error to compare when
        // nothing was opened.
        EXPECT_EQ(c.iExpected, fd.Valid() ? 0 : fd.Get()) << c.pszRel;
    }
    std::string strName;
    UniqueFd parent(Beneath_OpenParent(top.Get(), "/a/b/file", strName));
    ASSERT_TRUE(parent.Valid());
    EXPECT_EQ("file", strName);
    struct stat st;
    EXPECT_EQ(0, fstatat(parent.Get(), strName.c_str(), &st, 0));
    // Here the link stands in the parent part of the path, so it must be refused although the last
    // component is a plain file. The path "/" below has no last component to hand back, hence
    // -EINVAL.
    EXPECT_EQ(-ELOOP, Beneath_OpenParent(top.Get(), "a/lnk/file", strName));
    EXPECT_EQ(-EINVAL, Beneath_OpenParent(top.Get(), "/", strName));
}

TEST_P(PathBeneath, MakeFoldersStaysInsideAndNeverFollows)
{
    EXPECT_EQ(0, Beneath_MakeFolders(top.Get(), "/n1/n2/n3"));
    EXPECT_TRUE(Exists(strTop + "/n1/n2/n3"));
    EXPECT_EQ(0, Beneath_MakeFolders(top.Get(), "n1/n2"));  // already there
    EXPECT_EQ(0, Beneath_MakeFolders(top.Get(), "/"));      // the folder itself is never made
    EXPECT_EQ(-ELOOP, Beneath_MakeFolders(top.Get(), "a/lnk/made"));
    // The link points to b, so a followed a/lnk/made would show up as a/b/made.
    EXPECT_FALSE(Exists(strTop + "/a/b/made"));
    EXPECT_EQ(-ELOOP, Beneath_MakeFolders(top.Get(), "abs/made"));
    EXPECT_FALSE(Exists(tmp / "made"));
    EXPECT_EQ(-ENOTDIR, Beneath_MakeFolders(top.Get(), "a/b/file/made"));
    EXPECT_EQ(-EXDEV, Beneath_MakeFolders(top.Get(), "n1/../../made"));
}

INSTANTIATE_TEST_SUITE_P(Modes, PathBeneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Walk" : "Openat2";
                         });

}  // namespace
