// One web request as the web server hands it to the CGI: query string, method, content type,
// content length and body (the input's parts, cut at NUL bytes), decoded by the real request
// agent. Every parameter that comes out has a name and no NUL byte, whatever was sent.
#include "fuzz_support.h"

#include "cgi_agent_int.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    std::vector<std::string> vecParts = fuzz::Split(pData, iSize, 5);
    HostCgiRequest req;
    const char **apszFields[] = {&req.pszQuery, &req.pszMethod, &req.pszType, &req.pszLength};
    for (size_t i = 0; i < 4 && i < vecParts.size(); ++i)
        *apszFields[i] = vecParts[i].c_str();

    int iFd = memfd_create("body", MFD_CLOEXEC);
    FUZZ_CHECK(iFd >= 0);
    if (vecParts.size() == 5) {
        const std::string &strBody = vecParts[4];
        FUZZ_CHECK(write(iFd, strBody.data(), strBody.size()) == (ssize_t)strBody.size());
        FUZZ_CHECK(lseek(iFd, 0, SEEK_SET) == 0);
    }
    req.iBodyFd = iFd;

    std::vector<std::pair<std::string, std::string>> listParams;
    HostCgi_DecodeRequest(req, listParams);
    close(iFd);
    for (const auto &param : listParams) {
        FUZZ_CHECK(!param.first.empty());
        FUZZ_CHECK(param.first.find('\0') == std::string::npos);
        FUZZ_CHECK(param.second.find('\0') == std::string::npos);
    }
    return 0;
}
