// The boundary to the NAS host: physical paths, the shell command runner, named file locks,
// configuration reading, shares, the read-only volume test, a descriptor wait, JSON helpers
// and the deployment settings. Everything the rest of the system needs from the host goes
// through here; nothing here knows about sync. See host/README.md for what each call stands
// in for and which deployment settings it reads.
//
// Results are ints: 0 (or a non-negative value) for success, negative errno-style codes for
// failure. Nothing here throws.
#ifndef VAPRA_HOST_H
#define VAPRA_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <string>

#include <json-c/json.h>

/* ---------------------------------------------------------------- deployment settings */

// Deployment settings: one JSON object in the file named by $VAPRA_DEPLOY_CONF, or
// "/usr/local/AppShelf/vapra/etc/deploy.json" when that is unset. Read once on first use;
// a missing or broken file gives one log line and the built-in defaults.
#define VAPRA_DEPLOY_CONF_DEFAULT "/usr/local/AppShelf/vapra/etc/deploy.json"

// The value of a string key, or its built-in default ("" for unknown keys). Never null; the
// text stays valid until the next Deploy_Reload.
const char *Deploy_GetString(const char *pszKey);
// The value of an integer key (a JSON integer, or a string holding one), else llDefault.
long long Deploy_GetInt(const char *pszKey, long long llDefault);
// Reads the file again (tests change $VAPRA_DEPLOY_CONF and call this).
void Deploy_Reload(void);

// One entry of the "shares" table.
struct Deploy_Share {
    std::string strName;
    std::string strPath;
    bool bRecycleBin;
};
// Copies the "shares" table into pShares (at most iMax entries); returns how many exist.
// Default: one share "Home" over "/home" with the recycle bin off.
int Deploy_GetShares(Deploy_Share *pShares, int iMax);

/* ---------------------------------------------------------------- shell words */

// pszValue quoted for /bin/sh so that it stays one word whatever it holds: wrapped in single
// quotes, each ' written as '\''. A null value gives ''. Use it for every value placed into a
// Host_Run_Command line: Host_Run_Command(&st, "rm -f %s", Host_Shell_Quote(p).c_str()).
std::string Host_Shell_Quote(const char *pszValue);

/* ---------------------------------------------------------------- general helpers */

// Physical path of a user-visible folder path (canonical, symlinks resolved). The folder
// need not exist yet as long as its parent does. 0 and *ppszPhysical (caller frees), or the
// negated errno.
int Host_Physical_Path(const char *pszPath, char **ppszPhysical);

