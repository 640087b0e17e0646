// The remote manager against the real Swift, with the fault proxy where the network must
// misbehave: resumed and verified downloads, what is left on disk after failures, the times
// a downloaded file gets, quota checks before an upload, and idempotent folder objects and
// deletions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "remote_session.h"
#include "vapra_errors.h"
#include "vapra_fsm_int.h"

using remotetest::Session;

namespace {

long long MTimeOf(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? (long long)st.st_mtime : -1;
}

// Every regular file below strDir (the temporary folder must be empty after a failure).
int CountFiles(const std::string &strDir)
{
    std::string strCmd = "find '" + strDir + "' -type f | wc -l";
    FILE *pf = popen(strCmd.c_str(), "r");
    int n = -1;
    if (pf) {
        if (fscanf(pf, "%d", &n) != 1)
            n = -1;
        pclose(pf);
    }
    return n;
}

TEST(RemoteDownload, BrokenAfterHalfIsResumedAndVerified)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    const std::string strData = remotetest::Pattern(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "sub dir/big.bin", strData).ok());
    testcloud::ProxyFault f;
    f.object = "sub dir/big.bin";
    f.cut_after = (long long)strData.size() / 2;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));

    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/sub dir/big.bin");
    ASSERT_NE(nullptr, apEntry);
    ProgressStatus progress;
    char *pszTemp = nullptr;
    ASSERT_EQ(0, s.apFSM->Get("/sub dir/big.bin", &progress, &pszTemp));
    ASSERT_NE(nullptr, pszTemp);
    // A flat random name in the temporary folder, whatever the object is called.
    std::string strName = std::string(pszTemp).substr(s.strTemp.size());
    EXPECT_EQ(s.strTemp + strName, pszTemp);
    EXPECT_EQ(36u, strName.size()) << strName;
    EXPECT_EQ(0u, strName.find("/dl.")) << strName;
    EXPECT_EQ(std::string::npos, strName.find_first_not_of("0123456789abcdef", 4)) << strName;
    EXPECT_TRUE(remotetest::ReadFile(pszTemp) == strData);
    // Two requests: the cut one and one resumed at the file's position (only a range
    // answer 206 can be appended: the library refuses a 200 to a resumed request).
    EXPECT_EQ(2, testcloud::Counter(s.u, "proxy:GET sub dir/big.bin"));
    EXPECT_GT(progress.iResumeFrom, 0);
    EXPECT_LE(progress.iResumeFrom, (long long)strData.size() / 2);
    // No time recorded: the storage's time.
    EXPECT_EQ(apEntry->tMTime, MTimeOf(pszTemp));
    free(pszTemp);
}

TEST(RemoteDownload, FailuresLeaveNoTemporaryFile)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    const std::string strData = remotetest::Pattern(200000, 7);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "d/f.bin", strData).ok());
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/d/f.bin");
    ASSERT_NE(nullptr, apEntry);

    // 404: one attempt, no retry.
    testcloud::ProxyFault f;
    f.object = "d/f.bin";
    f.status = 404;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
    ASSERT_EQ(0, testcloud::ResetCounters(s.u));
    char *pszTemp = reinterpret_cast<char *>(1);
    EXPECT_NE(0, s.apFSM->Get("/d/f.bin", nullptr, &pszTemp, apEntry.get()));
    EXPECT_EQ(nullptr, pszTemp);
    EXPECT_EQ(1, testcloud::Counter(s.u, "proxy:GET d/f.bin"));
    EXPECT_EQ(0, CountFiles(s.strTemp));

    // A 503 after part of the body was written: the error body must not end up in the file,
    // and nothing is left.
    f.status = 503;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, f));
    EXPECT_NE(0, s.apFSM->Get("/d/f.bin", nullptr, &pszTemp, apEntry.get()));
    EXPECT_EQ(0, CountFiles(s.strTemp));

    // Content that does not match the listing's hash: -1 and the file is deleted.
    free(apEntry->pszSha1);
    apEntry->pszSha1 = strdup("0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(-1, s.apFSM->Get("/d/f.bin", nullptr, &pszTemp, apEntry.get()));
    EXPECT_EQ(nullptr, pszTemp);
    EXPECT_EQ(0, CountFiles(s.strTemp));

    // A missing object looked up by path: the lookup's value, nothing fetched.
    EXPECT_EQ(kErrNoFile, s.apFSM->Get("/d/none.bin", nullptr, &pszTemp));
    EXPECT_EQ(0, CountFiles(s.strTemp));
}

