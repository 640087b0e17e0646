// A cloud session for tests of the remote side: a fresh test-cloud user, a HOME with its
// auth.json, a LiveAPI on that HOME and a VapraApiFSM with its time map and temporary folder
// inside the HOME. Header-only; used by the remote-side tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "testcloud.h"
#include "vapra_api.h"
#include "vapra_fsm.h"

namespace remotetest {

struct Session {
    testcloud::User u;
    std::unique_ptr<testcloud::Home> apHome;
    std::unique_ptr<LiveAPI> apApi;
    std::unique_ptr<VapraApiFSM> apFSM;
    std::string strTemp;     // the manager's temporary folder
    std::string strTimeMap;  // the manager's time map root

    // A new user (its storage reached through the fault proxy when bViaProxy). False when the
    // cloud or the user could not be set up.
    bool Open(bool bViaProxy)
    {
        if (!testcloud::Available())
            return false;
        u = testcloud::NewUser(bViaProxy);
        if (!u.ok())
            return false;
        apHome.reset(new testcloud::Home(&u));
        if (!apHome->ok())
            return false;
        testcloud::UseDeployConf();
        Deploy_Reload();
        apApi.reset(new LiveAPI());
        apApi->SetHomePath(apHome->path().c_str());
        strTimeMap = apHome->vapra_dir() + "/time_map";
        apFSM.reset(new VapraApiFSM(apApi.get(), strTimeMap.c_str()));
        strTemp = apHome->path() + "/dl-tmp";
        std::vector<char> buf(strTemp.begin(), strTemp.end());
        buf.push_back('\0');
        return apFSM->SetTempDir(buf.data()) == 0;
    }
    std::string Home() const { return apHome->path(); }
};

// The test cloud's deployment settings plus some keys (JSON members, e.g. "\"list_page\": 50"),
// for this process until destroyed.
class DeployWith
{
public:
    DeployWith(const std::string &strDir, const std::string &strKeys);
    ~DeployWith()
    {
        testcloud::UseDeployConf();
        Deploy_Reload();
    }
    DeployWith(const DeployWith &) = delete;
    DeployWith &operator=(const DeployWith &) = delete;

private:
    std::string strPath;
};

inline std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool WriteFile(const std::string &strPath, const std::string &strData)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strData;
    return static_cast<bool>(out);
}

inline bool Exists(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

inline DeployWith::DeployWith(const std::string &strDir, const std::string &strKeys)
{
    std::string strConf = ReadFile(testcloud::DeployConf());
    strConf.insert(strConf.rfind('}'), ", " + strKeys);
    strPath = strDir + "/deploy-with.json";
    WriteFile(strPath, strConf);
    setenv("VAPRA_DEPLOY_CONF", strPath.c_str(), 1);
    Deploy_Reload();
}

// Deterministic content of n bytes.
inline std::string Pattern(size_t n, unsigned iSeed = 1)
{
    std::string s(n, '\0');
    unsigned x = iSeed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Percent-decoding of one URL component.
inline std::string UrlDecode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
            isxdigit((unsigned char)s[i + 2])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// The values of query parameter sName in the container requests of an account that carry it,
// in the order the storage's proxy logged them, waiting up to 10 s for at least iWant lines.
inline std::vector<std::string> LoggedListingParam(const std::string &strAccount, const std::string &sName,
                                                   size_t iWant)
{
    std::string strLog = testcloud::Config().dir + "/log/proxy.log";
    std::string strNeedle = "GET /v1/" + strAccount + "/default";
    std::vector<std::string> out;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        out.clear();
        std::ifstream in(strLog);
        std::string strLine;
        while (std::getline(in, strLine)) {
            size_t i = strLine.find(strNeedle);
            if (i == std::string::npos)
                continue;
            std::string strTarget = strLine.substr(i + 4, strLine.find(' ', i + 4) - (i + 4));
            strTarget = UrlDecode(strTarget);  // the log quotes the whole request target once
            size_t q = strTarget.find('?');
            if (q == std::string::npos || strTarget.find("format=json") == std::string::npos)
                continue;
            std::string strQuery = strTarget.substr(q + 1);
            std::stringstream ss(strQuery);
            std::string strPair;
            while (std::getline(ss, strPair, '&')) {
                if (strPair.compare(0, sName.size() + 1, sName + "=") == 0)
                    out.push_back(UrlDecode(strPair.substr(sName.size() + 1)));
            }
        }
        if (out.size() >= iWant)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < tEnd);
    return out;
}

}  // namespace remotetest
