// The control tool against the test cloud's OAuth emulator: a login with a real authorisation
// code leaves the user an auth.json of their own (0600) and nothing in root's temporary
// folder, a failed login keeps the old one, a user's planted links cannot redirect root's
// write, and userinfo prints the account document.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "ctl_support.h"
#include "test_users.h"
#include "testcloud.h"
#include "vapra_errors.h"
#include "vapra_lib.h"

using ctltest::AppRoot;
using ctltest::ReadFile;
using ctltest::Run;
using ctltest::RunResult;
using ctltest::WriteFileAs;
using testusers::TestUser;

namespace {

RunResult Ctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{ctltest::BuildDir() + "/vapractl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

struct stat LStat(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    lstat(path.c_str(), &st);
    return st;
}

// The refresh token stored in an auth.json text ("" when there is none).
std::string RefreshTokenOf(const std::string &text)
{
    json_object *doc = json_tokener_parse(text.c_str());
    json_object *v = nullptr;
    std::string token;
    if (doc && json_object_object_get_ex(doc, "refresh_token", &v) && json_object_is_type(v, json_type_string))
        token = json_object_get_string(v);
    json_object_put(doc);
    return token;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A fresh empty folder as $TMPDIR for the programs run in the scope; the old value after it.
class ScratchTmpDir
{
public:
    ScratchTmpDir()
    {
        const char *old = getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        std::string pattern = std::string(old && *old ? old : "/tmp") + "/vt_logintmp.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) {
            path_ = buf.data();
            setenv("TMPDIR", path_.c_str(), 1);
        }
    }
    ~ScratchTmpDir()
    {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (!path_.empty())
            Run({"rm", "-rf", "--", path_});
    }
    const std::string &path() const { return path_; }

private:
    bool had_ = false;
    std::string old_;
    std::string path_;
};

class VapractlCloud : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testcloud::Available()) << "the test cloud is not running";
        root_.reset(new AppRoot(testcloud::DeployConf()));
        ASSERT_TRUE(root_->ok()) << root_->error();
    }
    void TearDown() override { root_.reset(); }
    std::unique_ptr<AppRoot> root_;
};

}  // namespace