// Formats a command line and runs it through "/bin/sh -c", waiting for it. 0 = it ran and
// *piStatus holds its exit status (128 + signal number when a signal ended it); negative =
// it could not run. Standard input of the command is /dev/null.
int Host_Run_Command(int *piStatus, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

// Lock timeout of the front ends' named locks, in milliseconds.
#define HOST_LOCK_TIMEOUT 15000

// Takes the named lock exclusively: an flock on one file per name under the "lock_dir"
// deployment setting, retried until iTimeoutMs milliseconds have passed. 0 and *piFd, or
// -37 when not obtained in time, or another negative errno.
int Host_Lock_File(const char *pszName, int iTimeoutMs, int *piFd);
// Releases a lock taken by Host_Lock_File. 0 or the negated errno.
int Host_Unlock_File(int iFd);

// Reads a whole file into a new zero-terminated buffer (caller frees). The content's length,
// or the negated errno.
int Host_Cache_Conf(const char *pszPath, char **ppszBuf);

// Name of the share holding pszPath. iMode 1: pszPath is physical; 0: user-visible. Negative
// when no share holds it. The first form allocates *ppszName (caller frees); the second
// copies into pszBuf of cbBuf bytes (-34 when it does not fit).
int Host_Share_Of_Path(int iMode, const char *pszPath, char **ppszName);
int Host_Share_Of_Path(int iMode, const char *pszPath, size_t cbBuf, char *pszBuf);

// Both recycle-bin flag bits of a share record, set together when the bin is on.
#define HOST_SHARE_RECYCLE_BIN 0xC0

// A share record. Callers read iRecycleBin only.
struct host_share {
    char *pszName;
    char *pszPath;
    int iRecycleBin;  // HOST_SHARE_RECYCLE_BIN (non-zero): deleted files go to the recycle bin
};
// 0 and a new record in *ppShare, or negative when no share has that name.
int Host_Get_Share(const char *pszName, host_share **ppShare);
// Releases a record from Host_Get_Share (null is ignored).
void Host_Free_Shares(host_share *pShare);

// Greater than 0 when iFd can be read within iTimeoutMs (0: right now); 0 when not;
// negative on error.
int Host_Wait_Readable(int iFd, int iTimeoutMs);

// Greater than 0 while the system volume is read-only: the file named by the
// "readonly_flag" deployment setting exists. iVolume is the volume asked about (always 1).
int Host_Volume_Readonly(int iVolume);

// Records exactly pszNames[0..iCount) as the shares used by the app tagged pszAppTag
// ("app#vapra"), replacing its earlier record. 0 or negative.
int Host_Register_Share(const char *pszAppTag, int iCount, const char **ppszNames);
// The shares recorded for pszAppTag, for tests and the front ends: count, or negative.
// *pppszNames is a malloc'd array of malloc'd names; free with Host_Free_Names.
int Host_Registered_Shares(const char *pszAppTag, char ***pppszNames);
void Host_Free_Names(char **ppszNames, int iCount);

// Prepares replacing a configuration file: *ppszReal = its real path, *ppszTemp = a fresh
// temporary path in the same folder (created, empty, mode 0600). The caller writes the
// temporary file, renames it over the real one and frees both paths. 0 or negative.
int Host_Prepare_Update(const char *pszPath, char **ppszReal, char **ppszTemp);

/* ---------------------------------------------------------------- JSON helpers */
// They work on json-c's own objects, so callers mix them with json-c calls freely.

json_object *HostDoc_Dict_Init(void);
json_object *HostDoc_List_Init(void);

// Set a member (strings are copied). 0, or -22 for a null object/key or a non-object.
int HostDoc_Dict_Add_Bool(json_object *pDict, const char *pszKey, bool bValue);
int HostDoc_Dict_Add_Int(json_object *pDict, const char *pszKey, int iValue);
int HostDoc_Dict_Add_Int64(json_object *pDict, const char *pszKey, int64_t llValue);
int HostDoc_Dict_Add_Str(json_object *pDict, const char *pszKey, const char *pszValue);
// Set a member; the parent takes ownership of pChild (also on failure, when it is freed).
int HostDoc_Dict_Add_Dict(json_object *pDict, const char *pszKey, json_object *pChild);
int HostDoc_Dict_Add_List(json_object *pDict, const char *pszKey, json_object *pChild);

// 0 when the key exists with that type and the value was stored; non-zero otherwise.
// Strings and lists are borrowed from pDict.
int HostDoc_Dict_Find_Str(json_object *pDict, const char *pszKey, const char **ppszValue);
int HostDoc_Dict_Find_Int64(json_object *pDict, const char *pszKey, int64_t *pllValue);
int HostDoc_Dict_Find_List(json_object *pDict, const char *pszKey, json_object **ppList);

// Array length (0 for a non-array), element (borrowed; null when out of range), append
// (the array takes ownership of pChild).
int HostDoc_List_Size(json_object *pList);
json_object *HostDoc_List_Child(json_object *pList, int iIndex);
int HostDoc_List_Add_Str(json_object *pList, const char *pszValue);
int HostDoc_List_Add_Dict(json_object *pList, json_object *pChild);

// The string value of an element (borrowed), or null when it is not a string.
const char *HostDoc_Get_String(json_object *pObj);

// Parsed document (caller frees with HostDoc_Free), or null on any error. Only one complete
// document counts (white space may follow it), nested at most HOST_JSON_MAX_DEPTH arrays
// and objects deep; a file is read only up to its size cap (16 MiB).
json_object *HostDoc_From_File(const char *pszPath);
json_object *HostDoc_From_String(const char *pszText);
// The same for iLen bytes of text (a NUL byte among them is an error).
json_object *HostDoc_From_Text(const char *pszText, size_t iLen);
// Deepest nesting of arrays and objects parsed: every document the system reads has at most
// four levels; deeper input is refused before it costs memory or stack.
#define HOST_JSON_MAX_DEPTH 16

// Writes the document pretty-printed through a temporary file renamed over pszPath, so the
// file is never left half-written. 0, or negative.
int HostDoc_To_File(const char *pszPath, json_object *pObj);
// The document's text, owned by the document.
const char *HostDoc_To_String(json_object *pObj);
// Releases a document and its children (null is ignored).
void HostDoc_Free(json_object *pObj);

/* ---------------------------------------------------------------- CGI request and sessions */
// The web server's request as the CGI sees it, and the NAS login sessions (host/cgi_agent.cpp,
// host/session.cpp). Sessions live in the login log (deployment setting "login_log"), one
// line per session: "<session id> <user> <expiry, seconds since the epoch>", written by
// Host_Session_Open. A session is valid while it has not expired and its user exists.

#include <stdio.h>
#include <utility>
#include <vector>

// Reads a text file line by line.
class HostTextFile
{
public:
    HostTextFile();
    virtual ~HostTextFile();
    HostTextFile(const HostTextFile &) = delete;
    HostTextFile &operator=(const HostTextFile &) = delete;

    // Opens pszPath for reading (iFlags: 0); lines longer than iLineMax bytes are skipped by
    // readers. 0 or the negated errno.
    int Open(const char *pszPath, int iFlags, int iLineMax);
    void Close();

protected:
    FILE *pFile;
    int iLineMax;
};

// The login log: finds a session's record.
class HostLoginLog : public HostTextFile
{
public:
    HostLoginLog();
    ~HostLoginLog() override;

    // 0 when a valid record of session pszSid exists (the opened log, else "login_log");
    // GetUser() then names its user. -ENOENT (no valid record), -22, or the open error.
    int FindSession(const char *pszSid);
    // The user of the last session found ("" before).
    const char *GetUser() const { return strUser.c_str(); }

protected:
    std::string strUser;
};

// One CGI request: its parameters come from the query string and, for a form-encoded POST,
// from the body (read once per process; query-string values win).
class HostCgiAgent : public HostLoginLog
{
public:
    HostCgiAgent();
    ~HostCgiAgent() override;
    // The parameter's value, or null when absent.
    const char *ParamValue(const char *pszName);
    // Writes the header block of a JSON answer to standard output.
    void WriteJsonHeader();
};

class HostAppCgiAgent : public HostCgiAgent
{
public:
    explicit HostAppCgiAgent(int iFlags);
    ~HostAppCgiAgent() override;
    // 0 when the request's "sid" names a valid session (GetUser() is then its user), else
    // negative. pszApp is the app asking ("vapra").
    int ResumeSession(int iFlags, const char *pszApp);
};

// Session API of the current request. 0 = the request's "sid" names a valid session.
int Hostapi_Session_Valid(int iFlags);
// 0 for an account of the local user database ("/etc/passwd"), 1 for a directory account.
int Hostapi_User_Auth_Type(void);
// The user of the request's session ("" without a valid session). Never null.
const char *Hostapi_Session_User(void);
// 0 when the user's home share is usable: a local account, a share named "Home" in the
// deployment's "shares", and a home folder that exists. Negative otherwise.
int Hostapi_Home_Share_Usable(int iFlags, int iAuthType, const char *pszUser);

// Opens a session for pszUser lasting llSeconds (negative: already expired, for tests):
// appends its line to the login log (created 0600) and stores the new random id in strSid.
// 0, -22 (unknown user, bad name), or the negated errno.
int Host_Session_Open(const char *pszUser, long long llSeconds, std::string &strSid);

// Decodes an application/x-www-form-urlencoded text into name/value pairs in order ("+" is a
// space, %XX a byte). A pair whose name or value decodes to a NUL byte is dropped.
void Host_Form_Decode(const char *pszText, std::vector<std::pair<std::string, std::string>> &listPairs);

#endif
