// The deployment settings file: its text laid over the built-in defaults as every program
// reads it, then every lookup the programs make. Whatever the file holds, every built-in key
// keeps a string value and every share names an absolute folder.
#include "fuzz_support.h"

#include "deploy_int.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    std::shared_ptr<DeployData> pData_ = Deploy_Parse(reinterpret_cast<const char *>(pData), iSize, "fuzz");
    FUZZ_CHECK(pData_ != nullptr);
    const DeployData &data = *pData_;
    for (const char *pszKey : {"token_endpoint", "account_api", "client_credential", "login_log", "lock_dir",
                               "app_root", "volume_prefix", "readonly_flag"})
        FUZZ_CHECK(data.mapStr.count(pszKey) == 1);
    for (const auto &entry : data.mapStr)
        Deploy_IntOf(data, entry.first.c_str(), 0);
    Deploy_IntOf(data, "no such key", 7);
    for (const Deploy_Share &share : data.vecShares) {
        FUZZ_CHECK(!share.strName.empty());
        FUZZ_CHECK(!share.strPath.empty() && share.strPath[0] == '/');
        FUZZ_CHECK(share.strPath == "/" || share.strPath.back() != '/');
    }
    return 0;
}