TEST(RemoteDownload, TimeFromTheMapWhileTheContentIsUnchanged)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "t.txt", "time").ok());
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/t.txt");
    ASSERT_NE(nullptr, apEntry);
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/t.txt", apEntry->getSha1(), 1500000000));
    char *pszTemp = nullptr;
    ASSERT_EQ(0, s.apFSM->Get("/t.txt", nullptr, &pszTemp));
    EXPECT_EQ(1500000000, MTimeOf(pszTemp));
    free(pszTemp);

    // Overwritten in the cloud: the map's entry no longer applies.
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "t.txt", "new content").ok());
    ASSERT_EQ(0, s.apFSM->Get("/t.txt", nullptr, &pszTemp));
    EXPECT_EQ("new content", remotetest::ReadFile(pszTemp));
    EXPECT_GT(MTimeOf(pszTemp), 1700000000);
    EXPECT_EQ(-1, VapraApiFSM::RemoveRemoteModifyTime("/t.txt"));  // the entry went
    free(pszTemp);
}

TEST(RemoteUpload, QuotaAndSizeLimit)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    std::string strSrc = s.Home() + "/up.bin";
    ASSERT_TRUE(remotetest::WriteFile(strSrc, remotetest::Pattern(5000)));

    // Larger than quota minus used: refused before any byte is sent.
    ASSERT_EQ(0, testcloud::SetQuota(s.u, 1000));
    EXPECT_EQ(kErrNoSpace, s.apFSM->Put(strSrc.c_str(), "/up.bin", nullptr));
    EXPECT_EQ(0, testcloud::Counter(s.u, "proxy:PUT up.bin"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "up.bin").status);

    // The storage's own refusal (413 for an object above its limit) comes back as -413.
    ASSERT_EQ(0, testcloud::SetQuota(s.u, -1));
    ASSERT_EQ(0, testcloud::SetContainerQuota(s.u, 1000));
    ProgressStatus progress;
    EXPECT_EQ(-413, s.apFSM->Put(strSrc.c_str(), "/up.bin", &progress));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "up.bin").status);

    ASSERT_EQ(0, testcloud::SetContainerQuota(s.u, -1));
    EXPECT_EQ(0, s.apFSM->Put(strSrc.c_str(), "/up.bin", &progress));
    EXPECT_EQ(remotetest::Pattern(5000), testcloud::SwiftGet(s.u, "up.bin").body);

    // Sources that cannot be uploaded.
    EXPECT_EQ(kErrNoFile, s.apFSM->Put((s.Home() + "/none").c_str(), "/none", nullptr));
    EXPECT_EQ(kErrInvalid, s.apFSM->Put(s.Home().c_str(), "/home", nullptr));
}

std::string Md5Of(const std::string &strPath)
{
    char szDigest[41] = {0};
    return Get_File_Sha1(strPath.c_str(), szDigest, sizeof(szDigest), (ProgressStatus *)nullptr) == 0 ? szDigest
                                                                                                      : "";
}

