// The local file-system manager on real temporary folders: entries and listings, folder
// creation and copies into place without a shell, the free-space check on a small tmpfs
// volume, removal deepest-first, and the recycle-bin exchange against a small server on
// the abstract socket address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard_state.h"
#include "guard_state_int.h"
#include "host.h"
#include "local_tree.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "path_beneath.h"
#include "vapra_errors.h"
#include "vapra_owners.h"

using localtree::Exists;
using localtree::MakeDirs;
using localtree::ReadFile;
using localtree::TempDir;
using localtree::WriteFile;

namespace {

// Names that a shell would treat specially; each must stay one plain name.
const char *const kAwkwardNames[] = {
    "q\"uote", "it's",       "$HOME",       "`id`",     "$(touch PWNED)", "new\nline",
    "sp ace",  "semi;colon", "-dash-first", "ümlaut €", "per%cent_under",
};

// The names in a folder as the system lists them ("." and ".." included).
std::set<std::string> DirNames(const std::string &strPath)
{
    // Reads the folder directly, not through the manager, so links and other entries that List
    // leaves out show up here. A folder that cannot be opened gives an empty set.
    std::set<std::string> setNames;
    if (DIR *pDir = opendir(strPath.c_str())) {
        while (struct dirent *pEnt = readdir(pDir))
            setNames.insert(pEnt->d_name);
        closedir(pDir);
    }
    return setNames;
}

// The names as the manager's own List reports them. A failed listing gives one marker text, so it
// cannot be taken for an empty folder.
std::set<std::string> ListNames(LocalFSM &fsm, const char *pszPath)
{
    std::set<std::string> setNames;
    LocalFileList *pList = nullptr;
    if (fsm.List(&pList, pszPath, pszPath) != 0)
        return {"<list failed>"};
    // GetFileInfo describes the current entry and Next moves on, so the name is taken before the
    // step. If Next fails, the names read so far are returned.
    while (pList->HasNext()) {
        setNames.insert(pList->GetFileInfo()->getName());
        if (pList->Next() != 0)
            break;
    }
    // List hands the list over to the caller.
    delete pList;
    return setNames;
}

// A recycle-bin service on an abstract SOCK_SEQPACKET address: records each request and
// answers with the configured text; "move" answers first move the file into a folder of
// its own, as the NAS service does; an empty answer closes without replying.
class RecycleServer
{
public:
    RecycleServer(std::string strAnswer, std::string strBinDir = "")
        : strAnswer(std::move(strAnswer)), strBinDir(std::move(strBinDir))
    {
        // Seven letters and eight digits make exactly the 15 characters copied below: process id
        // 4321 gives VT_RECY10004321. The remainder keeps the number at eight digits for any
        // process id, and the id keeps test programs running side by side apart.
        std::string strName = "VT_RECY" + std::to_string(10000000 + getpid() % 10000000);
        memcpy(szName, strName.c_str(), 15);
        szName[15] = 0;
        iListen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        // sun_path[0] stays zero, which makes the address abstract: no file is created, and the
        // name goes when the socket is closed.
        memcpy(addr.sun_path + 1, szName, 15);
        // In an abstract address each byte within the length belongs to the name. 17 is the
        // leading zero, the 15 characters and one closing zero; a client has to use the same
        // length to reach this socket.
        socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 17);
        // A constructor cannot use ASSERT, so success is kept in bOk for the test to check. The
        // thread starts only once the socket listens, and from the body, when the lock and the
        // request list already exist.
        bOk = iListen >= 0 && bind(iListen, (struct sockaddr *)&addr, len) == 0 && listen(iListen, 8) == 0;
        if (bOk)
            thread = std::thread([this] { Serve(); });
        LocalFSM_SetRecycleService(szName);
    }
    ~RecycleServer()
    {
        // The flag is set first, then shutdown wakes the thread out of accept4, which fails and
        // ends Serve. The descriptor is closed only after the join, so its number cannot be reused
        // while the thread still works with it.
        bStop = true;
        shutdown(iListen, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        close(iListen);
        LocalFSM_SetRecycleService(nullptr);
    }
    // Returns a copy made under the lock, since the thread may append at the same time.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(lock);
        return vecRequests;
    }
    bool bOk = false;

private:
    void Serve()
    {
        while (!bStop) {
            // One connection at a time, with one request on each.
            int iConn = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iConn < 0)
                return;
            char szBuf[8192];
            // SOCK_SEQPACKET keeps message boundaries, so a single recv returns one whole request,
            // if it fits the buffer.
            ssize_t n = recv(iConn, szBuf, sizeof(szBuf), 0);
            if (n > 0) {
                std::string strMsg(szBuf, (size_t)n);
                {
                    // Recorded before the answer or the close, so a client that has its result can
                    // already find its request in Requests().
                    std::lock_guard<std::mutex> guard(lock);
                    vecRequests.push_back(strMsg);
                }
                if (!strBinDir.empty() && strMsg.size() > 1) {
                    // The first character is not part of the path: "1/volume1/share/x" gives
                    // "/volume1/share/x". The file lands in the bin under its last component
                    // alone, so the files of one test need different names.
                    std::string strPath = strMsg.substr(1);
                    std::string strBase = strPath.substr(strPath.find_last_of('/') + 1);
                    rename(strPath.c_str(), (strBinDir + "/" + strBase).c_str());
                }
                // With an empty answer the client sees only the end of the connection.
                // MSG_NOSIGNAL keeps a client that has already gone from ending the test process
                // by SIGPIPE.
                if (!strAnswer.empty())
                    send(iConn, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL);
            }
            close(iConn);
        }
    }
    std::string strAnswer, strBinDir;
    char szName[16];
    int iListen = -1;
    // Set by the destructor while the server thread reads it.
    std::atomic<bool> bStop{false};
    std::thread thread;
    std::mutex lock;
    std::vector<std::string> vecRequests;
};

