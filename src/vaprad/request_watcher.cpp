// The request watcher (see request_watcher.h). It watches the configuration folder for a
// request file renamed or written into place, as the settings watcher watches the settings:
// a request is acted on by the main loop within a second, not at the next re-list.
#include "request_watcher.h"
#include "vapra_errors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "guard_state.h"
#include "vapra_owners.h"
#include "vapra_request.h"
#include "vapra_util.h"
#include "vaprad.h"

namespace {

std::string ConfFolder()
{
    const char *pszHome = getenv("HOME");
    return std::string(pszHome ? pszHome : "") + "/.vapra";
}

// Takes a waiting request, if any, and posts it. True when one was posted.
bool TakeOne(int iConfFd)
{
    GuardRequest req;
    int iRet = Request_Take(iConfFd, &req);
    if (iRet == kErrNoFile)
        return false;
    if (iRet != 0) {
        DIAG_LOG("Request file ignored: not a request\n");
        return false;
    }
    DIAG_LOG("Request taken:%s%s\n",
             req.eDeletions == kChoiceCarry     ? " carry out held deletions"
             : req.eDeletions == kChoiceRestore ? " restore held deletions"
                                                : "",
             req.bAdoptRoot ? " confirm the sync folder" : "");
    Guard_PostRequest(req);
    g_bReSync = true;  // wakes the main loop, which applies it
    return true;
}

}  // namespace

void Request_DropStale()
{
    UniqueFd conf(open(ConfFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    GuardRequest req;
    if (conf.Valid() && Request_Take(conf.Get(), &req) != kErrNoFile)
        DIAG_LOG("Request file from before the start dropped\n");
}

void *Request_Mointer(void *)
{
    std::string strConf = ConfFolder();
    for (;;) {
        UniqueFd conf(open(strConf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd watch(inotify_init1(IN_CLOEXEC));
        if (!conf.Valid() || !watch.Valid() ||
            inotify_add_watch(watch.Get(), strConf.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
            DIAG_LOG("Request watch error: %s\n", strerror(errno));
            Vaprad_Wait(kMainLoopMs);
            continue;
        }
        TakeOne(conf.Get());  // one written before the watch began
        for (;;) {
            alignas(struct inotify_event) char aBuf[4096];
            ssize_t iLen = read(watch.Get(), aBuf, sizeof(aBuf));
            if (iLen < 0 && errno == EINTR)
                continue;
            if (iLen <= 0)
                break;  // a new instance
            bool bOurs = false;
            for (ssize_t i = 0; i + (ssize_t)sizeof(struct inotify_event) <= iLen;) {
                struct inotify_event *pEv = (struct inotify_event *)(aBuf + i);
                if (pEv->len > 0 && strcmp(pEv->name, VAPRA_REQUEST_FILE) == 0)
                    bOurs = true;
                i += (ssize_t)sizeof(struct inotify_event) + pEv->len;
            }
            if (bOurs)
                TakeOne(conf.Get());
        }
    }
    return nullptr;
}
