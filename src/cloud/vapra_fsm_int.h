// Private helpers of the cloud-side manager, shared by its sources and its tests: the
// download's temporary file and the set-up of one storage request. Not part of
// any program's interface.
#ifndef VAPRA_FSM_INT_H
#define VAPRA_FSM_INT_H

#include <sys/types.h>

#include <string>

#include "fs_util.h"  // folder creation and the remote path check, shared with the local side
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_owners.h"

// A fresh temporary file for a download in the temporary folder strTempDir, which is opened
// and checked anew first (Vapra_OpenTempDir): a flat random name created through the
// folder's descriptor (O_CREAT | O_EXCL | O_NOFOLLOW). 0 with the open descriptor (read and
// write) and its path; kErrTempDir (-20) when the folder fails its checks; or the negated
// errno. Writers may fill it from several threads with pwrite.
int VapraFsm_CreateTempFile(const std::string &strTempDir, UniqueFd &fd, std::string &strPath);

// One storage request: handle (from the pool), headers, URL and the storage token it carries.
struct StorageRequest {
    PooledCurlPtr apCurl;
    CurlSlistPtr apHeaders;
    std::string strUrl;
    std::string strToken;
    std::string strAnswer;  // answer headers and body, capped, for the log
};

// Builds "<endpoint>/default<encoded path>" (or ".../default/<path without leading />" for
// uploads) with the storage token header, on a handle with the common options (bStallLimit
// as Vapra_CurlCommonOptions). 0, or -1 when no handle or URL can be made.
int StorageRequest_Init(LiveAPI *pApi, const char *pszPath, bool bUploadForm, bool bStallLimit,
                        StorageRequest &req);

// Makes req a GET of an object's content: the header and body callbacks both get pSink,
// pfnProgress gets pProgress (its non-zero result aborts), a 128 KiB receive buffer.
void StorageRequest_SetGet(StorageRequest &req, curl_write_callback pfnHeader, curl_write_callback pfnBody,
                           void *pSink, curl_xferinfo_callback pfnProgress, void *pProgress);

// A listing's "last_modified" ("2026-12-17T10:40:05.311970", UTC) as seconds.
long long VapraFsm_ParseListingTime(const char *pszTime);

// Elements per listing page, unless the deployment setting "list_page" says otherwise (a
// storage whose listings are capped below it). Swift's usual cap is 10,000.
#define VAPRA_LIST_PAGE 1000

class VapraApiFileList;

struct VapraApiFileListInt {
    // A listing without a session positioned on the first entry of one page (the answer's
    // text), as if the storage had sent it; with pszExtraQuery the delimited form ("subdir"
    // elements are folders). Null when the page is not an array or its first element fails.
    // Iterating past the page's end fails (no session).
    static VapraApiFileList *OfPage(const std::string &strPage, const char *pszExtraQuery);
};

// Status code of an answer header line when it is a status line ("HTTP/1.1 206 Partial
// Content"), else -1. The line holds iBytes bytes and need not be terminated.
long VapraFsm_StatusOfHeader(const char *pszLine, size_t iBytes);

// What the manager's sources share (vapra_fsm*.cpp).
namespace vaprafsm {

static const long kCurlBuffer = 128 * 1024;  // receive / send buffer of transfers

// Keeps the first kAnswerCap bytes of an answer (headers or body) for the log.
size_t CappedSink(char *ptr, size_t size, size_t nmemb, void *pv) noexcept;
// A 401 means the cached storage token is no longer accepted: forget it so the next
// request fetches fresh credentials.
void NoteStatus(LiveAPI *pApi, const StorageRequest &req, long lCode);

}  // namespace vaprafsm

#endif
