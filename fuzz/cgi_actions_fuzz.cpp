// The input checks of the CGI's actions, fed with a request's form text decoded by the real
// decoder: "set_conf"'s "conf" (the settings object and its sync folder), "list_dir"'s
// "path" and the login window's "state" (taken from a one-time state store in the scratch
// folder that holds one state). Each check runs when its parameter is present, whatever
// "act" says. Only the one state kept is ever accepted, and only for its own session.
#include "fuzz_support.h"

#include "host.h"
#include "vapra_cgi.h"
#include "vapra_util.h"

#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A path has a component ".." (said another way than the checks under test say it).
bool HasParentStep(const std::string &strPath) { return ("/" + strPath + "/").find("/../") != std::string::npos; }

const char kState[] = "5f2b9a0c1d3e4f5a6b7c8d9e0f1a2b3c5f2b9a0c1d3e4f5a6b7c8d9e0f1a2b3c";

// The state store with its one state, in the app folder the deployment settings name.
std::string s_strStates;

void KeepOneState()
{
    fuzz::WriteFile(s_strStates, std::string("{\"states\": [{\"state\": \"") + kState +
                                     "\", \"sid\": \"sess1\", \"user\": \"root\", \"expiry\": 4102444800}]}");
}

bool Setup()
{
    s_strStates = fuzz::UseScratchApp() + "/etc/login_state.json";
    KeepOneState();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static bool bSetUp = Setup();
    (void)bSetUp;
    std::string strText(reinterpret_cast<const char *>(pData), iSize);
    std::vector<std::pair<std::string, std::string>> listParams;
    Host_Form_Decode(strText.c_str(), listParams);

    for (const auto &param : listParams) {
        const std::string &strName = param.first;
        const char *pszValue = param.second.c_str();
        if (strName == "conf") {
            Vapra_Setting setting;
            if (VapraCgi_ReadConf(pszValue, "fuzzuser", &setting) == 0) {
                // Only an absolute sync folder without ".." gets through.
                FUZZ_CHECK(setting.pszLocalRoot && setting.pszLocalRoot[0] == '/');
                FUZZ_CHECK(!HasParentStep(setting.pszLocalRoot));
                FUZZ_CHECK(setting.GetVersion() == 2);
            }
        } else if (strName == "path") {
            if (VapraCgi_IsTreePath(pszValue))
                FUZZ_CHECK(param.second.empty() || (pszValue[0] == '/' && !HasParentStep(param.second)));
        } else if (strName == "state") {
            std::string strSid, strUser;
            if (LoginState_Take(pszValue, (long long)time(nullptr), strSid, strUser) == 0) {
                FUZZ_CHECK(param.second == kState && strSid == "sess1" && strUser == "root");
                KeepOneState();  // taken for good: put it back for the next input
            }
        }
    }
    return 0;
}
