// Small helpers of the tests that work in a folder of their own: whole-file reads and
// writes, a deployment file of the test's own that replaces the process's for a while, and
// the removal of the folder afterwards.
#pragma once

#include <string>

namespace scratch {

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string &strPath);
// Replaces the file's contents with strText.
void WriteFile(const std::string &strPath, const std::string &strText);
// Removes strDir and everything below it (rm -rf through the shell).
void RemoveTree(const std::string &strDir);

// The process's VAPRA_DEPLOY_CONF, kept by Save, replaced by Use and put back by Restore
// (each reloads the deployment settings but Save).
class DeployConf
{
public:
    void Save();
    // Points VAPRA_DEPLOY_CONF at strFile.
    void Use(const std::string &strFile);
    void Restore();

private:
    std::string strOld;
    bool bHad = false;
};

}  // namespace scratch