// An upload replaces only what its condition allows: a new file nothing, a changed file the
// object last seen (or nothing, once that is gone). Refusals store nothing.
TEST(RemoteUpload, ConditionsNeverReplaceAnObjectNotSeen)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    std::string strSrc = s.Home() + "/mine.txt";
    ASSERT_TRUE(remotetest::WriteFile(strSrc, "mine"));
    std::string strMine = Md5Of(strSrc);
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "theirs.txt", "theirs").ok());
    std::string strTheirs = s.apFSM->GetFileInfo("/theirs.txt")->getSha1();

    struct Case {
        const char *pszName;
        const char *pszPath;
        UploadCondition cond;
        const char *pszChangeFirst;  // the cloud's content is replaced just before, or null
        bool bDeleteFirst;
        int iResult;
        const char *pszAfter;
    } aCases[] = {
        {"a new file where nothing is", "/new.txt", UploadCondition::None(), nullptr, false, 0, "mine"},
        {"a new file where an object is", "/theirs.txt", UploadCondition::None(), nullptr, false, kErrPrecondition,
         "theirs"},
        {"over the object last seen, changed since", "/theirs.txt", UploadCondition::Same(strTheirs.c_str()),
         "theirs, changed", false, kErrPrecondition, "theirs, changed"},
        {"over the object last seen", "/theirs.txt", UploadCondition::Same(strTheirs.c_str()), "theirs", false, 0,
         "mine"},
        {"over an object deleted since", "/gone.txt", UploadCondition::Same(strTheirs.c_str()), nullptr, true, 0,
         "mine"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        if (c.pszChangeFirst) {
            ASSERT_TRUE(testcloud::SwiftPut(s.u, c.pszPath + 1, c.pszChangeFirst).ok());
        }
        if (c.bDeleteFirst) {
            testcloud::SwiftDelete(s.u, c.pszPath + 1);
        }
        long long llPuts = testcloud::Counter(s.u, std::string("proxy:PUT ") + (c.pszPath + 1));
        UploadOutcome out;
        EXPECT_EQ(c.iResult, s.apFSM->PutChecked(strSrc.c_str(), c.pszPath, nullptr, c.cond, &out));
        EXPECT_EQ(c.pszAfter, testcloud::SwiftGet(s.u, c.pszPath + 1).body);
        EXPECT_EQ(c.iResult == 0, out.bWritten);
        if (c.iResult == 0) {
            EXPECT_TRUE(out.bStable);
            EXPECT_EQ(strMine, out.strEtag);
            EXPECT_EQ(4, out.llSize);
        }
        // A version found changed by the HEAD is refused before any byte is sent.
        if (c.cond.eKind == UploadCondition::SameObject && c.iResult != 0) {
            EXPECT_EQ(llPuts, testcloud::Counter(s.u, std::string("proxy:PUT ") + (c.pszPath + 1)));
        }
    }
}

// A file written while its upload streams: the object holds what was sent (its ETag is the
// digest of those bytes), and the outcome says the file is no longer that version.
TEST(RemoteUpload, AFileChangedWhileItStreamsIsNotTakenAsUploaded)
{
    Session s;
    ASSERT_TRUE(s.Open(true));
    std::string strSrc = s.Home() + "/rec.bin";
    std::string strFirst = remotetest::Pattern(4 << 20);
    ASSERT_TRUE(remotetest::WriteFile(strSrc, strFirst));
    testcloud::ProxyFault hold;
    hold.object = "rec.bin";
    hold.method = "PUT";
    hold.direction = "request";
    hold.hold = "put";
    hold.hold_after = 1000;
    ASSERT_EQ(0, testcloud::AddProxyFault(s.u, hold));

    int iRet = 1;
    UploadOutcome out;
    std::thread upload(
        [&] { iRet = s.apFSM->PutChecked(strSrc.c_str(), "/rec.bin", nullptr, UploadCondition(), &out); });
    for (int i = 0; i < 600 && testcloud::Held(s.u, "put") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, testcloud::Held(s.u, "put"));
    {
        FILE *pf = fopen(strSrc.c_str(), "ab");  // the recording goes on
        ASSERT_NE(nullptr, pf);
        fputs("more", pf);
        fclose(pf);
    }
    ASSERT_EQ(0, testcloud::ReleaseProxyGate(s.u, "put"));
    upload.join();

    EXPECT_EQ(0, iRet);
    EXPECT_TRUE(out.bWritten);
    EXPECT_FALSE(out.bStable);
    EXPECT_EQ((long long)strFirst.size(), out.llSize);
    EXPECT_EQ((long long)strFirst.size() + 4, out.idAfter.llSize);
    std::string strStored = testcloud::SwiftGet(s.u, "rec.bin").body;
    EXPECT_EQ(strFirst, strStored);
    EXPECT_EQ(s.apFSM->GetFileInfo("/rec.bin")->getSha1(), out.strEtag);
}

