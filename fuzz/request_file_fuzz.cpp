// The request file through which the front ends hand the user's choices to a running daemon
// ($HOME/.vapra/requests.json, in a folder the user owns): its text through Request_Parse as
// the daemon takes it. A request read is one of the kinds the file knows, with its time.
#include "fuzz_support.h"

#include "vapra_request.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    // The daemon reads at most kRequestFileMax bytes and parses them as text.
    if (iSize > kRequestFileMax)
        return 0;
    std::string strText(reinterpret_cast<const char *>(pData), iSize);
    GuardRequest req;
    if (Request_Parse(strText.c_str(), &req) != 0)
        return 0;
    FUZZ_CHECK(req.eDeletions == kChoiceNone || req.eDeletions == kChoiceCarry ||
               req.eDeletions == kChoiceRestore);
    FUZZ_CHECK(req.eDeletions != kChoiceNone || req.bAdoptRoot);
    return 0;
}
