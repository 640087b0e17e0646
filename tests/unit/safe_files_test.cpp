// Files and folders someone else arranged: reads that take regular files only, tree removal
// that never follows a link, and the daemon's temporary folder below a folder all users share,
// which must be private to the daemon's user and is checked again before every download file.
// Another user's doings are played by a real user in a child process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_tree.h"
#include "scratch.h"
#include "test_users.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"
#include "vapra_util.h"

using scratch::ReadFile;
using scratch::WriteFile;

namespace {

mode_t ModeOf(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 ? st.st_mode : 0;
}

uid_t OwnerOf(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
}

// Every entry below strDir (links not followed).
std::vector<std::string> EntriesBelow(const std::string &strDir)
{
    std::vector<std::string> vecOut;
    DIR *pDir = opendir(strDir.c_str());
    while (struct dirent *pEnt = pDir ? readdir(pDir) : nullptr) {
        std::string strName = pEnt->d_name;
        if (strName == "." || strName == "..")
            continue;
        vecOut.push_back(strDir + "/" + strName);
        if (pEnt->d_type == DT_DIR)
            for (const std::string &str : EntriesBelow(strDir + "/" + strName))
                vecOut.push_back(str);
    }
    if (pDir)
        closedir(pDir);
    return vecOut;
}

}  // namespace