TEST_F(VapractlCloud, LoginStoresTheUsersOwnAuthFile)
{
    TestUser plain("login");
    TestUser quoted("lo'g$in");
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_TRUE(quoted.ok()) << quoted.error();
    // A home whose path needs quoting as well.
    std::string qhome = quoted.home().substr(0, quoted.home().rfind('/')) + "/my 'home' $PWD";
    ASSERT_EQ(0, mkdir(qhome.c_str(), 0755));
    ASSERT_EQ(0, chown(qhome.c_str(), quoted.uid(), quoted.gid()));
    ASSERT_EQ(0, ctltest::Run({"usermod", "-d", qhome, quoted.name()}).status);

    struct Case {
        const TestUser *u;
        std::string home;
    } cases[] = {{&plain, plain.home()}, {&quoted, qhome}};
    // The code exchange's answer (the refresh token) passes through a private folder of root's
    // in $TMPDIR: nothing of it may stay there, whether the exchange worked or not.
    ScratchTmpDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    for (const Case &c : cases) {
        const std::string &name = c.u->name();
        testcloud::User cu = testcloud::NewUser();
        ASSERT_TRUE(cu.ok());
        RunResult r = Ctl({"login", name, cu.code});
        EXPECT_EQ(0, r.status) << name << "\n" << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(Entries(tmp.path()).empty()) << name;

        std::string dir = c.home + "/.vapra";
        struct stat st = LStat(dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(c.u->uid(), st.st_uid) << name;  // made by the user, not by root
        st = LStat(dir + "/auth.json");
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(c.u->uid(), st.st_uid) << name;
        EXPECT_EQ(c.u->gid(), st.st_gid) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
        std::string token = RefreshTokenOf(ReadFile(dir + "/auth.json"));
        EXPECT_FALSE(token.empty()) << name;
        bool login = false;
        EXPECT_EQ(0, Check_Login(name.c_str(), &login));
        EXPECT_TRUE(login) << name;

        // The code is spent: a second exchange fails (-129) and the stored login stays.
        r = Ctl({"login", name, cu.code});
        EXPECT_EQ(kErrNoRefreshToken & 0xff, r.status) << r.err;
        EXPECT_TRUE(Entries(tmp.path()).empty()) << name;
        EXPECT_EQ(token, RefreshTokenOf(ReadFile(dir + "/auth.json"))) << name;
    }
}

TEST_F(VapractlCloud, LoginThroughPlantedLinksStaysInTheUsersFolder)
{
    TestUser victim("lvictim");
    TestUser mallory("lmallory");
    ASSERT_TRUE(victim.ok()) << victim.error();
    ASSERT_TRUE(mallory.ok()) << mallory.error();
    std::string vdir = victim.home() + "/.vapra";
    ASSERT_EQ(0, mkdir(vdir.c_str(), 0700));
    ASSERT_EQ(0, chown(vdir.c_str(), victim.uid(), victim.gid()));
    ASSERT_TRUE(WriteFileAs(vdir + "/auth.json", "victim auth", victim.uid(), victim.gid(), 0600));
    std::string rootfile = root_->path() + "/root-only";
    ASSERT_TRUE(WriteFileAs(rootfile, "root only", 0, 0, 0600));

    // .vapra is a link to the victim's folder: the login fails, nothing of the victim changes.
    std::string mdir = mallory.home() + "/.vapra";
    ASSERT_EQ(0, symlink(vdir.c_str(), mdir.c_str()));
    ASSERT_EQ(0, lchown(mdir.c_str(), mallory.uid(), mallory.gid()));
    testcloud::User cu = testcloud::NewUser();
    ASSERT_TRUE(cu.ok());
    RunResult r = Ctl({"login", mallory.name(), cu.code});
    EXPECT_NE(0, r.status);
    EXPECT_EQ("victim auth", ReadFile(vdir + "/auth.json"));
    struct stat st = LStat(vdir + "/auth.json");
    EXPECT_EQ(victim.uid(), st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // auth.json is a link to a root file: the link is replaced inside mallory's own folder.
    ASSERT_EQ(0, unlink(mdir.c_str()));
    ASSERT_EQ(0, mkdir(mdir.c_str(), 0755));
    ASSERT_EQ(0, chown(mdir.c_str(), mallory.uid(), mallory.gid()));
    ASSERT_EQ(0, symlink(rootfile.c_str(), (mdir + "/auth.json").c_str()));
    cu = testcloud::NewUser();
    ASSERT_TRUE(cu.ok());
    r = Ctl({"login", mallory.name(), cu.code});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("root only", ReadFile(rootfile));
    st = LStat(rootfile);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    st = LStat(mdir + "/auth.json");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mallory.uid(), st.st_uid);
    EXPECT_FALSE(RefreshTokenOf(ReadFile(mdir + "/auth.json")).empty());
}

TEST_F(VapractlCloud, UserInfoPrintsTheAccountDocument)
{
    TestUser u("uinfo");
    ASSERT_TRUE(u.ok()) << u.error();

    // Not logged in: the member is null and the result is -2.
    RunResult r = Ctl({"userinfo", u.name()});
    EXPECT_EQ(kErrNoFile & 0xff, r.status) << r.err;
    json_object *doc = json_tokener_parse(r.out.c_str());
    ASSERT_NE(nullptr, doc) << r.out;
    json_object *info = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(doc, "userinfo", &info));
    EXPECT_EQ(nullptr, info);
    json_object_put(doc);

    testcloud::User cu = testcloud::NewUser();
    ASSERT_TRUE(cu.ok());
    ASSERT_EQ(0, Ctl({"login", u.name(), cu.code}).status);
    r = Ctl({"userinfo", u.name()});
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_NE('\n', r.out.back());
    doc = json_tokener_parse(r.out.c_str());
    ASSERT_NE(nullptr, doc) << r.out;
    EXPECT_EQ(1, json_object_object_length(doc));
    ASSERT_TRUE(json_object_object_get_ex(doc, "userinfo", &info)) << r.out;
    ASSERT_TRUE(json_object_is_type(info, json_type_object)) << r.out;
    json_object *v = nullptr;
    for (const char *key : {"first_name", "last_name", "link", "name", "quota", "available"})
        EXPECT_TRUE(json_object_object_get_ex(info, key, &v)) << key << " in " << r.out;
    ASSERT_TRUE(json_object_object_get_ex(info, "name", &v));
    EXPECT_EQ(cu.email, json_object_get_string(v));
    json_object_put(doc);

    // The token cache the account requests left behind belongs to the user, not to root.
    std::string dir = u.home() + "/.vapra";
    for (const char *f : {"access_token.json", "access_token.json.lock"}) {
        struct stat st = LStat(dir + "/" + f);
        if (st.st_mode != 0) {
            EXPECT_EQ(u.uid(), st.st_uid) << f;
        }
    }
}
