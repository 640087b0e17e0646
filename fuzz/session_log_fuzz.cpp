// The session store's login log (host/): a log holding the input after its first NUL byte,
// read by the session check of every page call and of the login window
// (HostLoginLog::FindSession), for the session id before the NUL and the first words of the
// log's lines. A session found has a user.
#include "fuzz_support.h"

#include "host.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strLog = fuzz::Scratch() + "/login.log";
    std::vector<std::string> vecParts = fuzz::Split(pData, iSize, 2);
    const std::string &strLogText = vecParts.back();
    fuzz::WriteFile(strLog, strLogText);

    std::vector<std::string> vecSids;
    if (vecParts.size() == 2)
        vecSids.push_back(vecParts[0]);
    for (size_t iPos = 0; iPos < strLogText.size() && vecSids.size() < 8;) {
        size_t iEnd = strLogText.find_first_of(" \n", iPos);
        vecSids.push_back(strLogText.substr(iPos, iEnd == std::string::npos ? std::string::npos : iEnd - iPos));
        size_t iNl = strLogText.find('\n', iPos);
        iPos = iNl == std::string::npos ? strLogText.size() : iNl + 1;
    }

    HostLoginLog log;
    FUZZ_CHECK(log.Open(strLog.c_str(), 0, 256) == 0);
    for (const std::string &strSid : vecSids) {
        if (log.FindSession(strSid.c_str()) == 0)
            FUZZ_CHECK(!std::string(log.GetUser()).empty());
    }
    return 0;
}