// Points the deployment settings at one share over strPath with the recycle bin on or off.
class ShareConf
{
public:
    // Acts for as long as the object lives: the destructor puts the variable back and loads the
    // settings again. The path goes into the JSON text unescaped, so it must contain no quotes or
    // backslashes.
    ShareConf(const TempDir &dir, const std::string &strSharePath, bool bRecycle)
    {
        strConf = dir / "deploy.json";
        WriteFile(strConf, std::string("{\"shares\":[{\"name\":\"vt_share\",\"path\":\"") + strSharePath +
                               "\",\"recycle_bin\":" + (bRecycle ? "true" : "false") + "}]}");
        const char *pszOld = getenv("VAPRA_DEPLOY_CONF");
        // Remembered apart from the text, so that a variable set to an empty string is not
        // confused with one that was not set.
        bHadOld = pszOld != nullptr;
        // The text is copied before setenv, which may invalidate the pointer from getenv.
        if (pszOld)
            strOld = pszOld;
        setenv("VAPRA_DEPLOY_CONF", strConf.c_str(), 1);
        // The variable must already point to the new file when the settings are loaded again.
        Deploy_Reload();
    }
    ~ShareConf()
    {
        if (bHadOld)
            setenv("VAPRA_DEPLOY_CONF", strOld.c_str(), 1);
        else
            unsetenv("VAPRA_DEPLOY_CONF");
        Deploy_Reload();
    }

private:
    std::string strConf, strOld;
    bool bHadOld = false;
};

class LocalFsmTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.Path().empty());
        strRoot = tmp / "root";
        // The root has to be made here, because LocalFSM does not create a missing one.
        ASSERT_TRUE(MakeDirs(strRoot));
        fsm.reset(new LocalFSM(strRoot.c_str()));
    }
    std::string Abs(const std::string &strRel) { return strRoot + strRel; }

    // Declared first, so the folder is removed only after the manager is gone.
    TempDir tmp{"vapra_lfsm"};
    std::string strRoot;
    std::unique_ptr<LocalFSM> fsm;
};

// A root that is missing stays missing: neither the manager nor a write into the folder
// creates it (an empty folder there would pass for a sync folder whose files were deleted).
TEST_F(LocalFsmTest, AMissingRootIsNeverCreated)
{
    std::string strNew = tmp / "fresh";
    LocalFSM other(strNew.c_str());
    std::string strSource = tmp / "download.part";
    ASSERT_TRUE(WriteFile(strSource, "data"));
    // The destination needs a parent folder here, and making it must not bring the root into being
    // on the way. The third attempt goes straight into the root, with rename enabled.
    EXPECT_EQ(-ENOENT, other.Put(strSource.c_str(), "/a/b.txt"));
    EXPECT_EQ(-ENOENT, other.Mkdir("/a"));
    other.SetRenameEnable(true);
    EXPECT_EQ(-ENOENT, other.Put(strSource.c_str(), "/b.txt"));
    EXPECT_FALSE(Exists(strNew));
    // Even with rename enabled, a failed Put must leave the download where it was.
    EXPECT_TRUE(Exists(strSource));
}

TEST_F(LocalFsmTest, SetPathDescribesEntries)
{
    ASSERT_TRUE(MakeDirs(Abs("/sub")));
    ASSERT_TRUE(WriteFile(Abs("/sub/target.txt"), "0123456789"));
    // Access time, then modification time. The 250000000 ns come back as the last three digits of
    // 1600000000250 ms, while getTime drops them. The access time differs so that a mix-up would
    // show.
    struct timespec aTimes[2] = {{1500000000, 0}, {1600000000, 250000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Abs("/sub/target.txt").c_str(), aTimes, 0));

    LocalFile file;
    ASSERT_EQ(0, file.SetPath("/sub/target.txt", strRoot.c_str()));
    EXPECT_EQ(Abs("/sub/target.txt"), file.getPhyPath());
    EXPECT_EQ(10, file.getSize());
    EXPECT_EQ(1600000000, file.getTime());
    EXPECT_EQ(1600000000250LL, file.getModifiedTimeMS());
    EXPECT_STREQ("target.txt", file.getName());
    EXPECT_STREQ("/sub", file.getParentPath());
    EXPECT_STREQ("/sub/target.txt", file.getFullPath());
    // For a local entry the ID is its path below the root.
    EXPECT_STREQ("/sub/target.txt", file.getID());
    EXPECT_FALSE(file.isFolder());

    // Reached through either base or the shared interface, the entry answers from what it
    // describes; deleting it through the interface destroys the whole entry (the sanitizer
    // reports a mismatched or partial delete).
    LocalFile folder;
    ASSERT_EQ(0, folder.SetPath("/sub", strRoot.c_str()));
    EXPECT_TRUE(static_cast<File &>(folder).isFolder());
    EXPECT_TRUE(static_cast<Folder &>(folder).isFolder());
    EXPECT_TRUE(static_cast<FileInfo &>(folder).isFolder());
    EXPECT_FALSE(static_cast<Folder &>(file).isFolder());
    EXPECT_FALSE(static_cast<FileInfo &>(file).isFolder());
    FileInfo *pEntry = nullptr;
    // Asked through the shared interface, the manager returns the entry by pointer and the caller
    // has to delete it.
    ASSERT_EQ(0, static_cast<FileSystemManager *>(fsm.get())->GetFileInfo("/sub", &pEntry));
    EXPECT_TRUE(pEntry->isFolder());
    // The entry arrives as a FileInfo, and dynamic_cast finds its Folder part at run time.
    EXPECT_STREQ("/sub", dynamic_cast<Folder *>(pEntry)->getID());
    delete pEntry;

    // A missing entry has an error of its own. A path that uses a file as a folder keeps the
    // system's -ENOTDIR.
    struct {
        const char *pszPath;
        int iExpected;
    } aCases[] = {{"/missing", kErrNoFile}, {"/sub/target.txt/x", -ENOTDIR}};
    for (auto &c : aCases) {
        LocalFile entry;
        EXPECT_EQ(c.iExpected, entry.SetPath(c.pszPath, strRoot.c_str())) << c.pszPath;
    }
    LocalFile entry;
    EXPECT_EQ(kErrInvalid, entry.SetPath(nullptr, strRoot.c_str()));
    EXPECT_EQ(kErrInvalid, entry.SetPath("/x", nullptr));
    // The fifo exists, but it is neither a file nor a folder, so it gets a third error instead of
    // counting as missing.
    ASSERT_EQ(0, mkfifo(Abs("/fifo").c_str(), 0644));
    EXPECT_EQ(kErrNotFileOrFolder, entry.SetPath("/fifo", strRoot.c_str()));
}

