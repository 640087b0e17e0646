// The cloud side of the file-system abstraction: remote entries built from the container's
// JSON listing, the paging listing iterator, the remote manager (folder objects, deletion,
// resumable verified downloads, quota-checked uploads) and the remote modification-time map.
//
// Entries and lists belong to one thread; the manager may be used by several threads at once
// (each call owns its request, temporary file and digest). Nothing here throws.
#ifndef VAPRA_FSM_H
#define VAPRA_FSM_H

#include <stddef.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "file_identity.h"
#include "fsmanagement.h"
#include "vapra_api.h"
#include "vapra_util.h"

struct json_object;
struct json_tokener;
struct evp_md_ctx_st;
class ProgressStatus;

/* ---------------------------------------------------------------- remote entry */

// One object of the container. Paths begin with "/"; getID() equals getFullPath().
class VapraApiFile : public File, public Folder
{
public:
    VapraApiFile();
    ~VapraApiFile() override;
    VapraApiFile(const VapraApiFile &) = delete;
    VapraApiFile &operator=(const VapraApiFile &) = delete;

    // Fills the entry from one listing element: 0, -22 for a null argument, -1 for a
    // missing or mistyped member (name, bytes, last_modified, hash, content_type).
    int Parse(json_object *jfileinfo, const char *pszDir);
    // Fills the entry of a plain file from what the index recorded of it: its path ("/" +
    // name), size, time (the index's, which the time map gave where it had one; getTime()
    // still asks the map) and digest. 0, -22 for a path no entry can hold, -12.
    int FromRecord(const char *pszPath, long long llSize, long long llTime, const char *pszDigest);

    const char *getName() override;
    long long getSize() override;
    long long getTime() override;  // files: the time map's time for this content, if any
    long long getModifiedTimeMS() override;
    const char *getParentPath() override;
    const char *getFullPath() override;
    const char *getID() override;
    bool isFolder() override;

    bool isRegularFile();
    const char *getSha1();

    char szPath[4096];      // "/" + name
    char szFilename[4096];  // last component of name ("" for a name ending in "/")
    char szDirPath[4096];   // parent folder of szPath ("/" at the top)
    char *pszSha1;          // listing hash in upper case (an MD5 text), owned
    int tMTimeMs;           // always 0
    long long tMTime;       // last_modified, seconds since the epoch (UTC)
    long long tCTime;       // same as tMTime
    long long iSize;
    bool bFolder;      // content_type is exactly "application/directory"
    bool bNotRegFile;  // false, except for a delimited listing's "subdir" entries
    char szID[4096];   // name as received
    // A static large object (the listing says so): pszSha1 is its content's MD5 once
    // resolved (large_object.h), strListHash the manifest's own listing hash.
    bool bManifest = false;
    std::string strListHash;
};

/* ---------------------------------------------------------------- listing */

// Pages through a container listing 1,000 elements at a time (the deployment setting
// "list_page" may change it), holding only the current page's text
// and the current entry. An early end shows as HasNext() false with a negative Next().
class VapraApiFileList
{
public:
    // Lists pszPath as placed in the URL (the daemon lists "/": the whole container).
    VapraApiFileList(const char *pszPath, LiveAPI *pVapraApi);
    // Lists with an extra query ("&prefix=...&delimiter=/", values encoded): pszPath is the
    // URL path ("" or "/": the container), and the listing's "subdir" elements come back as
    // folder entries that are not regular entries (no object of their own: isRegularFile()
    // false, time 0). A folder with both an object and deeper names shows twice. Used for
    // the direct children of one folder and for listing the container in parts.
    VapraApiFileList(const char *pszPath, LiveAPI *pVapraApi, const char *pszExtraQuery);
    ~VapraApiFileList();
    VapraApiFileList(const VapraApiFileList &) = delete;
    VapraApiFileList &operator=(const VapraApiFileList &) = delete;

    bool HasNext();
    VapraApiFile *GetFileInfo();  // owned by the list; valid until Next() or destruction
    int Next();                   // 0 (also at the end), negative on failure

    bool bIsValid;  // the first entry was obtained without error

private:
    friend struct VapraApiFileListInt;  // pages handed in by tests (src/cloud/vapra_fsm_int.h)

    void Start();
    int GetList();
    int NextElement(json_object **ppElement);
    // Makes strText (a page's answer) the current page: 0, or -1 when it does not begin an
    // array.
    int TakePage(std::string &&strText);

