// File and name helpers: the exclusion rule, the content digest (checked against md5sum),
// conflict names and renaming, the write-access probe run as a real test user, and the
// crypto lock table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "fsmanagement.h"
#include "test_users.h"
#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

// Entry with a fixed name and path.
class FakeEntry : public File
{
public:
    // Name and path are passed separately, so a case can meet a rule on the name and a rule on the
    // path independently. The parent is "/" whatever path is given, and the ID is the path itself.
    FakeEntry(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
    const char *getName() override { return name_.c_str(); }
    long long getSize() override { return 0; }
    long long getTime() override { return 0; }
    long long getModifiedTimeMS() override { return 0; }
    const char *getParentPath() override { return "/"; }
    const char *getFullPath() override { return path_.c_str(); }
    const char *getID() override { return path_.c_str(); }

private:
    // The getters hand out pointers into these strings, so a pointer is valid only while its entry
    // lives.
    std::string name_, path_;
};

// Owns a new folder under /tmp and removes it with its contents on destruction, so a test that
// leaves early through a failed ASSERT needs no extra step. Keep one object per folder: a copy
// would remove the same tree when it goes out of scope.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char buf[] = "/tmp/vapra_fh.XXXXXX";
        path_ = mkdtemp(buf) ? buf : "";
        // mkdtemp creates the folder with mode 0700. Without the wider mode the test user could
        // not even enter it, and the access probe would fail for that reason instead of the rights
        // on the file.
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() { testusers::RemoveTree(path_); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &content)
{
    // An existing file is emptied first. The stream closes when the function returns, so the
    // content is in the file before the caller reads or hashes it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string &path)
{
    // A missing file gives an empty string, the same as an empty file; use Exists where the
    // difference matters.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a dangling symlink counts as existing. stat would follow
    // the link and report it as absent.
    return lstat(path.c_str(), &st) == 0;
}

// Reference digest from the md5sum tool, turned to upper case because md5sum prints lower-case
// digits while the function under test returns upper case.
std::string Md5sumOf(const std::string &path)
{
    std::string out;
    EXPECT_EQ(testusers::RunArgv({"md5sum", path}, &out), 0);
    // The digest is the first 32 characters of the line. This holds for paths without a backslash
    // or newline, for which md5sum puts a backslash in front of the line.
    std::string hex = out.substr(0, 32);
    for (char &c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

/* ---------------------------------------------------------------- exclusion */

TEST(IsFileExcluded, RuleTable)
{
    // excluded is the exact return value expected. In most rows the name alone decides; in rows
    // such as "x" under "/a/#Recycle/" the name is harmless and the path has to decide.
    struct Case {
        const char *name;
        const char *path;
        int excluded;
    } cases[] = {
        // The configuration folder, wherever a sync folder around a home folder meets it.
        {".vapra", "/.vapra", 1},
        {".vapra", "/homes/ann/.vapra", 1},
        {".VAPRA", "/.VAPRA", 1},
        {"auth.json", "/.vapra/auth.json", 1},
        {"test.db", "/ann/.Vapra/test.db", 1},
        {".vapra2", "/.vapra2", 0},
        {"x.vapra", "/x.vapra", 0},
        {"#Recycle", "/#Recycle", 1},
        {"#RECYCLE", "/a/#RECYCLE", 1},  // the name rule ignores case
        {"x", "/a/#Recycle/x", 1},
        {"x", "/a/#recycle/x", 0},  // the path rule is exact case
        {"#Recycle2", "/#Recycle2", 0},
        {".cache", "/.cache", 1},
        {".Cache", "/b/.Cache", 1},
        {"y", "/b/.cache/sub/y", 1},
        {"y", "/b/.Cache/y", 0},
        {".desktop.ini", "/d/.desktop.ini", 1},
        {".DESKTOP.INI", "/.DESKTOP.INI", 1},
        {"thumbs.db", "/thumbs.db", 1},
        {"THUMBS.DB", "/p/THUMBS.DB", 1},
        {"thumbs.db.txt", "/thumbs.db.txt", 0},
        {"a:b", "/a:b", 1},
        {"a?b", "/a?b", 1},
        {"a*b", "/a*b", 1},
        {"a<b", "/a<b", 1},
        {"a>b", "/a>b", 1},
        {"a|b", "/a|b", 1},
        {"a\\b", "/a\\b", 1},
        {"a\"b", "/a\"b", 0},
        {"report.pdf", "/docs/report.pdf", 0},
        {"caf\xC3\xA9 #1.txt", "/caf\xC3\xA9 #1.txt", 0},
    };
    for (const Case &c : cases) {
        FakeEntry entry(c.name, c.path);
        EXPECT_EQ(IsFileExcluded(&entry), c.excluded) << c.path;
    }
}

TEST(IsFileExcluded, LogsExcludedPath)
{
    FakeEntry entry("thumbs.db", "/p/thumbs.db");
    // The capture redirects the stderr descriptor, so it sees C and C++ output alike. It has to be
    // ended before another one starts.
    testing::internal::CaptureStderr();
    IsFileExcluded(&entry);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Excluded true /p/thumbs.db\n"), std::string::npos);
}

/* ---------------------------------------------------------------- digest */

const char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

// Runs both overloads, one reporting through a double and one through a ProgressStatus. The digest
// is an MD5 in upper-case hex, 32 digits, despite the function's name.
TEST(GetFileSha1, EmptyFileBothForms)
{
    TempDir dir;
    std::string path = dir / "empty";
    WriteFile(path, "");

    char digest[41] = {};
    // Starts at a value other than 0, so that the reset to 0.0 is visible for a file that has no
    // block to report.
    double progress = 0.5;
    ASSERT_EQ(Get_File_Sha1(path.c_str(), digest, sizeof(digest), &progress), 0);
    EXPECT_STREQ(digest, kEmptyMd5);
    EXPECT_EQ(progress, 0.0);

    ProgressStatus ps;
    // Nonzero start values show which fields the call writes: iTotal becomes the file size 0,
    // while iCurrent keeps its 7.
    ps.iTotal = 7;
    ps.iCurrent = 7;
    // Emptied so that the second comparison cannot pass on the digest left by the first call.
    memset(digest, 0, sizeof(digest));
    ASSERT_EQ(Get_File_Sha1(path.c_str(), digest, sizeof(digest), &ps), 0);
    EXPECT_STREQ(digest, kEmptyMd5);
    EXPECT_EQ(ps.iTotal, 0);
    EXPECT_EQ(ps.iCurrent, 7);  // no block read, so no progress written
}

TEST(GetFileSha1, LargeFileMatchesMd5sumWithProgress)
{
    TempDir dir;
    std::string path = dir / "big.bin";
    // Several megabytes and not a multiple of any block size.
    std::string data(5 * 1024 * 1024 + 12345, '\0');
    // The fixed seed gives the same 5,255,225 bytes (5 * 1048576 + 12345) on every run, so a
    // failure can be repeated.
    std::mt19937 rng(42);
    for (char &c : data)
        c = static_cast<char>(rng());
    WriteFile(path, data);
    std::string expected = Md5sumOf(path);

    char digest[41];
    double progress = 0;
    ASSERT_EQ(Get_File_Sha1(path.c_str(), digest, sizeof(digest), &progress), 0);
    EXPECT_EQ(std::string(digest), expected);
    // Compared exactly: after the last block the progress has to be a full 1.0. This overload
    // counts from 0 to 1, while GetPercentage below counts to 100.
    EXPECT_EQ(progress, 1.0);

    ProgressStatus ps;
    // A buffer larger than the 41-byte minimum is accepted too.
    char digest2[64];
    ASSERT_EQ(Get_File_Sha1(path.c_str(), digest2, sizeof(digest2), &ps), 0);
    EXPECT_EQ(std::string(digest2), expected);
    EXPECT_EQ(ps.iTotal, static_cast<int64_t>(data.size()));
    EXPECT_EQ(ps.iCurrent, static_cast<int64_t>(data.size()));
    EXPECT_DOUBLE_EQ(ps.GetPercentage(), 100.0);
}

TEST(GetFileSha1, FailuresLeaveBufferUnchanged)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "abc");
    std::string missing = dir / "missing";

    char digest[41];
    // Forty Z characters with a terminator make a pattern that no digest could produce, so any
    // write by a failing call shows in the comparison.
    memset(digest, 'Z', sizeof(digest));
    digest[40] = '\0';
    const std::string untouched(digest);

    // Length 40 is refused before the file is opened: a missing file still gives -22.
    double progress = 0.7;
    EXPECT_EQ(Get_File_Sha1(missing.c_str(), digest, 40, &progress), kErrInvalid);
    // The progress is reset from 0.7 even though the call is refused.
    EXPECT_EQ(progress, 0.0);
    ProgressStatus ps;
    // This file exists, so the length of 40 is the sole reason for the refusal.
    EXPECT_EQ(Get_File_Sha1(path.c_str(), digest, 40, &ps), kErrInvalid);
    EXPECT_EQ(std::string(digest), untouched);

    // With 41 bytes the call gets as far as opening the file, and the open error comes back as a
    // negative errno.
    EXPECT_EQ(Get_File_Sha1(missing.c_str(), digest, 41, &ps), -ENOENT);
    EXPECT_EQ(std::string(digest), untouched);

    // A folder opens but cannot be read.
    EXPECT_EQ(Get_File_Sha1(dir.path().c_str(), digest, 41, &progress), -1);
    EXPECT_EQ(std::string(digest), untouched);

    // Null progress pointers only disable reporting.
    EXPECT_EQ(Get_File_Sha1(path.c_str(), digest, 41, static_cast<double *>(nullptr)), 0);
    EXPECT_STREQ(digest, "900150983CD24FB0D6963F7D28E17F72");
    // A plain nullptr would fit both pointer overloads, so the cast chooses which one is called.
    EXPECT_EQ(Get_File_Sha1(path.c_str(), digest, 41, static_cast<ProgressStatus *>(nullptr)), 0);
    EXPECT_STREQ(digest, "900150983CD24FB0D6963F7D28E17F72");
}

/* ---------------------------------------------------------------- conflict names */

TEST(GetNextFileName, WorkedExamplesSeparateAndSameBuffer)
{
    // The counter belongs to the base, before the last dot: "archive.tar.gz" splits into
    // "archive.tar" and ".gz". In "photo(007).jpg" the counter reads as 7 and grows to 8, losing
    // its zeros. In "x(1)y.txt" the bracket does not end the base, so a new "(1)" is added.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"report.pdf", "report(1).pdf"},
        {"report(1).pdf", "report(2).pdf"},
        {"report(9).pdf", "report(10).pdf"},
        {"archive.tar.gz", "archive.tar(1).gz"},
        {"notes(2)", "notes(3)"},
        {"README", "README(1)"},
        {"photo(007).jpg", "photo(8).jpg"},
        {".profile", "(1).profile"},
        {"draft.", "draft(1)."},
        {"a(1).b(2).txt", "a(1).b(3).txt"},
        {"", "(1)"},
        {"x(1)y.txt", "x(1)y(1).txt"},
        {"caf\xC3\xA9 (2).txt", "caf\xC3\xA9 (3).txt"},
        {"a.b\\c", "a.b\\c(1)"},  // a backslash is never part of the extension
        // A counter that cannot grow within an int stays in the base.
        {"big(2147483647).txt", "big(2147483647)(1).txt"},
        {"big(99999999999999999999)", "big(99999999999999999999)(1)"},
        {"big(2147483646).txt", "big(2147483647).txt"},
    };
    for (const Case &c : cases) {
        char next[256];
        ASSERT_EQ(GetNextFileName(c.in, next, sizeof(next)), 0) << c.in;
        EXPECT_STREQ(next, c.out) << c.in;

        // The second round uses one buffer for input and output, so the function must have
        // finished with the old name before it writes the new one.
        char same[256];
        snprintf(same, sizeof(same), "%s", c.in);
        ASSERT_EQ(GetNextFileName(same, same, sizeof(same)), 0) << c.in;
        EXPECT_STREQ(same, c.out) << c.in;
    }
}

TEST(GetNextFileName, RefusesNullAndTooSmallBuffer)
{
    char next[16] = "unchanged";
    EXPECT_EQ(GetNextFileName(nullptr, next, sizeof(next)), -1);
    EXPECT_EQ(GetNextFileName("a.txt", nullptr, 16), -1);
    // "a(1).txt" needs 9 bytes: a cut name would drop the extension.
    EXPECT_EQ(GetNextFileName("a.txt", next, 8), -1);
    // None of the refused calls may touch the buffer, not even with a partial name.
    EXPECT_STREQ(next, "unchanged");
    EXPECT_EQ(GetNextFileName("a.txt", next, 9), 0);
    EXPECT_STREQ(next, "a(1).txt");
}

TEST(RenameFile, TakesFirstFreeCounter)
{
    TempDir dir;
    WriteFile(dir / "x.txt", "mine");
    WriteFile(dir / "x(1).txt", "one");
    WriteFile(dir / "x(2).txt", "two");
    // x(1) and x(2) are taken, so the counter runs on to 3. The contents checked below prove that
    // the two existing files were not overwritten.
    ASSERT_EQ(RenameFile((dir / "x.txt").c_str()), 0);
    EXPECT_FALSE(Exists(dir / "x.txt"));
    EXPECT_EQ(ReadFile(dir / "x(3).txt"), "mine");
    EXPECT_EQ(ReadFile(dir / "x(1).txt"), "one");
    EXPECT_EQ(ReadFile(dir / "x(2).txt"), "two");

    // A dangling symlink occupies its name too.
    WriteFile(dir / "y", "y");
    // The link target does not exist, so an existence check that follows links would take y(1) for
    // free.
    ASSERT_EQ(symlink("/nonexistent/target", (dir / "y(1)").c_str()), 0);
    ASSERT_EQ(RenameFile((dir / "y").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "y(2)"), "y");
}

TEST(RenameFile, MissingFileFailsAndCreatesNothing)
{
    TempDir dir;
    EXPECT_EQ(RenameFile((dir / "gone.txt").c_str()), -ENOENT);
    EXPECT_FALSE(Exists(dir / "gone(1).txt"));
}

/* ---------------------------------------------------------------- access probe */

class CheckAccessRight : public testing::Test
{
protected:
    // One user serves the whole suite. Each test checks ok() first, so a user that could not be
    // created shows up with its error text.
    static void SetUpTestSuite() { user_ = new testusers::TestUser("access"); }
    static void TearDownTestSuite()
    {
        delete user_;
        user_ = nullptr;
    }
    static testusers::TestUser *user_;
};
testusers::TestUser *CheckAccessRight::user_ = nullptr;

TEST_F(CheckAccessRight, WritableAndNonWritablePaths)
{
    ASSERT_TRUE(user_->ok()) << user_->error();

    std::string own = user_->home() + "/own.txt";
    WriteFile(own, "x");
    // The test process created the file, so it is handed to the test user before the probe runs
    // with that user's rights.
    ASSERT_EQ(chown(own.c_str(), user_->uid(), user_->gid()), 0);
    // Access and modification time are set to second 1000, far in the past, so a touch is
    // recognised by any later st_mtime.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, own.c_str(), old, 0), 0);
    EXPECT_EQ(Check_Access_Right(user_->name().c_str(), own.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);  // touched with the user's rights

    TempDir rootDir;  // owned by root, mode 0755
    std::string rootFile = rootDir / "root.txt";
    WriteFile(rootFile, "x");
    // Sets the mode independently of the umask: users other than the owner may read the file but
    // not write it.
    chmod(rootFile.c_str(), 0644);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Check_Access_Right(user_->name().c_str(), rootFile.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("touch return error\n"), std::string::npos);
    // Creating a file needs write permission on the folder, which mode 0755 gives to its owner
    // alone.
    EXPECT_EQ(Check_Access_Right(user_->name().c_str(), (rootDir / "new.txt").c_str()), -1);
    EXPECT_FALSE(Exists(rootDir / "new.txt"));

    // Root itself could touch anything: the result must come from the user's rights.
    EXPECT_EQ(Check_Access_Right("vt_no_such_user_here", own.c_str()), -1);
}

TEST_F(CheckAccessRight, ShellCharactersStayOneWord)
{
    ASSERT_TRUE(user_->ok()) << user_->error();
    // Injected commands would run in the current folder: make it one we can inspect.
    TempDir markers;
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(markers.path().c_str()), 0);

    // Each name is a legal file name that a shell would split or expand if it were pasted unquoted
    // into a command; m1 to m3 would then appear as files.
    const std::string names[] = {
        "it's here", "$(touch m1)", "`touch m2`", "a b  c;touch m3;'\"$HOME\"'", "-n",
    };
    for (const std::string &name : names) {
        std::string path = user_->home() + "/" + name;
        EXPECT_EQ(Check_Access_Right(user_->name().c_str(), path.c_str()), 0) << name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << name;  // touch created exactly this name
        // Ownership by the test user shows that the file was created with that user's rights and
        // not with those of the test process.
        EXPECT_EQ(st.st_uid, user_->uid()) << name;
    }

    // A user name is one word as well.
    std::string own = user_->home() + "/it's here";
    // Taken as one word, "name root" is no existing user. Split in two, it would start with a
    // valid one.
    EXPECT_EQ(Check_Access_Right((user_->name() + " root").c_str(), own.c_str()), -1);
    EXPECT_EQ(Check_Access_Right("x; touch m4", own.c_str()), -1);

    for (const char *marker : {"m1", "m2", "m3", "m4"}) {
        // Both folders are searched because a shell started for the user may run in the home
        // folder instead of the current one.
        EXPECT_FALSE(Exists(markers / marker)) << marker;
        EXPECT_FALSE(Exists(user_->home() + "/" + marker)) << marker;
    }
    ASSERT_EQ(chdir(oldCwd), 0);
}

/* ---------------------------------------------------------------- crypto locks */

TEST(CryptoLocks, InitOnceKillOnce)
{
    // The second Init must find the table in place: the message about the number of locks may
    // appear a single time.
    testing::internal::CaptureStderr();
    Init_Crypto_Locks();
    Init_Crypto_Locks();
    std::string log = testing::internal::GetCapturedStderr();
    size_t first = log.find("CRYPTO_num_locks ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("CRYPTO_num_locks ", first + 1), std::string::npos);
    // By OpenSSL's convention the value 1 in the mode asks to lock and a mode without it unlocks,
    // so lock 0 is taken and given back before the table goes away.
    lock_callback(1, 0, __FILE__, __LINE__);
    lock_callback(0, 0, __FILE__, __LINE__);
    Kill_Crypto_Locks();
    // A second Kill has to be harmless, since the table is already gone.
    Kill_Crypto_Locks();
    lock_callback(1, 0, __FILE__, __LINE__);  // no table: nothing happens
}

}  // namespace
