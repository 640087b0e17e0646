/*
 * Reads, writes and removes whole files and trees without reporting failure, and swaps the
 * process-wide VAPRA_DEPLOY_CONF. Save must come before the first Use, because Restore puts back
 * whatever Save last recorded.
 */
#include "scratch.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "host.h"

namespace scratch {

std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &strPath, const std::string &strText)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strText;
}

void RemoveTree(const std::string &strDir)
{
    int iStatus = 0;
    // Quoted because a shell parses the command: a space in strDir would otherwise split it into
    // two paths.
    Host_Run_Command(&iStatus, "rm -rf %s", Host_Shell_Quote(strDir.c_str()).c_str());
}

void DeployConf::Save()
{
    const char *pszOld = getenv("VAPRA_DEPLOY_CONF");
    // Keeps unset apart from empty, so Restore can unset the variable again.
    bHad = pszOld != nullptr;
    strOld = pszOld ? pszOld : "";
}

void DeployConf::Use(const std::string &strFile)
{
    setenv("VAPRA_DEPLOY_CONF", strFile.c_str(), 1);
    Deploy_Reload();
}

void DeployConf::Restore()
{
    if (bHad)
        setenv("VAPRA_DEPLOY_CONF", strOld.c_str(), 1);
    else
        unsetenv("VAPRA_DEPLOY_CONF");
    Deploy_Reload();
}

}  // namespace scratch