    VapraApiFile *pFileInfo;
    char szDir[4096];
    char szUrl[4096];  // next page marker: " " first, then the name of each element taken
    LiveAPI *pVapraApi;
    // The current page as received; its elements are parsed one at a time, so a page costs
    // its text, not a document tree of a thousand entries.
    std::string strPage;
    size_t iPagePos;
    bool bInPage;      // between the page's "[" and its "]"
    bool bAfterFirst;  // an element of the page was taken: the next needs a ","
    json_tokener *pTokener;
    std::string strExtraQuery;
    bool bSubdirAsFolder;
};

/* ---------------------------------------------------------------- download sink */

// The sink of one download, and the digest of one upload: the temporary file, the running MD5
// digest of every byte passed and the transfer's progress record. Past its first
// kInlineDigest bytes a transfer is digested on a helper thread of its own, in order, while
// the next bytes move.
class FileTransData
{
public:
    FileTransData();
    ~FileTransData();
    FileTransData(const FileTransData &) = delete;
    FileTransData &operator=(const FileTransData &) = delete;

    int Sha1_Update(const char *pszBuf, int leng);  // 0 or -1
    int Restart();                                  // forgets every byte digested: 0 or -1
    int Get_Sha1(char *pszSha1, size_t iLeng);      // 32 upper-case hex digits; 0 or -1/-22

    FILE *pFile;
    evp_md_ctx_st *st_CTX;  // MD5 digest state (owned)
    ProgressStatus *pProgress;

    static const long long kInlineDigest = 8LL << 20;

private:
    struct HashPipe;
    HashPipe *pPipe;     // the digest thread and its queue, or null while digesting inline
    long long llInline;  // bytes digested inline so far
};

/* ---------------------------------------------------------------- checked uploads */

// What an upload may replace. The storage offers no compare-and-swap for a write: "none" is
// the storage's own check (If-None-Match: *, answered 412 when an object exists); "the same
// object" is a HEAD right before the PUT whose ETag must still be the hash last seen of it.
struct UploadCondition {
    enum Kind { Any, NoObject, SameObject };
    Kind eKind = Any;
    std::string strHash;  // SameObject: the object's MD5 as last seen (upper-case hex)

    static UploadCondition None() { return UploadCondition{NoObject, std::string()}; }
    static UploadCondition Same(const char *pszHash)
    {
        return UploadCondition{SameObject, pszHash ? pszHash : ""};
    }
};

// What an upload did, besides its result.
struct UploadOutcome {
    FileIdentity idBefore;  // the source when it was opened
    FileIdentity idAfter;   // the source's path when the storage had answered
    // The source was not written during the transfer (open file and path kept idBefore):
    // the object holds the version idBefore describes.
    bool bStable = false;
    // The storage stored an object (2xx answer), whether or not its ETag matched.
    bool bWritten = false;
    std::string strEtag;   // the storage's MD5 of what it stored (upper-case hex)
    long long llSize = 0;  // bytes announced (the size at idBefore)
};

// Upload results besides 0 and the errors of Put: kErrPrecondition and kErrBodyChanged
// (vapra_errors.h).

/* ---------------------------------------------------------------- remote manager */

class VapraApiFSM : public FileSystemManager
{
public:
    VapraApiFSM(LiveAPI *pAPI, const char *pszTimePath);
    ~VapraApiFSM() override;
    VapraApiFSM(const VapraApiFSM &) = delete;
    VapraApiFSM &operator=(const VapraApiFSM &) = delete;

    int CleanTempFile(const char *pszFilePath) override;
    int Remove(const char *pszPath) override;
    int Mkdir(const char *pszDestPath) override;
    int GetFileInfo(const char *pszPath, FileInfo **ppFileInfo) override;

    // Lookups. Not found (nothing by that exact name) is -2 with no entry.
    int GetFileInfo(const char *pszPath, VapraApiFile **ppFileinfo);
    std::unique_ptr<VapraApiFile> GetFileInfo(const char *pszPath);
    int GetFileInfo(const char *pszPath, std::unique_ptr<VapraApiFile> &apFileInfo);
    VapraApiFileList *List(const char *pszPath);  // owned by the caller; null on failure
    // The same with an extra query (see VapraApiFileList); "subdir" elements become
    // folder entries that are not regular entries.
    VapraApiFileList *List(const char *pszPath, const char *pszExtraQuery);

