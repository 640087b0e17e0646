// Sign-in and sign-out of a user: the code exchange's answer lands in a private folder of
// root's and goes into $HOME/.vapra/auth.json through the folder's descriptor; the sign-in
// state is read from that file within a size cap; the folder is made and removed by the
// user's own mkdir and rm. Never a token in a log or on a command line.
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace vapralib;

namespace {

// Largest auth file read into memory.
const size_t kMaxAuthFile = 64 * 1024;

// A private folder of root's for the code exchange's answer: "" when none can be made.
std::string MakePrivateTempDir()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vapra-login.XXXXXX";
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return std::string();
    return std::string(buf.data());
}

}  // namespace

int Login(const char *pszUser, const char *pszCode)
{
    if (!pszUser || !pszCode)
        return kErrInvalid;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get User Home Path Error\n");
        return iRet;
    }

    // Created by the user, so the folder is theirs and no link of theirs is followed by root;
    // closed to others (-m applies to the last folder, the one made here).
    int iStatus = 0;
    RunLine(AsUser(pszUser) + "/bin/mkdir -p -m 0700 -- " + Quote(std::string(pszHome.get()) + "/" + kConfDir),
            &iStatus);

    // The answer first lands in a folder of root's own; it then goes into the user's folder
    // through WriteUserConfFile.
    std::string strTempDir = MakePrivateTempDir();
    if (strTempDir.empty()) {
        DIAG_LOG("Create temp folder error %s\n", strerror(errno));
        return NegErrno();
    }
    std::string strTempAuth = strTempDir + "/auth.json";
    iRet = SetAuthFile(pszCode, strTempAuth.c_str());
    std::string strAuth;
    if (iRet == 0) {
        UniqueFd dir(open(strTempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        iRet = dir.Valid() ? Vapra_ReadFileAt(dir.Get(), "auth.json", false, kMaxAuthFile, strAuth) : NegErrno();
    }
    Vapra_RemoveTreeAt(AT_FDCWD, strTempDir.c_str());
    if (iRet != 0)
        return iRet;

    uid_t uid;
    gid_t gid;
    if (Get_Ids_By_User(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFailure;
    }
    iRet = WriteUserConfFile(pszHome.get(), "auth.json", strAuth, uid, gid, 0600);
    if (iRet != 0)
        DIAG_LOG("Save to File %s Error.\n", (std::string(pszHome.get()) + "/" + kConfDir + "auth.json").c_str());
    return iRet;
}

int Check_Login(const char *pszUser, bool *pbLogin)
{
    if (pbLogin)
        *pbLogin = false;
    if (!pszUser || !pbLogin)
        return kErrFailure;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    std::string strAuth;
    if (ReadUserConfFile(pszHome.get(), "auth.json", kMaxAuthFile, strAuth) != 0)
        return kErrFailure;
    JsonPtr pAuth(HostDoc_From_Text(strAuth.data(), strAuth.size()));  // as the daemon reads it
    if (!pAuth)
        return kErrFailure;
    const char *pszToken = nullptr;
    *pbLogin = HostDoc_Dict_Find_Str(pAuth.get(), "refresh_token", &pszToken) == 0 && pszToken &&
               pszToken[0] != '\0';
    return 0;
}

int Logout(const char *pszUser)
{
    if (!pszUser) {
        DIAG_LOG("pszUser is NULL\n");
        return kErrInvalid;
    }
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get_Home_By_User error\n");
        return iRet;
    }
    // Removed by the user's own rm, named without a trailing "/": a link at .vapra is removed
    // itself, and nothing outside what the user may delete can go.
    int iStatus = 0;
    iRet = RunLine(AsUser(pszUser) + "/bin/rm -r " + Quote(std::string(pszHome.get()) + "/" + kConfDirName) +
                       " >/dev/null",
                   &iStatus);
    DIAG_LOG("Remote Conf folder\n");
    RegisterShareFolder(pszUser, nullptr);
    return iRet;
}
