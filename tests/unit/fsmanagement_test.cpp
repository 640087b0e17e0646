// The entry interfaces: File and Folder answer their kind, an entry deriving from both
// answers from its own data through every base, and deleting through FileInfo* runs the
// concrete destructor.
#include <gtest/gtest.h>

#include "fsmanagement.h"

namespace
{

// A template builds concrete entries on top of File or Folder, and a destructor that bumps one
// shared counter shows how many such layers a delete has run. The counter only grows, so it is set
// to zero before each round of deletions. The test checks simple entries first, then one object
// that joins both layers, cast to each of its bases in turn.
int g_iDestroyed = 0;

template <class Base>
class Fixed : public Base
{
public:
    ~Fixed() override { ++g_iDestroyed; }
    const char *getName() override { return "n"; }
    long long getSize() override { return 0; }
    long long getTime() override { return 0; }
    long long getModifiedTimeMS() override { return 0; }
    const char *getParentPath() override { return "/"; }
    const char *getFullPath() override { return "/n"; }
    const char *getID() override { return "/n"; }
};

// The cast to FileInfo below works only with a single shared FileInfo part. Both Fixed bases
// override its functions, so each needs one more override here, or neither version would be the
// final one and the class would not compile.
class Either : public Fixed<File>, public Fixed<Folder>
{
public:
    explicit Either(bool bFolder) : bFolder(bFolder) {}
    bool isFolder() override { return bFolder; }
    const char *getName() override { return "either"; }
    long long getSize() override { return 0; }
    long long getTime() override { return 0; }
    long long getModifiedTimeMS() override { return 0; }
    const char *getParentPath() override { return "/"; }
    const char *getFullPath() override { return "/either"; }
    const char *getID() override { return "/either"; }
    bool bFolder;
};

TEST(FileSystemAbstraction, KindsAndDestruction)
{
    g_iDestroyed = 0;
    FileInfo *pFile = new Fixed<File>();
    FileInfo *pFolder = new Fixed<Folder>();
    EXPECT_FALSE(pFile->isFolder());
    EXPECT_TRUE(pFolder->isFolder());
    delete pFile;
    delete pFolder;
    EXPECT_EQ(2, g_iDestroyed);

    for (bool bFolder : {false, true})
    {
        g_iDestroyed = 0;
        Either *pEither = new Either(bFolder);
        EXPECT_EQ(bFolder, static_cast<FileInfo *>(pEither)->isFolder());
        EXPECT_EQ(bFolder, static_cast<File *>(pEither)->isFolder());
        EXPECT_EQ(bFolder, static_cast<Folder *>(pEither)->isFolder());
        EXPECT_STREQ("/either", static_cast<File *>(pEither)->getID());
        delete static_cast<FileInfo *>(pEither);  // one FileInfo part, both bases destroyed
        EXPECT_EQ(2, g_iDestroyed);
    }
}

}  // namespace