TEST_F(LocalFsmTest, LongNameKeepsItsNameAndParent)
{
    // 255 bytes is the longest name Linux file systems usually take. Four characters replace four,
    // so the length stays; a distinct start makes a cut at the front visible too.
    std::string strName(255, 'n');
    strName.replace(0, 4, "long");
    ASSERT_TRUE(MakeDirs(Abs("/deep/er")));
    ASSERT_TRUE(WriteFile(Abs("/deep/er/" + strName), "x"));
    LocalFile file;
    ASSERT_EQ(0, file.SetPath(("/deep/er/" + strName).c_str(), strRoot.c_str()));
    EXPECT_EQ(strName, file.getName());
    EXPECT_STREQ("/deep/er", file.getParentPath());
    // The same name must also survive the way through the manager, not just a direct SetPath.
    std::unique_ptr<LocalFile> viaManager = fsm->GetFileInfo(("/deep/er/" + strName).c_str());
    ASSERT_TRUE(viaManager);
    EXPECT_EQ(strName, viaManager->getName());
}

TEST_F(LocalFsmTest, ListingSkipsSpecialFilesAndExcludedNames)
{
    ASSERT_TRUE(MakeDirs(Abs("/d/sub")));
    ASSERT_TRUE(WriteFile(Abs("/d/file.txt"), "abc"));
    ASSERT_TRUE(WriteFile(Abs("/d/Thumbs.db"), "x"));
    ASSERT_TRUE(MakeDirs(Abs("/d/#Recycle")));
    // From here on come entries that are neither plain files nor folders: a fifo, a socket, and
    // links to a file, to nothing, to a device and to themselves.
    ASSERT_EQ(0, mkfifo(Abs("/d/fifo").c_str(), 0644));
    int iSock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", Abs("/d/sock").c_str());
    ASSERT_EQ(0, bind(iSock, (struct sockaddr *)&addr, sizeof(addr)));
    ASSERT_EQ(0, symlink("file.txt", Abs("/d/link").c_str()));
    ASSERT_EQ(0, symlink("nowhere", Abs("/d/dangling").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", Abs("/d/devlink").c_str()));
    ASSERT_EQ(0, symlink("loop", Abs("/d/loop").c_str()));

    // The link to file.txt is left out although its target is listed. "." and ".." are part of a
    // listing, so callers have to expect them.
    EXPECT_EQ((std::set<std::string>{".", "..", "file.txt", "sub"}), ListNames(*fsm, "/d"));
    // A slash at the end of the path changes nothing.
    EXPECT_EQ((std::set<std::string>{".", "..", "file.txt", "sub"}), ListNames(*fsm, "/d/"));

    LocalFileList *pList = nullptr;
    // A failed List leaves the pointer null, so there is nothing to delete.
    EXPECT_EQ(-1, fsm->List(&pList, "/none", "/none"));
    EXPECT_EQ(nullptr, pList);
    EXPECT_EQ(-1, fsm->List(nullptr, "/d", "/d"));
    close(iSock);
}

TEST_F(LocalFsmTest, GetAndRemainingSpace)
{
    ASSERT_TRUE(WriteFile(Abs("/f"), "x"));
    // Get returns the absolute path in memory that the caller releases with free. A missing file
    // gives null.
    char *pszPhy = fsm->Get("/f");
    ASSERT_NE(nullptr, pszPhy);
    EXPECT_EQ(Abs("/f"), pszPhy);
    free(pszPhy);
    EXPECT_EQ(nullptr, fsm->Get("/missing"));

    long long llFree = -1;
    // llFree starts at -1, so a call that reported success without setting it would fail the next
    // check.
    ASSERT_EQ(0, fsm->GetRemainingSpace(&llFree));
    EXPECT_GT(llFree, 0);
    // Succeeds for a path that does not exist.
    EXPECT_EQ(0, fsm->CleanTempFile("/anything"));
}

TEST_F(LocalFsmTest, MkdirCreatesMissingParentsOnly)
{
    // None of the three folders exists yet; one call makes them all.
    EXPECT_EQ(0, fsm->Mkdir("/a/b/c"));
    struct stat st;
    ASSERT_EQ(0, stat(Abs("/a/b/c").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0, fsm->Mkdir("/a/b/c"));  // already there
    // The root counts as already there and is no error.
    EXPECT_EQ(0, fsm->Mkdir("/"));

    ASSERT_TRUE(WriteFile(Abs("/plain"), "x"));
    // A file in the way gives the same error as the last component and as a parent; it is never
    // replaced.
    EXPECT_EQ(-ENOTDIR, fsm->Mkdir("/plain"));
    EXPECT_EQ(-ENOTDIR, fsm->Mkdir("/plain/below"));

    // Paths that would leave the sync folder are refused.
    for (const char *psz : {"/../escape", "/a/../../escape", "relative", "/./x"})
        EXPECT_EQ(kErrInvalid, fsm->Mkdir(psz)) << psz;
    // Two of the refused paths, "/../escape" and "/a/../../escape", would have ended here, beside
    // the root.
    EXPECT_FALSE(Exists(tmp / "escape"));
}

TEST_F(LocalFsmTest, AwkwardNamesAreCreatedCopiedAndRemoved)
{
    std::string strSrcDir = tmp / "src";
    ASSERT_TRUE(MakeDirs(strSrcDir));
    for (const char *pszName : kAwkwardNames) {
        std::string strName = pszName;
        // The awkward name is used for the folder and for the file in it, so both positions in a
        // path are tried. In the folder it follows a prefix that itself ends in a space.
        std::string strDir = "/dir " + strName;
        std::string strDest = strDir + "/" + strName;
        SCOPED_TRACE(strName);

        ASSERT_EQ(0, fsm->Mkdir(strDir.c_str()));
        std::string strSrc = strSrcDir + "/" + strName;
        ASSERT_TRUE(WriteFile(strSrc, "content of " + strName));
        ASSERT_EQ(0, fsm->Put(strSrc.c_str(), strDest.c_str()));
        EXPECT_EQ("content of " + strName, ReadFile(Abs(strDest)));
        EXPECT_TRUE(Exists(strSrc));  // copies leave the source

        std::unique_ptr<LocalFile> entry = fsm->GetFileInfo(strDest.c_str());
        ASSERT_TRUE(entry);
        EXPECT_EQ(strName, entry->getName());

        // The folder still holds the file, so this removes an awkward name inside an awkward name.
        ASSERT_EQ(0, fsm->Remove(strDir.c_str()));
        EXPECT_FALSE(Exists(Abs(strDir)));
    }
    // Nothing was ever run by a shell.
    EXPECT_FALSE(Exists(Abs("/PWNED")));
    // A relative name in a command would be created in the working directory of the process, so
    // that place is checked as well as the root.
    EXPECT_FALSE(Exists("PWNED"));
    // Each round must have removed all it made, or its leftovers would show up in this listing.
    EXPECT_EQ((std::set<std::string>{".", ".."}), ListNames(*fsm, "/"));
}

TEST_F(LocalFsmTest, PutByRenameAndByCopy)
{
    std::string strSrc = tmp / "download.part";
    ASSERT_TRUE(WriteFile(strSrc, "renamed", 0640));

    // Rename on: moved, nothing left behind; missing folders are made.
    fsm->SetRenameEnable(true);
    // Neither /new nor /new/folder exists yet, so Put has to make both before the rename.
    ASSERT_EQ(0, fsm->Put(strSrc.c_str(), "/new/folder/a.txt"));
    EXPECT_FALSE(Exists(strSrc));
    EXPECT_EQ("renamed", ReadFile(Abs("/new/folder/a.txt")));

    // Rename off: copied with mode and times, replacing an existing file, source kept.
    fsm->SetRenameEnable(false);
    // An unusual mode and times in the past: a copy that kept the defaults could not match them by
    // chance.
    ASSERT_TRUE(WriteFile(strSrc, "copied content", 0604));
    struct timespec aTimes[2] = {{1400000000, 0}, {1500000000, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, strSrc.c_str(), aTimes, 0));
    // Giving a file to another owner needs root, so this test has to run as root.
    ASSERT_EQ(0, chown(strSrc.c_str(), 1234, 2345));
    ASSERT_EQ(0, fsm->Put(strSrc.c_str(), "/new/folder/a.txt"));
    EXPECT_TRUE(Exists(strSrc));
    EXPECT_EQ("copied content", ReadFile(Abs("/new/folder/a.txt")));
    struct stat st;
    ASSERT_EQ(0, stat(Abs("/new/folder/a.txt").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    // The nanoseconds must survive too; a copy that kept only whole seconds would fail here.
    EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(2345u, st.st_gid);
    // No temporary copy is left in the folder.
    EXPECT_EQ((std::set<std::string>{".", "..", "a.txt"}), ListNames(*fsm, "/new/folder"));

    // A link is copied as a link.
    std::string strLink = tmp / "link.part";
    // The target is only text. Nothing of that name lies beside the source, so a copy that
    // followed the link would fail.
    ASSERT_EQ(0, symlink("a.txt", strLink.c_str()));
    ASSERT_EQ(0, fsm->Put(strLink.c_str(), "/new/folder/b.lnk"));
    char szTarget[64] = {0};
    // readlink does not terminate its result, so one byte of the zeroed buffer is kept back.
    ASSERT_GT(readlink(Abs("/new/folder/b.lnk").c_str(), szTarget, sizeof(szTarget) - 1), 0);
    EXPECT_STREQ("a.txt", szTarget);

    // Failures: missing source, a folder in the way, a destination outside the folder.
    EXPECT_EQ(kErrNoFile, fsm->Put((tmp / "nothing").c_str(), "/x.txt"));
    ASSERT_TRUE(MakeDirs(Abs("/isdir")));
    // Any error will do, but the folder must still be there afterwards.
    EXPECT_LT(fsm->Put(strSrc.c_str(), "/isdir"), 0);
    EXPECT_TRUE(Exists(Abs("/isdir")));
    EXPECT_EQ(kErrInvalid, fsm->Put(strSrc.c_str(), "/../outside.txt"));
    EXPECT_FALSE(Exists(tmp / "outside.txt"));
}

// A download takes a free place, or the place of exactly the version it replaces: whatever
// else is there stays, at its path or beside it under a conflict name. By rename and by copy.
TEST_F(LocalFsmTest, PutFreshNeverReplacesAVersionItWasNotMeantTo)
{
    // What happens at the destination before the download arrives: nothing there, the expected
    // version, that version saved again, or rewritten with its old size and time.
    enum Before { Nothing, Expected, SavedMeanwhile, RewrittenKeepingTime };
    struct Case {
        const char *pszName;
        Before eBefore;
        // False passes a null identity, which means the place has to be free. True passes
        // idExpected, even when no file was ever made; it then holds its initial state.
        bool bGivenExpected;
        int iResult;
        const char *pszAtPath;  // content at the path afterwards
        const char *pszKept;    // content under the conflict name, or null
    } aCases[] = {
        {"free place", Nothing, false, 0, "download", nullptr},
        {"a file appeared", Expected, false, -EEXIST, "local", nullptr},
        {"the version the task started from", Expected, true, 0, "download", nullptr},
        {"a save made meanwhile", SavedMeanwhile, true, 0, "download", "local, saved again"},
        {"a same-size rewrite that kept its time", RewrittenKeepingTime, true, 0, "download", "LOCAL"},
        {"removed meanwhile", Nothing, true, 0, "download", nullptr},
    };
    for (bool bRename : {true, false}) {
        fsm->SetRenameEnable(bRename);
        int i = 0;
        for (const Case &c : aCases) {
            SCOPED_TRACE(std::string(c.pszName) + (bRename ? " (rename)" : " (copy)"));
            // The folder is /put1 for rename and /put0 for copy, so the two rounds do not meet. i
            // is raised here already, so below it counts the files used so far.
            std::string strRel = "/put" + std::to_string(bRename) + "/f" + std::to_string(i++) + ".txt";
            std::string strSrc = tmp / "dl.part";
            ASSERT_TRUE(WriteFile(strSrc, "download", 0644));
            FileIdentity idExpected;
            if (c.eBefore != Nothing) {
                ASSERT_TRUE(MakeDirs(Abs(strRel.substr(0, strRel.rfind('/')))));
                ASSERT_TRUE(WriteFile(Abs(strRel), "local", 0644));
                // Taken before the changes that follow, so it names the version the task started
                // from and not the one Put will find.
                ASSERT_EQ(0, FileIdentity_OfPath(Abs(strRel).c_str(), &idExpected));
            }
            if (c.eBefore == SavedMeanwhile) {
                ASSERT_TRUE(WriteFile(Abs(strRel), "local, saved again", 0644));
            }
            if (c.eBefore == RewrittenKeepingTime) {
                // The old times are read before the rewrite and set again after it. "local" and
                // "LOCAL" are both five bytes long, so neither size nor modification time can tell
                // the two versions apart.
                struct stat st;
                ASSERT_EQ(0, stat(Abs(strRel).c_str(), &st));
                ASSERT_TRUE(WriteFile(Abs(strRel), "LOCAL", 0644));
                struct timespec aTimes[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(0, utimensat(AT_FDCWD, Abs(strRel).c_str(), aTimes, 0));
            }
            std::string strKept;
            // With a given identity a changed file is no error: the download takes the path, the
            // other version moves aside and its new path comes back in strKept. Without one, an
            // existing file gives -EEXIST and stays as it is.
            EXPECT_EQ(c.iResult, fsm->PutFresh(strSrc.c_str(), strRel.c_str(),
                                               c.bGivenExpected ? &idExpected : nullptr, &strKept));
            EXPECT_EQ(c.pszAtPath, ReadFile(Abs(strRel)));
            // The four characters of ".txt" are cut off and the number goes before them:
            // /put1/f3.txt becomes /put1/f3(1).txt.
            std::string strConflict = Abs(strRel.substr(0, strRel.size() - 4) + "(1).txt");
            if (c.pszKept) {
                EXPECT_EQ(strConflict, strKept);
                EXPECT_EQ(c.pszKept, ReadFile(strConflict));
            } else {
                // Nothing was set aside, so no path may be reported and no conflict file may
                // exist.
                EXPECT_TRUE(strKept.empty());
                EXPECT_FALSE(Exists(strConflict));
            }
            // Nothing else is left in the folder: no temporary copy, no replaced version
            // (".", "..", and one file per case so far).
            unlink(strConflict.c_str());
            // After the fourth case i is 4, so six names are expected: the two dots and f0 to f3.
            EXPECT_EQ((size_t)(2 + i), ListNames(*fsm, strRel.substr(0, strRel.rfind('/')).c_str()).size());
        }
    }
}

// The free-space check on a small volume of its own; renaming across volumes falls back to
// copying. Needs root to mount.
TEST_F(LocalFsmTest, PutRefusesSourcesThatDoNotFit)
{
    std::string strVol = tmp / "vol";
    ASSERT_TRUE(MakeDirs(strVol));
    if (mount("tmpfs", strVol.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Unmounts in its destructor, so a failed ASSERT that leaves the test early does it too. It
    // runs before the fixture removes the temporary folder, and MNT_DETACH works even while
    // something on the volume is still open.
    struct Unmount {
        std::string strPath;
        ~Unmount() { umount2(strPath.c_str(), MNT_DETACH); }
    } unmount{strVol};

    LocalFSM small(strVol.c_str());
    small.SetRenameEnable(true);  // the source is on another volume: rename fails, copy runs
    long long llFree = 0;
    ASSERT_EQ(0, small.GetRemainingSpace(&llFree));
    // Makes sure the volume has enough room for the two sizes below to mean something.
    ASSERT_GT(llFree, 8192);

    std::string strSrc = tmp / "big.part";
    // As large as the whole free space: a file of exactly that size is already refused.
    ASSERT_TRUE(WriteFile(strSrc, std::string((size_t)llFree, 'b')));
    EXPECT_EQ(kErrNoSpace, small.Put(strSrc.c_str(), "/big.bin"));
    // The refusal must leave no partly written file at the destination.
    EXPECT_FALSE(Exists(strVol + "/big.bin"));
    EXPECT_TRUE(Exists(strSrc));

    // The same source with half the size has to fit.
    ASSERT_TRUE(WriteFile(strSrc, std::string((size_t)llFree / 2, 's')));
    EXPECT_EQ(0, small.Put(strSrc.c_str(), "/half.bin"));
    EXPECT_EQ((size_t)llFree / 2, ReadFile(strVol + "/half.bin").size());
    // The source stays although rename is enabled, which shows that the copy ran.
    EXPECT_TRUE(Exists(strSrc));
}

// Records the order in which entries of a tree disappear.
class DeleteRecorder
{
public:
    // Watches the folders that exist at this moment, so the tree has to be complete before the
    // recorder is made.
    explicit DeleteRecorder(const std::string &strRoot) : strRoot(strRoot)
    {
        // Non-blocking, so that Read ends when the queue is empty instead of waiting for more.
        iFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        Watch("");
    }
    ~DeleteRecorder() { close(iFd); }
    // Returns the deletions so far in the order they happened. It needs no wait after Remove, as
    // the kernel queues a notification while the deletion itself runs.
    std::vector<std::string> Read()
    {
        std::vector<std::string> vecOut;
        alignas(struct inotify_event) char szBuf[65536];
        ssize_t n;
        while ((n = read(iFd, szBuf, sizeof(szBuf))) > 0) {
            for (ssize_t i = 0; i < n;) {
                auto *pEv = (struct inotify_event *)(szBuf + i);
                // Skips what has no name, such as the notice that a watch ended because its folder
                // was deleted.
                if ((pEv->mask & IN_DELETE) && pEv->len)
                    vecOut.push_back(mapWD[pEv->wd] + "/" + pEv->name);
                // Entries differ in length: each is the header plus len bytes of padded name, so
                // the next one starts right after both.
                i += (ssize_t)(sizeof(*pEv) + pEv->len);
            }
        }
        return vecOut;
    }

private:
    void Watch(const std::string &strRel)
    {
        // inotify reports only the watch descriptor and the name, so the folder has to be looked
        // up here. The root is stored as "", which makes a deletion in it "/top" and not "//top".
        mapWD[inotify_add_watch(iFd, (strRoot + strRel).c_str(), IN_DELETE)] = strRel;
        // The subfolders are collected and the folder is closed before the recursion, so only one
        // folder is open at a time however deep the tree is.
        std::set<std::string> setTree;
        DIR *pDir = opendir((strRoot + strRel).c_str());
        while (struct dirent *pEnt = readdir(pDir)) {
            if (pEnt->d_type == DT_DIR && strcmp(pEnt->d_name, ".") && strcmp(pEnt->d_name, ".."))
                setTree.insert(strRel + "/" + pEnt->d_name);
        }
        closedir(pDir);
        for (const std::string &str : setTree)
            Watch(str);
    }
    std::string strRoot;
    int iFd;
    std::map<int, std::string> mapWD;
};

TEST_F(LocalFsmTest, RemoveTakesNestedFoldersDeepestFirst)
{
    ASSERT_TRUE(MakeDirs(Abs("/top/mid/low/lowest")));
    ASSERT_TRUE(MakeDirs(Abs("/top/side")));
    for (const char *psz :
         {"/top/a", "/top/mid/b", "/top/mid/low/c", "/top/mid/low/lowest/d", "/top/side/e", "/keep"})
        ASSERT_TRUE(WriteFile(Abs(psz), psz));

    // Made after the tree is complete and before the removal, so each folder is watched when its
    // entries go.
    DeleteRecorder recorder(strRoot);
    ASSERT_EQ(0, fsm->Remove("/top"));
    EXPECT_FALSE(Exists(Abs("/top")));
    EXPECT_TRUE(Exists(Abs("/keep")));

    std::vector<std::string> vecOrder = recorder.Read();
    ASSERT_EQ(10u, vecOrder.size());  // five files, four folders below /top, /top
    // Turns the list around, so that the position of each path can be compared.
    std::map<std::string, size_t> mapPos;
    for (size_t i = 0; i < vecOrder.size(); ++i)
        mapPos[vecOrder[i]] = i;
    for (const auto &item : mapPos) {
        for (const auto &other : mapPos) {
            // True when other lies somewhere below item: "/top/mid/low/c" starts with "/top/mid/",
            // so it must have gone earlier. Entries beside each other may go in any order.
            if (other.first.compare(0, item.first.size() + 1, item.first + "/") == 0) {
                EXPECT_LT(other.second, item.second) << other.first << " before " << item.first;
            }
        }
    }
}

// Links stay links: nothing reached through a symbolic link in the sync folder is described,
// listed, read, written, created or deleted, whichever way the path is resolved, and the
// links are reported. The files outside must come through every case untouched.
TEST_F(LocalFsmTest, NothingIsDoneThroughALink)
{
    std::string strOutside = tmp / "outside";
    ASSERT_TRUE(MakeDirs(strOutside + "/deep"));
    ASSERT_TRUE(WriteFile(strOutside + "/precious", "keep me"));
    std::string strSource = tmp / "download.part";
    for (bool bWalk : {false, true}) {
        SCOPED_TRACE(bWalk ? "component walk" : "openat2");
        // Chooses how the manager resolves paths, so each round tries one way with the same
        // checks.
        Beneath_ForceWalk(bWalk);
        // Reported links are kept for the whole process, so without this the second round would
        // still see those of the first.
        Guard_ResetForTests();
        // The end of a round replaces /flink by a plain file, so the tree is built again from
        // nothing.
        localtree::RemoveTree(strRoot);
        ASSERT_TRUE(MakeDirs(Abs("/real")));
        ASSERT_EQ(0, symlink(strOutside.c_str(), Abs("/lnk").c_str()));
        ASSERT_EQ(0, symlink((strOutside + "/precious").c_str(), Abs("/flink").c_str()));
        ASSERT_EQ(0, symlink(strOutside.c_str(), Abs("/real/inner").c_str()));
        ASSERT_TRUE(WriteFile(strSource, "from the cloud"));

        LocalFile entry;
        EXPECT_EQ(-ELOOP, entry.SetPath("/flink", strRoot.c_str()));
        EXPECT_EQ(-ELOOP, entry.SetPath("/lnk", strRoot.c_str()));
        EXPECT_EQ(-ELOOP, entry.SetPath("/lnk/precious", strRoot.c_str()));
        EXPECT_FALSE(CStr(fsm->Get("/lnk/precious")));
        // Both links are left out, the one to a folder as well as the one to a file.
        EXPECT_EQ((std::set<std::string>{".", "..", "real"}), ListNames(*fsm, "/"));
        EXPECT_EQ((std::set<std::string>{"<list failed>"}), ListNames(*fsm, "/lnk"));

        // A path behind a link gets the same answer as a path that has vanished, while the link
        // itself gives -ELOOP.
        EXPECT_EQ(kErrInvalid, fsm->Remove("/lnk/precious"));
        EXPECT_EQ(-ELOOP, fsm->Remove("/lnk"));
        EXPECT_EQ(-ELOOP, fsm->Remove("/flink"));
        // A folder holding a link keeps the link, and so stays itself.
        EXPECT_EQ(-ENOTEMPTY, fsm->Remove("/real"));
        EXPECT_EQ(-ENOTEMPTY, fsm->RemoveEmptyFolder("/real"));
        // A link as a parent folder is refused, whether it sits in the root or deeper, and whether
        // the folder behind it exists or not.
        EXPECT_EQ(-ELOOP, fsm->Mkdir("/lnk/made"));
        EXPECT_EQ(-ELOOP, fsm->Put(strSource.c_str(), "/lnk/new.txt"));
        EXPECT_EQ(-ELOOP, fsm->Put(strSource.c_str(), "/lnk/deep/new.txt"));
        EXPECT_EQ(-ELOOP, fsm->Put(strSource.c_str(), "/real/inner/new.txt"));
        // Rename is a way of its own into the folder, so it is tried separately.
        fsm->SetRenameEnable(true);
        EXPECT_EQ(-ELOOP, fsm->Put(strSource.c_str(), "/lnk/renamed.txt"));
        fsm->SetRenameEnable(false);
        // Replacing a link by a downloaded file replaces the link itself, never its target.
        EXPECT_EQ(0, fsm->Put(strSource.c_str(), "/flink"));
        // The path now holds a plain file with the new content; the check of the outside file
        // below shows that its old target was not written.
        EXPECT_EQ("from the cloud", ReadFile(Abs("/flink")));

        EXPECT_EQ("keep me", ReadFile(strOutside + "/precious"));
        // Listed directly, since the manager would not show a link or a special file created here
        // by mistake.
        EXPECT_EQ((std::set<std::string>{".", "..", "deep", "precious"}), DirNames(strOutside));
        EXPECT_EQ((std::set<std::string>{".", ".."}), DirNames(strOutside + "/deep"));
        EXPECT_TRUE(Exists(Abs("/real/inner")));

        // Each link is reported once, by its own path.
        GuardState gs = Guard_Get();
        // The set hides repeats, so the count of three below is what shows that each link was
        // reported once, although the calls above met them many times.
        std::set<std::string> setLinks(gs.vecSkippedLinks.begin(), gs.vecSkippedLinks.end());
        EXPECT_EQ((std::set<std::string>{"/lnk", "/flink", "/real/inner"}), setLinks);
        EXPECT_EQ(3u, gs.nSkippedLinks);
    }
    // The choice is global, so it is put back for the tests that follow.
    Beneath_ForceWalk(false);
}

TEST_F(LocalFsmTest, RemoveEdgeCases)
{
    // A vanished path: -22.
    EXPECT_EQ(kErrInvalid, fsm->Remove("/gone"));
    // A socket is left alone and counts as removed.
    int iSock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path must fit into sun_path, or it is cut and the check below looks for another name.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", Abs("/sock").c_str());
    ASSERT_EQ(0, bind(iSock, (struct sockaddr *)&addr, sizeof(addr)));
    // Success here does not mean that the path is gone, so a caller cannot take 0 as proof of
    // that.
    EXPECT_EQ(0, fsm->Remove("/sock"));
    EXPECT_TRUE(Exists(Abs("/sock")));
    close(iSock);

    // The root itself and paths that leave the folder are refused.
    std::string strOutside = tmp / "outside";
    ASSERT_TRUE(MakeDirs(strOutside));
    ASSERT_TRUE(WriteFile(strOutside + "/precious", "keep me"));
    EXPECT_EQ(kErrInvalid, fsm->Remove("/"));
    // This would lead to the folder made above, so a removal that followed it would have something
    // to destroy.
    EXPECT_EQ(kErrInvalid, fsm->Remove("/../outside"));
    EXPECT_TRUE(Exists(strOutside + "/precious"));
}

TEST_F(LocalFsmTest, RecycleExchange)
{
    // No service: the connection fails with the negated errno.
    LocalFSM_SetRecycleService("VT_NOBODY_HOME_");
    EXPECT_EQ(-ECONNREFUSED, Recycle_Unlink("/x"));
    LocalFSM_SetRecycleService(nullptr);

    // The answer is a number that comes back negated: "7" gives -7 and "0" is success. A
    // connection closed without an answer counts as -1.
    struct {
        const char *pszAnswer;
        int iExpected;
    } aCases[] = {{"0", 0}, {"1", -1}, {"7", -7}, {"", -1}};
    for (auto &c : aCases) {
        SCOPED_TRACE(c.pszAnswer);
        // Each case has its own server under the same name. The destructor closes the socket at
        // the end of the round, which frees the name for the next bind.
        RecycleServer server(c.pszAnswer);
        ASSERT_TRUE(server.bOk);
        EXPECT_EQ(c.iExpected, Recycle_Unlink("/volume1/share/a b\"c"));
        ASSERT_EQ(1u, server.Requests().size());
        // The request is the character 1 followed by the path as it is, with the space and the
        // quote unescaped.
        EXPECT_EQ("1/volume1/share/a b\"c", server.Requests()[0]);  // no terminating zero
    }
}

TEST_F(LocalFsmTest, RemoveHandsEachFileToTheRecycleBin)
{
    std::string strBin = tmp / "bin";
    ASSERT_TRUE(MakeDirs(strBin));
    ASSERT_TRUE(MakeDirs(Abs("/f/g")));
    ASSERT_TRUE(WriteFile(Abs("/f/one"), "1"));
    ASSERT_TRUE(WriteFile(Abs("/f/g/two"), "2"));

    {
        // The settings and the server live only in this block, so the next one starts with its
        // own.
        ShareConf conf(tmp, strRoot, true);
        ASSERT_TRUE(IsRecycleBinEnabled(Abs("/f/one").c_str()));
        // This server moves the file into strBin and then answers "0", so the manager finds the
        // file already gone when it reads the answer.
        RecycleServer server("0", strBin);
        ASSERT_TRUE(server.bOk);
        EXPECT_EQ(0, fsm->Remove("/f"));
        EXPECT_FALSE(Exists(Abs("/f")));
        EXPECT_EQ("1", ReadFile(strBin + "/one"));
        EXPECT_EQ("2", ReadFile(strBin + "/two"));
        // A set, as the order in which the two files are handed over does not matter here.
        std::set<std::string> setReq;
        for (const std::string &str : server.Requests())
            setReq.insert(str);
        char szReal[4096];
        // The service is given paths with links resolved, and the temporary folder may itself be
        // reached through one, so the expected text is built from the resolved root.
        ASSERT_NE(nullptr, realpath(strRoot.c_str(), szReal));
        EXPECT_EQ((std::set<std::string>{std::string("1") + szReal + "/f/g/two",
                                         std::string("1") + szReal + "/f/one"}),
                  setReq);
    }
    {
        // The service refuses: the file stays and the removal fails.
        ShareConf conf(tmp, strRoot, true);
        ASSERT_TRUE(WriteFile(Abs("/refused"), "r"));
        // Without a bin folder the server moves nothing, and "1" means refused, so Remove must not
        // fall back to deleting the file itself.
        RecycleServer server("1");
        ASSERT_TRUE(server.bOk);
        EXPECT_EQ(-1, fsm->Remove("/refused"));
        EXPECT_TRUE(Exists(Abs("/refused")));
    }
    {
        // Recycle bin on but no service listening: plain unlink.
        ShareConf conf(tmp, strRoot, true);
        LocalFSM_SetRecycleService("VT_NOBODY_HOME_");
        // The file is the one left by the refusal above. Only a service that cannot be reached
        // leads to a direct deletion; one that refuses does not.
        EXPECT_EQ(0, fsm->Remove("/refused"));
        EXPECT_FALSE(Exists(Abs("/refused")));
        LocalFSM_SetRecycleService(nullptr);
    }
    {
        // Recycle bin off: the service is never asked.
        ShareConf conf(tmp, strRoot, false);
        EXPECT_FALSE(IsRecycleBinEnabled(strRoot.c_str()));
        ASSERT_TRUE(WriteFile(Abs("/plain"), "p"));
        // This server would refuse, so a request sent by mistake would show twice: in the list of
        // requests and as a failed removal.
        RecycleServer server("1");
        EXPECT_EQ(0, fsm->Remove("/plain"));
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_FALSE(Exists(Abs("/plain")));
    }
}

}  // namespace