TEST(SafeFiles, ReadsRegularFilesOnlyWithoutWaitingAndWithinTheCap)
{
    localtree::TempDir dir{"vapra_safe"};
    std::string strDir = dir.Path();
    WriteFile(strDir + "/plain", "0123456789");
    ASSERT_EQ(0, mkfifo((strDir + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", (strDir + "/zero").c_str()));
    ASSERT_EQ(0, symlink((strDir + "/plain").c_str(), (strDir + "/link").c_str()));
    ASSERT_EQ(0, mkdir((strDir + "/sub").c_str(), 0700));
    UniqueFd fd(open(strDir.c_str(), O_RDONLY | O_DIRECTORY));
    struct Case {
        const char *pszName;
        bool bFollow;
        size_t cbMax;
        int iRet;
        std::string strOut;
    } aCases[] = {
        {"plain", false, 10, 0, "0123456789"}, {"plain", false, 9, -EFBIG, ""},
        {"fifo", true, 1 << 20, -EINVAL, ""},  // returns at once: no writer is waited for
        {"zero", false, 1 << 20, -ELOOP, ""},  {"zero", true, 1 << 20, -EINVAL, ""},  // a device is never read
        {"link", false, 100, -ELOOP, ""},      {"link", true, 100, 0, "0123456789"},
        {"sub", true, 100, -EINVAL, ""},       {"missing", true, 100, -ENOENT, ""},
    };
    for (const Case &c : aCases) {
        std::string strOut = "left over";
        EXPECT_EQ(c.iRet, Vapra_ReadFileAt(fd.Get(), c.pszName, c.bFollow, c.cbMax, strOut)) << c.pszName;
        EXPECT_EQ(c.strOut, strOut) << c.pszName;
    }
}

TEST(SafeFiles, TreeRemovalNeverFollowsALink)
{
    localtree::TempDir dir{"vapra_safe"};
    std::string strDir = dir.Path();
    ASSERT_EQ(0, mkdir((strDir + "/outside").c_str(), 0700));
    WriteFile(strDir + "/outside/keep", "kept");
    ASSERT_EQ(0, mkdir((strDir + "/tree").c_str(), 0700));
    ASSERT_EQ(0, mkdir((strDir + "/tree/a").c_str(), 0700));
    WriteFile(strDir + "/tree/a/f", "x");
    ASSERT_EQ(0, symlink((strDir + "/outside").c_str(), (strDir + "/tree/a/dirlink").c_str()));
    ASSERT_EQ(0, symlink((strDir + "/outside/keep").c_str(), (strDir + "/tree/filelink").c_str()));
    UniqueFd fd(open(strDir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(0, Vapra_RemoveTreeAt(fd.Get(), "tree"));
    EXPECT_EQ(0u, ModeOf(strDir + "/tree"));
    EXPECT_EQ("kept", ReadFile(strDir + "/outside/keep"));
    EXPECT_EQ(0, Vapra_RemoveTreeAt(fd.Get(), "tree"));  // gone already: nothing to do
}

// The temporary folder "<shared>/<user>/vapra" is taken only when both folders below the
// shared one belong to this process's user (root here) and nobody else may enter them, and
// the shared folder is sticky where others may write into it. Whatever another user arranged
// there is refused, left as it is, and never written into.
TEST(TempFolder, OnlyAPrivateFolderBelowTheSharedOneIsUsed)
{
    testusers::TestUser mallory("tmpdir");
    ASSERT_TRUE(mallory.ok()) << mallory.error();
    localtree::TempDir top{"vapra_tmpdir"};
    ASSERT_EQ(0, chmod(top.Path().c_str(), 0755));
    int iCase = 0;
    // Each case gets its own shared folder (world-writable and sticky unless the case says).
    auto Shared = [&](mode_t iMode) {
        std::string str = top.Path() + "/shared" + std::to_string(++iCase);
        EXPECT_EQ(0, mkdir(str.c_str(), 0700));
        EXPECT_EQ(0, chmod(str.c_str(), iMode));
        return str;
    };
    struct Case {
        const char *pszWhat;
        mode_t iShared;
        std::function<bool(const std::string &)> fnArrange;  // given the shared folder
        bool bMallory;                                       // arranged as the other user
        int iRet;
    } aCases[] = {
        {"nothing there yet", 01777, [](const std::string &) { return true; }, false, 0},
        {"made by another user first", 01777,
         [](const std::string &s) {
             return mkdir((s + "/u").c_str(), 0700) == 0 && mkdir((s + "/u/vapra").c_str(), 0700) == 0;
         },
         true, -EPERM},
        {"a link to a folder of the other user's", 01777,
         [&](const std::string &s) {
             return mkdir((s + "/m").c_str(), 0700) == 0 && symlink((s + "/m").c_str(), (s + "/u").c_str()) == 0;
         },
         true, -ENOTDIR},  // O_DIRECTORY | O_NOFOLLOW meets a link
        {"our own but open to others", 01777,
         [](const std::string &s) {
             return mkdir((s + "/u").c_str(), 0755) == 0 && chmod((s + "/u").c_str(), 0755) == 0;
         },
         false, -EPERM},
        {"our own with the inner folder open to others", 01777,
         [](const std::string &s) {
             return mkdir((s + "/u").c_str(), 0700) == 0 && mkdir((s + "/u/vapra").c_str(), 0777) == 0 &&
                    chmod((s + "/u/vapra").c_str(), 0777) == 0;
         },
         false, -EPERM},
        {"our own with a link as the inner folder", 01777,
         [](const std::string &s) {
             return mkdir((s + "/u").c_str(), 0700) == 0 && symlink("/tmp", (s + "/u/vapra").c_str()) == 0;
         },
         false, -ENOTDIR},
        {"a shared folder others may write without the sticky bit", 0777, [](const std::string &) { return true; },
         false, -EPERM},
    };
    for (const Case &c : aCases) {
        std::string strShared = Shared(c.iShared);
        bool bArranged = c.bMallory ? testusers::RunAs(mallory, [&] { return c.fnArrange(strShared); })
                                    : c.fnArrange(strShared);
        ASSERT_TRUE(bArranged) << c.pszWhat;
        std::string strTemp = strShared + "/u/vapra";
        int iFd = -1;
        EXPECT_EQ(c.iRet, Vapra_OpenTempDir(strTemp.c_str(), true, &iFd)) << c.pszWhat;
        UniqueFd fd(iFd);
        EXPECT_EQ(c.iRet == 0, fd.Valid()) << c.pszWhat;

        VapraApiFSM fsm(nullptr, "");
        std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
        vecTemp.push_back('\0');
        EXPECT_EQ(c.iRet == 0 ? 0 : kErrTempDir, fsm.SetTempDir(vecTemp.data())) << c.pszWhat;
        UniqueFd file;
        std::string strFile;
        EXPECT_EQ(c.iRet == 0 ? 0 : kErrTempDir, VapraFsm_CreateTempFile(strTemp, file, strFile)) << c.pszWhat;
        if (c.iRet == 0) {
            EXPECT_EQ(S_IFDIR | 0700, ModeOf(strShared + "/u")) << c.pszWhat;
            EXPECT_EQ(S_IFDIR | 0700, ModeOf(strTemp)) << c.pszWhat;
        } else if (c.bMallory) {
            // Nothing of ours went into what the other user made.
            for (const std::string &strEntry : EntriesBelow(strShared))
                EXPECT_EQ(mallory.uid(), OwnerOf(strEntry)) << c.pszWhat << ": " << strEntry;
        }
    }
}

// Download files get fresh flat random names made through the checked folder; a folder that
// was swapped after it was prepared is noticed at the next file.
TEST(TempFolder, EachDownloadFileIsFreshAndTheFolderIsCheckedAgain)
{
    localtree::TempDir top{"vapra_tmpfile"};
    std::string strShared = top.Path() + "/shared";
    ASSERT_EQ(0, mkdir(strShared.c_str(), 01777));
    ASSERT_EQ(0, chmod(strShared.c_str(), 01777));
    std::string strTemp = strShared + "/u/vapra";
    VapraApiFSM fsm(nullptr, "");
    std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
    vecTemp.push_back('\0');
    ASSERT_EQ(0, fsm.SetTempDir(vecTemp.data()));

    UniqueFd a, b;
    std::string strA, strB;
    ASSERT_EQ(0, VapraFsm_CreateTempFile(strTemp, a, strA));
    ASSERT_EQ(0, VapraFsm_CreateTempFile(strTemp, b, strB));
    EXPECT_NE(strA, strB);
    for (const std::string &str : {strA, strB}) {
        EXPECT_EQ(strTemp + "/", str.substr(0, strTemp.size() + 1));
        EXPECT_EQ(std::string::npos, str.find('/', strTemp.size() + 1)) << str;
        EXPECT_TRUE(S_ISREG(ModeOf(str))) << str;
    }
    // The descriptor is the file: written at any offset, as parallel ranges would be.
    ASSERT_EQ(3, pwrite(a.Get(), "end", 3, 5));
    ASSERT_EQ(5, pwrite(a.Get(), "start", 5, 0));
    EXPECT_EQ("startend", ReadFile(strA));

    // The inner folder replaced by a link to somewhere else: refused, nothing written there.
    std::string strElsewhere = top.Path() + "/elsewhere";
    ASSERT_EQ(0, mkdir(strElsewhere.c_str(), 0700));
    ASSERT_EQ(0, rename(strTemp.c_str(), (strShared + "/u/old").c_str()));
    ASSERT_EQ(0, symlink(strElsewhere.c_str(), strTemp.c_str()));
    UniqueFd c;
    std::string strC;
    EXPECT_EQ(kErrTempDir, VapraFsm_CreateTempFile(strTemp, c, strC));
    EXPECT_FALSE(c.Valid());
    EXPECT_EQ("", strC);
    EXPECT_TRUE(EntriesBelow(strElsewhere).empty());
}