// An upload sent again from its start (a kept connection the server had closed) digests its
// bytes afresh: what was digested before, inline or on the helper thread, is forgotten.
TEST(RemoteUpload, DigestStartsOverWithTheBody)
{
    const std::string strBig((size_t)FileTransData::kInlineDigest + 4096, 'x');
    for (const std::string *pBefore : {&strBig, (const std::string *)nullptr}) {
        SCOPED_TRACE(pBefore ? "past the inline digest" : "inline");
        FileTransData digest;
        std::string strFirst = pBefore ? *pBefore : std::string("partly sent");
        ASSERT_EQ(0, digest.Sha1_Update(strFirst.data(), (int)strFirst.size()));
        ASSERT_EQ(0, digest.Restart());
        ASSERT_EQ(0, digest.Sha1_Update("abc", 3));
        char szDigest[33];
        ASSERT_EQ(0, digest.Get_Sha1(szDigest, sizeof(szDigest)));
        EXPECT_STREQ("900150983CD24FB0D6963F7D28E17F72", szDigest);
    }
}

TEST(RemoteUpload, FreeSpaceFigureIsReusedWhileItCoversTheUploads)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    std::string strSrc = s.Home() + "/small.bin";
    ASSERT_TRUE(remotetest::WriteFile(strSrc, remotetest::Pattern(3000)));
    ASSERT_EQ(0, testcloud::SetQuota(s.u, 100000));
    ASSERT_EQ(0, testcloud::ResetCounters(s.u));

    // Three small uploads inside the quota: one account request serves them all.
    for (const char *pszName : {"/s1.bin", "/s2.bin", "/s3.bin"})
        EXPECT_EQ(0, s.apFSM->Put(strSrc.c_str(), pszName, nullptr)) << pszName;
    EXPECT_EQ(1, testcloud::Counter(s.u, "/1.0/account/usage"));

    // An upload the remembered figure does not cover asks again, and a refusal rests on
    // that fresh answer.
    ASSERT_TRUE(remotetest::WriteFile(strSrc, remotetest::Pattern(200000)));
    EXPECT_EQ(kErrNoSpace, s.apFSM->Put(strSrc.c_str(), "/big.bin", nullptr));
    EXPECT_EQ(2, testcloud::Counter(s.u, "/1.0/account/usage"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "big.bin").status);
}

// This process's established TCP connections to a port on 127.0.0.1, by socket inode.
std::set<unsigned long> ConnectionsTo(int iPort)
{
    std::set<unsigned long> setMine;
    if (DIR *pDir = opendir("/proc/self/fd")) {
        while (struct dirent *pEnt = readdir(pDir)) {
            char szLink[64] = {0};
            std::string strFd = std::string("/proc/self/fd/") + pEnt->d_name;
            unsigned long iInode = 0;
            if (readlink(strFd.c_str(), szLink, sizeof(szLink) - 1) > 0 &&
                sscanf(szLink, "socket:[%lu]", &iInode) == 1)
                setMine.insert(iInode);
        }
        closedir(pDir);
    }
    std::set<unsigned long> setOut;
    std::ifstream in("/proc/self/net/tcp");
    std::string strLine;
    std::getline(in, strLine);  // header
    while (std::getline(in, strLine)) {
        char szLocal[64], szRemote[64], szState[8];
        unsigned long iInode = 0;
        if (sscanf(strLine.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", szLocal, szRemote, szState,
                   &iInode) != 4)
            continue;
        const char *pszPort = strchr(szRemote, ':');
        if (pszPort && strtol(pszPort + 1, nullptr, 16) == iPort && strcmp(szState, "01") == 0 &&
            setMine.count(iInode))
            setOut.insert(iInode);
    }
    return setOut;
}

// Storage requests one after the other go over one kept connection instead of one each:
// folder creation, lookup, upload, download and deletion.
TEST(RemoteConnections, StorageRequestsInARowShareOneConnection)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    int iPort = 0;
    ASSERT_EQ(1, sscanf(s.u.storage_url.c_str(), "http://127.0.0.1:%d/", &iPort));
    std::string strLocal = s.Home() + "/up.txt";
    ASSERT_TRUE(remotetest::WriteFile(strLocal, "uploaded"));

    ASSERT_EQ(0, s.apFSM->Mkdir("/c"));
    std::set<unsigned long> setFirst = ConnectionsTo(iPort);
    ASSERT_EQ(1u, setFirst.size());
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/c");
    ASSERT_NE(nullptr, apEntry);
    EXPECT_EQ(setFirst, ConnectionsTo(iPort)) << "lookup";
    ASSERT_EQ(0, s.apFSM->Put(strLocal.c_str(), "/c/up.txt", nullptr));
    EXPECT_EQ(setFirst, ConnectionsTo(iPort)) << "upload";
    char *pszTemp = nullptr;
    ASSERT_EQ(0, s.apFSM->Get("/c/up.txt", nullptr, &pszTemp));
    EXPECT_EQ("uploaded", remotetest::ReadFile(pszTemp));
    s.apFSM->CleanTempFile(pszTemp);
    free(pszTemp);
    EXPECT_EQ(setFirst, ConnectionsTo(iPort)) << "lookup and download";
    EXPECT_EQ(0, s.apFSM->Remove("/c/up.txt"));
    EXPECT_EQ(setFirst, ConnectionsTo(iPort)) << "deletion";
}

