// One-time states of the cloud sign-in. "check_login" gives the page's NAS session a random
// state, sent with the authorisation request as OAuth "state"; the login window stores a code
// only together with a state that is still kept here, and takes the state away whatever then
// happens. So a code can sign in only the NAS user whose session asked for the sign-in, once,
// within a few minutes; a request forged elsewhere has no state to show.
//
// The states live in "<app_root>/etc/login_state.json" (root's, 0600, like the host's login
// log with its session ids), under the host lock of that path:
// {"states": [{"state", "sid", "user", "expiry"}]}. Expired entries are dropped on every write.
#include "vapra_cgi.h"
#include "vapra_errors.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <json-c/json.h>

namespace {

const size_t kMaxStateFile = 1024 * 1024;
// More entries than this and the oldest go first (each NAS session keeps at most two).
const int kMaxStates = 1024;
// How long a state may be used ("login_state_seconds" overrides it).
const long long kLoginStateSeconds = 600;
// Random bytes of a state.
const size_t kStateBytes = 32;

std::string EtcPath()
{
    std::string str = Deploy_GetString("app_root");
    while (str.size() > 1 && str.back() == '/')
        str.pop_back();
    return str + "/etc";
}

std::string StatePath() { return EtcPath() + "/login_state.json"; }

// A state as LoginState_Issue makes them: kStateBytes random bytes in lowercase hex.
bool IsState(const char *psz)
{
    size_t n = strlen(psz);
    return n == 2 * kStateBytes && strspn(psz, "0123456789abcdef") == n;
}

// The kept states, expired ones already left out (a missing or broken file keeps none). Only
// whole entries count: a state as this file makes them, with its session, user and expiry.
// A state kept twice belongs to no one: both entries are dropped, so a damaged file can never
// hand one session's state to another session or user.
JsonPtr ReadStates(int iEtcFd, long long llNow)
{
    std::string strText;
    JsonPtr pOld;
    if (Vapra_ReadFileAt(iEtcFd, "login_state.json", false, kMaxStateFile, strText) == 0)
        pOld.reset(HostDoc_From_Text(strText.data(), strText.size()));
    JsonPtr pList(HostDoc_List_Init());
    json_object *pStates = nullptr;
    if (!pList || !pOld || HostDoc_Dict_Find_List(pOld.get(), "states", &pStates) != 0)
        return pList;
    std::vector<json_object *> vecWhole;
    std::map<std::string, int> mapSeen;
    int iCount = HostDoc_List_Size(pStates);
    for (int i = iCount > kMaxStates ? iCount - kMaxStates : 0; i < iCount; ++i) {
        json_object *pEntry = HostDoc_List_Child(pStates, i);
        const char *pszState = nullptr, *pszSid = nullptr, *pszUser = nullptr;
        int64_t llExpiry = 0;
        if (HostDoc_Dict_Find_Str(pEntry, "state", &pszState) == 0 && IsState(pszState) &&
            HostDoc_Dict_Find_Str(pEntry, "sid", &pszSid) == 0 &&
            HostDoc_Dict_Find_Str(pEntry, "user", &pszUser) == 0 &&
            HostDoc_Dict_Find_Int64(pEntry, "expiry", &llExpiry) == 0 && llExpiry > llNow) {
            vecWhole.push_back(pEntry);
            ++mapSeen[pszState];
        }
    }
    for (json_object *pEntry : vecWhole) {
        const char *pszState = nullptr;
        HostDoc_Dict_Find_Str(pEntry, "state", &pszState);
        if (mapSeen[pszState] == 1)
            json_object_array_add(pList.get(), json_object_get(pEntry));
    }
    return pList;
}

int WriteStates(int iEtcFd, json_object *pList)
{
    JsonPtr pDoc(HostDoc_Dict_Init());
    if (!pDoc || HostDoc_Dict_Add_List(pDoc.get(), "states", json_object_get(pList)) != 0)
        return kErrNoMemory;
    return Vapra_WriteFileAt(iEtcFd, "login_state.json", HostDoc_To_String(pDoc.get()), 0, 0, 0600);
}

// Runs fn(etc folder descriptor) under the host lock of the state file: its result, or -37.
template <typename Fn>
int WithStates(Fn fn)
{
    int iLockFd = -1;
    int iRet = Host_Lock_File(StatePath().c_str(), HOST_LOCK_TIMEOUT, &iLockFd);
    if (iRet != 0)
        return iRet == kErrHostLock ? kErrHostLock : iRet;
    UniqueFd etc(open(EtcPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    iRet = etc.Valid() ? fn(etc.Get()) : (errno ? -errno : -1);
    Host_Unlock_File(iLockFd);
    return iRet;
}

}  // namespace

int LoginState_Issue(const char *pszSid, const char *pszUser, long long llNow, std::string &strState)
{
    strState.clear();
    if (!pszSid || !*pszSid || !pszUser || !*pszUser)
        return kErrInvalid;
    long long llLife = Deploy_GetInt("login_state_seconds", kLoginStateSeconds);
    if (llLife <= 0)
        llLife = kLoginStateSeconds;
    return WithStates([&](int iEtcFd) {
        JsonPtr pList = ReadStates(iEtcFd, llNow);
        if (!pList)
            return kErrNoMemory;
        // The page asks again while its sign-in window is open: the state it was given stays
        // the one to use while it has more than half its life left.
        int iCount = HostDoc_List_Size(pList.get());
        for (int i = 0; i < iCount; ++i) {
            json_object *pEntry = HostDoc_List_Child(pList.get(), i);
            const char *pszState = nullptr, *pszOldSid = nullptr, *pszOldUser = nullptr;
            int64_t llExpiry = 0;
            if (HostDoc_Dict_Find_Str(pEntry, "state", &pszState) == 0 &&
                HostDoc_Dict_Find_Str(pEntry, "sid", &pszOldSid) == 0 && strcmp(pszOldSid, pszSid) == 0 &&
                HostDoc_Dict_Find_Str(pEntry, "user", &pszOldUser) == 0 && strcmp(pszOldUser, pszUser) == 0 &&
                HostDoc_Dict_Find_Int64(pEntry, "expiry", &llExpiry) == 0 && llExpiry - llNow > llLife / 2) {
                strState = pszState;
                return 0;
            }
        }
        std::string strNew = Vapra_RandomHex(kStateBytes);
        if (strNew.empty())
            return kErrIo;
        json_object *pEntry = HostDoc_Dict_Init();
        if (!pEntry || HostDoc_Dict_Add_Str(pEntry, "state", strNew.c_str()) != 0 ||
            HostDoc_Dict_Add_Str(pEntry, "sid", pszSid) != 0 ||
            HostDoc_Dict_Add_Str(pEntry, "user", pszUser) != 0 ||
            HostDoc_Dict_Add_Int64(pEntry, "expiry", llNow + llLife) != 0 ||
            HostDoc_List_Add_Dict(pList.get(), pEntry) != 0) {
            json_object_put(pEntry);
            return kErrNoMemory;
        }
        int iRet = WriteStates(iEtcFd, pList.get());
        if (iRet == 0)
            strState = strNew;
        return iRet;
    });
}

int LoginState_Take(const char *pszState, long long llNow, std::string &strSid, std::string &strUser)
{
    strSid.clear();
    strUser.clear();
    if (!pszState || strlen(pszState) != 2 * kStateBytes)
        return -ENOENT;
    return WithStates([&](int iEtcFd) {
        JsonPtr pList = ReadStates(iEtcFd, llNow);
        if (!pList)
            return kErrNoMemory;
        JsonPtr pKept(HostDoc_List_Init());
        int iCount = HostDoc_List_Size(pList.get());
        for (int i = 0; i < iCount; ++i) {
            json_object *pEntry = HostDoc_List_Child(pList.get(), i);
            const char *pszKept = nullptr, *pszSid = nullptr, *pszUser = nullptr;
            if (HostDoc_Dict_Find_Str(pEntry, "state", &pszKept) == 0 && strcmp(pszKept, pszState) == 0 &&
                HostDoc_Dict_Find_Str(pEntry, "sid", &pszSid) == 0 &&
                HostDoc_Dict_Find_Str(pEntry, "user", &pszUser) == 0) {
                strSid = pszSid;
                strUser = pszUser;
                continue;  // taken: never written back
            }
            json_object_array_add(pKept.get(), json_object_get(pEntry));
        }
        int iRet = WriteStates(iEtcFd, pKept.get());
        if (iRet != 0) {
            strSid.clear();
            strUser.clear();
            return iRet;  // not removed, so not usable either
        }
        return strUser.empty() ? -ENOENT : 0;
    });
}
