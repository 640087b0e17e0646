// Private seam of the deployment settings: reading one document's text into a set of
// settings apart from the process-wide file, so what a file may hold can be checked alone.
// Not part of the host interface.
#ifndef HOST_DEPLOY_INT_H
#define HOST_DEPLOY_INT_H

#include <stddef.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"

// One generation of the deployment settings.
struct DeployData {
    std::map<std::string, std::string> mapStr;
    std::map<std::string, long long> mapInt;
    std::vector<Deploy_Share> vecShares;
};

// The built-in defaults with the keys of iLen bytes of text laid over them (pszName names
// the text in log lines). Text that is not one JSON object leaves the defaults.
std::shared_ptr<DeployData> Deploy_Parse(const char *pszText, size_t iLen, const char *pszName);
// Deploy_GetInt on one generation.
long long Deploy_IntOf(const DeployData &data, const char *pszKey, long long llDefault);

#endif