TEST(RemoteFolders, MkdirAndRemoveAreIdempotent)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    EXPECT_EQ(0, s.apFSM->Mkdir("/new folder"));
    EXPECT_EQ(0, s.apFSM->Mkdir("/new folder"));  // already there: still 0
    testcloud::HttpResult head = testcloud::SwiftHead(s.u, "new folder");
    EXPECT_EQ(200, head.status);
    EXPECT_EQ("application/directory", head.header("content-type"));
    std::unique_ptr<VapraApiFile> apEntry = s.apFSM->GetFileInfo("/new folder");
    ASSERT_NE(nullptr, apEntry);
    EXPECT_TRUE(apEntry->isFolder());

    // Deleting the one object named, with its time-map entry; a missing object is removed too.
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "new folder/f.txt", "f").ok());
    ASSERT_EQ(0, VapraApiFSM::SetRemoteModifyTime("/new folder/f.txt", "H", 1));
    EXPECT_EQ(0, s.apFSM->Remove("/new folder/f.txt"));
    EXPECT_EQ(1, VapraApiFSM::GetRemoteModifyTime("/new folder/f.txt", "H", 1));  // entry gone
    EXPECT_EQ(0, s.apFSM->Remove("/new folder/f.txt"));
    EXPECT_EQ(0, s.apFSM->Remove("/never existed"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "new folder/f.txt").status);
    EXPECT_EQ(200, testcloud::SwiftHead(s.u, "new folder").status);

    // The name as it is: a ".." component never makes the request reach another object.
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "b.txt", "b").ok());
    ASSERT_TRUE(testcloud::SwiftPut(s.u, "a/../b.txt", "odd").ok());
    EXPECT_EQ(0, s.apFSM->Remove("/a/../b.txt"));
    EXPECT_EQ(404, testcloud::SwiftHead(s.u, "a/../b.txt").status);
    EXPECT_EQ("b", testcloud::SwiftGet(s.u, "b.txt").body);
}

TEST(RemoteFolders, TemporaryFolderIsPreparedAndCleared)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    ASSERT_EQ(0, Vapra_MakeDirs((s.strTemp + "/old/deeper").c_str()));
    ASSERT_TRUE(remotetest::WriteFile(s.strTemp + "/old/deeper/x", "x"));
    ASSERT_TRUE(remotetest::WriteFile(s.strTemp + "/.keep", "k"));
    std::string strOutside = s.Home() + "/outside";
    ASSERT_TRUE(remotetest::WriteFile(strOutside, "o"));
    ASSERT_EQ(0, symlink(strOutside.c_str(), (s.strTemp + "/link").c_str()));
    std::vector<char> buf(s.strTemp.begin(), s.strTemp.end());
    buf.push_back('\0');
    EXPECT_EQ(0, s.apFSM->SetTempDir(buf.data()));
    EXPECT_FALSE(remotetest::Exists(s.strTemp + "/old"));
    EXPECT_FALSE(remotetest::Exists(s.strTemp + "/link"));
    EXPECT_TRUE(remotetest::Exists(s.strTemp + "/.keep"));
    EXPECT_TRUE(remotetest::Exists(strOutside));  // a link is removed, never followed
    char szEmpty[] = "";
    EXPECT_EQ(kErrInvalid, s.apFSM->SetTempDir(szEmpty));
    EXPECT_EQ(kErrInvalid, s.apFSM->SetTempDir(nullptr));
}

}  // namespace