    int SetTempDir(char *pszDir);
    int Get(const char *pszFileID, ProgressStatus *pPercent, char **ppszPath, VapraApiFile *pFileInfo);
    int Get(const char *pszFileID, ProgressStatus *pPercent, char **ppszPath);
    // Downloads the object as pListed describes it (size, hash, time: a listing or the
    // index's row), without a lookup: every request asks for it only while its ETag is still
    // pListed's hash (If-Match). 0; kErrPrecondition when the storage holds another version
    // (or an object whose ETag is not its content's MD5), nothing kept; else as Get.
    int GetIfSame(VapraApiFile *pListed, ProgressStatus *pPercent, char **ppszPath);
    int Put(const char *pszSource, const char *pszDestPath, ProgressStatus *pPercent);
    int UploadFile(FILE *pf, const char *pszPath, json_object **ppJsonResponse, ProgressStatus *pPercent);
    // Put under a condition, with the source's identity taken before and after and its MD5
    // computed while it streams. 0: stored, and the storage's ETag is the MD5 of what was
    // sent (pOut->bStable tells whether that is the file as it is now); kErrPrecondition:
    // nothing stored (an object exists, or the HEAD found another version); -1 with
    // pOut->bWritten: stored, but the ETag is not the MD5 sent; kErrBodyChanged: nothing
    // stored, a small file changed between its hashing and its sending; else as Put.
    int PutChecked(const char *pszSource, const char *pszDestPath, ProgressStatus *pPercent,
                   const UploadCondition &cond, UploadOutcome *pOut);
    // HEAD of one object: 0 and its ETag (upper-case hex), -2 when there is none, the negated
    // status, or -1 on a transport failure.
    int Head(const char *pszPath, std::string *pstrEtag);
    int DownloadViaHttp(FileTransData *pFileData, long *piHttpResCode, const char *pszURL);
    // The same with one more request header line (or null).
    int DownloadViaHttp(FileTransData *pFileData, long *piHttpResCode, const char *pszURL, const char *pszHeader);
    int GetRemainingSpace(long &iValue);
    // A listed static large object gets its content MD5 (large_object.h); others stay. 0 or
    // negative when the storage could not be asked.
    int ResolveDigest(VapraApiFile *pEntry);
    // Removes stray segments of interrupted uploads older than a day (tNow); see
    // large_object.h. The number removed, or negative.
    int SweepStraySegments(time_t tNow);
    static size_t Download_Callback(void *data, size_t size, size_t nmemb, void *stream);

    // Modification-time map under str_TimeMapPath: one entry per path, named after a digest
    // of the path, holding "<HASH> <seconds>". Callers must not write or remove one path from
    // two threads at once.
    static int SetRemoteModifyTime(const char *pszID, const char *pszNewHash, long long tLocalTime);
    static long long GetRemoteModifyTime(const char *pszID, const char *pszNewHash, long long tFileTime);
    static int RemoveRemoteModifyTime(const char *pszID);

    static std::string str_TimeMapPath;  // set by every construction

private:
    // The download of Get and GetIfSame (bIfSame: with If-Match of the entry's hash).
    int GetEntry(VapraApiFile *pFileInfo, ProgressStatus *pPercent, char **ppszPath, bool bIfSame);
    // One PUT of an open file: the bytes read are digested on their way (pDigest, may be
    // null) and the answer's ETag goes to pstrEtag; pszCondition is an extra request header
    // or null. 0, or the result UploadFile documents.
    // pszMd5: the body's MD5 (hex) the storage must find, or null.
    int PutStream(FILE *pf, const char *pszPath, ProgressStatus *pPercent, const char *pszCondition,
                  const char *pszMd5, FileTransData *pDigest, std::string *pstrEtag, bool *pbWritten);
    // Files up to this size are hashed before their PUT (see PutChecked).
    static const long long kHashFirstMax = 16LL << 20;
    // Takes llSize bytes of the account's free space for an upload: from a figure fetched
    // at most kSpaceCacheMs ago when it still covers the upload, else from a fresh one.
    // 0, -28 (no space by a fresh figure) or GetRemainingSpace's error.
    int ReserveUploadSpace(long long llSize);
    static const long kSpaceCacheMs = 10000;

    LiveAPI *pVapraApi;
    std::string strTempPath;
    // Free-space figure shared by the upload threads; mutexSpace guards the three fields
    // and is a leaf: nothing else is taken while it is held.
    std::mutex mutexSpace;
    bool bSpaceKnown = false;
    long long llSpaceLeft = 0;
    std::chrono::steady_clock::time_point tSpaceAt;
};

#endif
