// The sign-in's one-time state store ("<app_root>/etc/login_state.json") holding the input
// after its first NUL byte, and the login window's "state" before it: LoginState_Take with
// that state, then LoginState_Issue for a session of its own and LoginState_Take of what it
// gave. A state is taken at most once, and a state issued to a session signs in that session
// and its user, whatever the store held before.
#include "fuzz_support.h"

#include "vapra_cgi.h"

#include <errno.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

const char kSid[] = "fuzz-session-4f1c";
const char kUser[] = "fuzz-user-9b2e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strStates = fuzz::UseScratchApp() + "/etc/login_state.json";
    std::vector<std::string> vecParts = fuzz::Split(pData, iSize, 2);
    fuzz::WriteFile(strStates, vecParts.back());
    long long llNow = (long long)time(nullptr);

    std::string strSid, strUser;
    if (vecParts.size() == 2 && LoginState_Take(vecParts[0].c_str(), llNow, strSid, strUser) == 0) {
        FUZZ_CHECK(!strUser.empty());
        FUZZ_CHECK(LoginState_Take(vecParts[0].c_str(), llNow, strSid, strUser) == -ENOENT);
    }

    fuzz::WriteFile(strStates, vecParts.back());
    std::string strState;
    if (LoginState_Issue(kSid, kUser, llNow, strState) != 0)
        return 0;
    FUZZ_CHECK(LoginState_Take(strState.c_str(), llNow, strSid, strUser) == 0);
    FUZZ_CHECK(strSid == kSid && strUser == kUser);
    FUZZ_CHECK(LoginState_Take(strState.c_str(), llNow, strSid, strUser) == -ENOENT);
    return 0;
}
