// The sync settings file: the load rules as a table of files, bad input of every kind, the
// saved layout (sorted, duplicates collapsed) and saving through a temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

// Gives each test its own folder under /tmp, holding a "sync" subfolder to serve as local_root and
// a path for the settings file. The file itself does not exist until a test writes or saves it,
// which the tests for a missing file and for a refused save depend on.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp() writes the final name over
        // the X characters.
        char szDir[] = "/tmp/vapra_settings_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strDir = szDir;
        strFile = strDir + "/vapra_setting.json";
        mkdir((strDir + "/sync").c_str(), 0755);
    }
    void TearDown() override
    {
        // The path is quoted for the shell and the finished command goes in as the argument of
        // "%s", so a percent sign in it would not be read as a format.
        std::string strCmd = "rm -rf " + Host_Shell_Quote(strDir.c_str());
        int iStatus = 0;
        Host_Run_Command(&iStatus, "%s", strCmd.c_str());
    }
    void Write(const std::string &strText)
    {
        // Truncates first, so no tail of a longer earlier file remains; binary mode keeps odd
        // bytes as they are.
        std::ofstream out(strFile, std::ios::binary | std::ios::trunc);
        out << strText;
    }
    std::string ReadBack()
    {
        std::ifstream in(strFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A complete valid file body with one member replaced or dropped.
    std::string Body(const std::string &strRoot, const std::string &strOverride = "")
    {
        std::string s = "{\"local_root\":\"" + strRoot +
                        "\",\"size_limit\":10,\"upload_limit\":5,"
                        "\"download_limit\":6,\"upload\":true,\"download\":true,\"delete_remote\":true,"
                        "\"delete_local\":true,\"filter_extname\":[\"*.tmp\"],\"user_def_extname\":[],"
                        "\"filter_path\":[\"/skip\"],\"version\":2";
        // The override brings its own leading comma and comes after the full member list. It may
        // therefore repeat a key: json-c keeps the last value, so "size_limit":10 followed by
        // "size_limit":"12" loads as "12".
        return s + strOverride + "}";
    }

    std::string strDir;
    std::string strFile;
};

// One file to load and what must come of it. fnText gets the sync folder and returns the file's
// text, where an empty string means that no file is written. fnCheck looks at the settings after
// the load, also after a failed one, and is null where the return value says enough.
struct LoadCase {
    const char *pszName;
    std::function<std::string(const std::string &root)> fnText;
    int iExpected;
    std::function<void(Vapra_Setting &)> fnCheck;
};

// Loads each file of the table into a new Vapra_Setting. The error codes fall into groups:
// kErrNoFile for a file that is absent or does not parse as JSON, kErrInvalid for JSON with a
// missing or unusable member, and -1 for a version that is too old.
TEST_F(SettingsTest, LoadRulesTable)
{
    std::string strRoot = strDir + "/sync";
    // Unlike Body(), this adds nothing but the root to the given members, so a case can leave a
    // key out altogether.
    auto Base = [&](const std::string &strMembers) {
        return "{\"local_root\":\"" + strRoot + "\"," + strMembers + "}";
    };
    const std::string kCommon = "\"size_limit\":4096,\"upload_limit\":5,\"download_limit\":6,";
    std::vector<LoadCase> cases = {
        {"complete file",
         [&](const std::string &) {
             // There is no user_def_extname here and the load still succeeds with an empty list,
             // so that key is optional. The repeated "b" collapses in the set.
             return Base(kCommon +
                         "\"upload\":true,\"download\":true,\"delete_remote\":true,\"delete_local\":true,"
                         "\"filter_extname\":[\"b\",\"a\",\"b\"],\"filter_path\":[\"/x\"],\"version\":2");
         },
         0,
         [&](Vapra_Setting &c) {
             EXPECT_STREQ(strRoot.c_str(), c.pszLocalRoot);
             EXPECT_EQ(4096u, c.GetFileSizeLimit());
             EXPECT_EQ(5, c.GetUploadLimit());
             EXPECT_EQ(6, c.GetDownloadLimit());
             EXPECT_TRUE(c.IsLocalDeleteEnabled());
             EXPECT_TRUE(c.IsRemoteDeleteEnabled());
             EXPECT_EQ((std::set<std::string>{"a", "b"}), c.listExExtendName);
             EXPECT_TRUE(c.listUserDefExtendName.empty());
         }},
        {"download off ignores delete_local",
         [&](const std::string &) {
             // delete_local is true in the file but has no effect without downloads.
             return Base(kCommon +
                         "\"upload\":true,\"download\":false,\"delete_remote\":true,\"delete_local\":true,"
                         "\"filter_extname\":[],\"filter_path\":[],\"version\":2");
         },
         0, [](Vapra_Setting &c) { EXPECT_FALSE(c.IsLocalDeleteEnabled()); }},
        {"download off and delete_local missing",
         [&](const std::string &) {
             // With downloads off, delete_local may even be absent; the load must not count it as
             // a missing key.
             return Base(kCommon + "\"upload\":true,\"download\":false,\"delete_remote\":false,"
                                   "\"filter_extname\":[],\"filter_path\":[],\"version\":2");
         },
         0, [](Vapra_Setting &c) { EXPECT_FALSE(c.IsLocalDeleteEnabled()); }},
        {"upload off and delete_remote missing",
         [&](const std::string &) {
             // The same rule for the other direction: delete_remote is needed only while uploads
             // are on.
             return Base(kCommon + "\"upload\":false,\"download\":true,\"delete_local\":false,"
                                   "\"filter_extname\":[],\"filter_path\":[],\"version\":2");
         },
         0, [](Vapra_Setting &c) { EXPECT_FALSE(c.IsRemoteDeleteEnabled()); }},
        {"missing filter_path fails after the name lists were replaced",
         [&](const std::string &) {
             // A failed load is not rolled back. Both name lists already hold the file's values
             // when the missing filter_path is noticed, while listExPath still has the "old" put
             // in before the load. A caller must not take the object as unchanged after an error.
             return Base(kCommon +
                         "\"upload\":true,\"download\":true,\"delete_remote\":false,\"delete_local\":false,"
                         "\"filter_extname\":[\"new\"],\"user_def_extname\":[\"u\"],\"version\":2");
         },
         kErrInvalid,
         [](Vapra_Setting &c) {
             EXPECT_EQ((std::set<std::string>{"new"}), c.listExExtendName);
             EXPECT_EQ((std::set<std::string>{"u"}), c.listUserDefExtendName);
             EXPECT_EQ((std::set<std::string>{"old"}), c.listExPath);
         }},
        {"no version loads the values but is too old",
         [&](const std::string &) {
             // The version is judged after the values are taken over: the result is -1, yet the
             // upload limit is 5 and the path list holds "/p". A missing version reads as 0.
             return Base(kCommon +
                         "\"upload\":true,\"download\":true,\"delete_remote\":false,\"delete_local\":false,"
                         "\"filter_extname\":[],\"filter_path\":[\"/p\"]");
         },
         -1,
         [](Vapra_Setting &c) {
             EXPECT_EQ(0, c.GetVersion());
             EXPECT_EQ(5, c.GetUploadLimit());
             EXPECT_EQ((std::set<std::string>{"/p"}), c.listExPath);
         }},
        {"version 1 is too old",
         [&](const std::string &) {
             return Base(kCommon +
                         "\"upload\":true,\"download\":true,\"delete_remote\":false,\"delete_local\":false,"
                         "\"filter_extname\":[],\"filter_path\":[],\"version\":1");
         },
         -1, nullptr},
        {"missing required key", [&](const std::string &) { return Base("\"size_limit\":1"); }, kErrInvalid,
         nullptr},
        {"missing file", [&](const std::string &) { return std::string(); }, kErrNoFile, nullptr},
        {"not JSON", [&](const std::string &) { return std::string("local_root = /x\n"); }, kErrNoFile, nullptr},
        {"truncated", [&](const std::string &) { return Base(kCommon + "\"upload\":true").substr(0, 40); },
         kErrNoFile, nullptr},
        {"trailing garbage", [&](const std::string &r) { return Body(r) + "}}"; }, kErrNoFile, nullptr},
        {"array instead of object", [&](const std::string &) { return std::string("[1,2,3]"); }, kErrInvalid,
         nullptr},
        {"null root value", [&](const std::string &r) { return Body(r, ",\"local_root\":null"); }, kErrInvalid,
         nullptr},
        {"relative root", [&](const std::string &r) { return Body("relative/path"); }, kErrInvalid, nullptr},
        {"filter list is an object",
         [&](const std::string &r) { return Body(r, ",\"filter_extname\":{\"a\":1}"); }, kErrInvalid, nullptr},
        {"filter_path is a string", [&](const std::string &r) { return Body(r, ",\"filter_path\":\"/x\""); },
         kErrInvalid, nullptr},
        {"non-string list elements are skipped",
         [&](const std::string &r) {
             // Elements of other types are passed over one by one and do not fail the list, so
             // five of the six go and "keep" stays.
             return Body(r, ",\"filter_extname\":[null,1,true,{\"x\":1},[\"y\"],\"keep\"]");
         },
         0, [](Vapra_Setting &c) { EXPECT_EQ((std::set<std::string>{"keep"}), c.listExExtendName); }},
        {"wrong scalar types are coerced",
         [&](const std::string &r) {
             // json-c converts scalars on reading: the string "12" becomes 12, "x" becomes 0, and
             // both the number 0 and the empty string become false.
             return Body(r, ",\"size_limit\":\"12\",\"upload_limit\":\"x\",\"upload\":0,\"download\":\"\"");
         },
         0,
         [](Vapra_Setting &c) {
             EXPECT_EQ(12u, c.GetFileSizeLimit());
             EXPECT_EQ(0, c.GetUploadLimit());
             EXPECT_FALSE(c.IsUploadEnabled());
             // Body() sets delete_remote to true, but upload was converted to false, which
             // switches remote deletion off as well.
             EXPECT_FALSE(c.IsRemoteDeleteEnabled());
         }},
        {"negative and huge numbers",
         [&](const std::string &r) {
             // A negative size limit must come out as 0 and not wrap round to a huge unsigned
             // value. The oversized version still has to pass the version check, since the load is
             // expected to return 0.
             return Body(r, ",\"size_limit\":-5,\"upload_limit\":99999999999999999999,\"version\":1e300");
         },
         0, [](Vapra_Setting &c) { EXPECT_EQ(0u, c.GetFileSizeLimit()); }},
        {"non-UTF-8 text",
         [&](const std::string &r) { return Body(r, ",\"filter_extname\":[\"\xff\xfe\xc3\",\"ok\"]"); }, 0,
         [](Vapra_Setting &c) { EXPECT_EQ(2u, c.listExExtendName.size()); }},
        {"huge filter list",
         [&](const std::string &r) {
             std::string strList = "[";
             // The names run from n0 to n4999 and each occurs 20 times, so 100000 elements
             // collapse to 5000 in the set.
             for (int i = 0; i < 100000; ++i)
                 strList += (i ? ",\"n" : "\"n") + std::to_string(i % 5000) + "\"";
             return Body(r, ",\"filter_path\":" + strList + "]");
         },
         0, [](Vapra_Setting &c) { EXPECT_EQ(5000u, c.listExPath.size()); }},
        {"deeply nested value",
         [&](const std::string &r) {
             // The key is one the settings do not use, but json-c's parser limits nesting (32
             // levels by default), so the whole text fails to parse and the result is the same as
             // for a file that is not JSON.
             return Body(r, ",\"extra\":" + std::string(100000, '[') + std::string(100000, ']'));
         },
         kErrNoFile, nullptr},
    };

    for (const LoadCase &lc : cases) {
        SCOPED_TRACE(lc.pszName);
        // The file of the previous case must go first, or the "missing file" case, which writes
        // nothing, would load it.
        unlink(strFile.c_str());
        std::string strText = lc.fnText(strRoot);
        if (!strText.empty())
            Write(strText);
        Vapra_Setting conf;
        // A marker that shows whether Load() replaced the path list: it must survive when
        // filter_path is missing, and be gone after a good load, where the huge list counts 5000
        // and not 5001.
        conf.listExPath.insert("old");
        EXPECT_EQ(lc.iExpected, conf.Load(strFile.c_str()));
        if (lc.fnCheck)
            lc.fnCheck(conf);
    }
}

// Loads a file with unsorted, repeated names, saves it over itself, then checks the result in
// three ways: parsed with json-c, as plain text, and loaded again.
TEST_F(SettingsTest, SaveWritesSortedSetsAndReadsBackEqual)
{
    std::string strRoot = strDir + "/sync";
    Write(Body(strRoot, ",\"filter_extname\":[\"zz\",\"a\",\"zz\",\"M\"],\"user_def_extname\":[\"b\",\"b\"],"
                        "\"filter_path\":[\"/b\",\"/a\",\"/b\"]"));
    Vapra_Setting conf;
    ASSERT_EQ(0, conf.Load(strFile.c_str()));
    ASSERT_EQ(0, conf.Save(strFile.c_str()));

    json_object *pObj = json_object_from_file(strFile.c_str());
    ASSERT_NE(nullptr, pObj);
    // The keys in the fixed order of the file layout.
    std::vector<std::string> vecKeys;
    // The macro declares pszKey and pVal itself and walks the members in the order they stand in
    // the file, which is what makes the order check below possible.
    json_object_object_foreach(pObj, pszKey, pVal)
    {
        (void)pVal;
        vecKeys.push_back(pszKey);
    }
    // The version comes before the three lists, and user_def_extname is written as well although a
    // file may omit it on loading.
    EXPECT_EQ((std::vector<std::string>{"local_root", "size_limit", "upload_limit", "download_limit", "upload",
                                        "download", "delete_remote", "delete_local", "version", "filter_extname",
                                        "user_def_extname", "filter_path"}),
              vecKeys);
    // The list is borrowed from pObj, so it gets no json_object_put() of its own and must not be
    // used after the one below.
    json_object *pList = json_object_object_get(pObj, "filter_extname");
    ASSERT_EQ(3u, json_object_array_length(pList));
    // std::set orders strings by byte value, so the capital "M" comes before "a"; the input was
    // zz, a, zz, M.
    EXPECT_STREQ("M", json_object_get_string(json_object_array_get_idx(pList, 0)));
    EXPECT_STREQ("a", json_object_get_string(json_object_array_get_idx(pList, 1)));
    EXPECT_STREQ("zz", json_object_get_string(json_object_array_get_idx(pList, 2)));
    EXPECT_EQ(2u, json_object_array_length(json_object_object_get(pObj, "filter_path")));
    EXPECT_EQ(1u, json_object_array_length(json_object_object_get(pObj, "user_def_extname")));
    json_object_put(pObj);

    // Pretty-printed: one key per line.
    std::string strText = ReadBack();
    // Looks for the line break and the two-space indent in front of a key, which compact output
    // would not have.
    EXPECT_NE(std::string::npos, strText.find("\n  \"size_limit\""));

    // A second object, so equal values can only have come through the saved file.
    Vapra_Setting again;
    ASSERT_EQ(0, again.Load(strFile.c_str()));
    EXPECT_EQ(conf.listExExtendName, again.listExExtendName);
    EXPECT_EQ(conf.listExPath, again.listExPath);
    EXPECT_STREQ(conf.pszLocalRoot, again.pszLocalRoot);
}

// A new object has no local root yet. GetJson() and Save() must refuse it, so that unset settings
// never replace a good file.
TEST_F(SettingsTest, GetJsonAndSaveBeforeDefaultsFail)
{
    Vapra_Setting conf;
    // A made-up non-null pointer, never dereferenced here: the null seen below must have been
    // stored by GetJson() on its failure path.
    json_object *pObj = reinterpret_cast<json_object *>(0x1);
    EXPECT_EQ(kErrInvalid, conf.GetJson(&pObj));
    EXPECT_EQ(nullptr, pObj);
    EXPECT_EQ(kErrInvalid, conf.Save(strFile.c_str()));
    EXPECT_EQ(kErrInvalid, conf.Save(nullptr));
    EXPECT_NE(0, access(strFile.c_str(), F_OK));  // nothing written
}

// The two refused calls come first on the same object: a null home is kErrInvalid, a home that
// does not exist is kErrNoFile, and neither may set pszLocalRoot. The good call then starts from
// an untouched object.
TEST_F(SettingsTest, SetDefaultUsesTheResolvedHome)
{
    Vapra_Setting conf;
    EXPECT_EQ(kErrInvalid, conf.SetDefault("u", nullptr));
    EXPECT_EQ(kErrNoFile, conf.SetDefault("u", (strDir + "/no-such-home").c_str()));
    EXPECT_EQ(nullptr, conf.pszLocalRoot);

    // A home reached through a symbolic link: the name keeps the link, the path is physical.
    std::string strLink = strDir + "/link";
    ASSERT_EQ(0, symlink((strDir + "/sync").c_str(), strLink.c_str()));
    // A value set by hand before the call, to show that SetDefault() leaves it alone.
    conf.iUploadLimit = 77;
    ASSERT_EQ(0, conf.SetDefault("u", strLink.c_str()));
    EXPECT_EQ(strLink + "/vapra", conf.pszLocalRoot);
    char szReal[4096];
    // The expected path is resolved too, because the folder holding the test directory may itself
    // be reached through a link.
    ASSERT_NE(nullptr, realpath((strDir + "/sync").c_str(), szReal));
    EXPECT_EQ(std::string(szReal) + "/vapra", conf.GetLocalRoot());
    // SetDefault() also sets the version, to the same 2 that the files accepted by Load() carry.
    EXPECT_EQ(2, conf.GetVersion());
    EXPECT_EQ(77, conf.GetUploadLimit());  // other fields keep their values
}

// Checks from outside that Save() swaps in a finished file: the inode changes, the permissions
// carry over and the folder holds nothing extra.
TEST_F(SettingsTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile)
{
    std::string strRoot = strDir + "/sync";
    Write(Body(strRoot));
    // 0640 is neither the 0600 that mkstemp() gives a new file nor the usual 0644, so finding it
    // again after the save means it was taken from the old file.
    chmod(strFile.c_str(), 0640);
    Vapra_Setting conf;
    ASSERT_EQ(0, conf.Load(strFile.c_str()));
    struct stat stBefore;
    ASSERT_EQ(0, stat(strFile.c_str(), &stBefore));
    conf.iUploadLimit = 123;
    ASSERT_EQ(0, conf.Save(strFile.c_str()));
    struct stat stAfter;
    ASSERT_EQ(0, stat(strFile.c_str(), &stAfter));
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number; rewriting in place would keep it.
    EXPECT_NE(stBefore.st_ino, stAfter.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(0640u, stAfter.st_mode & 07777);

    int iEntries = 0;
    DIR *pDir = opendir(strDir.c_str());
    // Skips just "." and "..". Other names starting with a dot are counted, so a hidden temporary
    // file left behind would raise the total to 3.
    while (struct dirent *pEnt = readdir(pDir))
        if (pEnt->d_name[0] != '.' || (strcmp(pEnt->d_name, ".") && strcmp(pEnt->d_name, "..")))
            ++iEntries;
    closedir(pDir);
    EXPECT_EQ(2, iEntries);  // the settings file and the sync folder, no leftovers

    // Saving into a folder that cannot take the new file fails and keeps the old file.
    std::string strBefore = ReadBack();
    Vapra_Setting other;
    ASSERT_EQ(0, other.Load(strFile.c_str()));
    // The settings were loaded without error, so it is the missing folder that makes this save
    // fail.
    EXPECT_NE(0, other.Save((strDir + "/missing-dir/vapra_setting.json").c_str()));
    EXPECT_EQ(strBefore, ReadBack());
}

}  // namespace
