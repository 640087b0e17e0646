// The user's settings file, read by both of its readers from a home folder in the scratch
// folder: the daemon's Vapra_Setting::Load and the front ends' LoadUserConf. Both must
// come to the same result; a file that loads is written back with Save and must load again
// to the same settings. Sync folders named in the file are only resolved (realpath), never
// created or written.
#include "fuzz_support.h"

#include "host.h"
#include "vapra_fsm_int.h"
#include "vapra_lib.h"
#include "vapra_util.h"

#include <string>

namespace {

// The settings as their JSON text, or "" when they have no sync folder.
std::string TextOf(Vapra_Setting &setting)
{
    json_object *pObj = nullptr;
    if (setting.GetJson(&pObj) != 0)
        return std::string();
    std::string str = HostDoc_To_String(pObj);
    HostDoc_Free(pObj);
    return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strHome = fuzz::Scratch() + "/home";
    static const std::string strConf = strHome + "/.vapra/vapra_setting.json";
    static const std::string strCopy = fuzz::Scratch() + "/saved.json";
    static bool bMade = Vapra_MakeDirs((strHome + "/.vapra").c_str()) == 0;
    FUZZ_CHECK(bMade);
    fuzz::WriteFile(strConf, pData, iSize);

    Vapra_Setting daemon;
    int iDaemon = daemon.Load(strConf.c_str());
    Vapra_Setting cgi;
    int iCgi = LoadUserConf(strHome.c_str(), &cgi);
    // The front ends read at most 1 MiB; below that both readers agree.
    if (iSize < 1024 * 1024) {
        FUZZ_CHECK(iDaemon == iCgi);
        if (iDaemon == 0)
            FUZZ_CHECK(TextOf(daemon) == TextOf(cgi));
    }
    if (iDaemon != 0)
        return 0;

    FUZZ_CHECK(daemon.Save(strCopy.c_str()) == 0);
    Vapra_Setting again;
    FUZZ_CHECK(again.Load(strCopy.c_str()) == 0);
    FUZZ_CHECK(TextOf(again) == TextOf(daemon));
    return 0;
}
