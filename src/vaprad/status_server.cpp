// Two small daemon threads that face the front ends. Status_Repeater serves the status board
// on $HOME/.vapra/local_socket: each client that connects gets the whole HTML table and end
// of file (the summary socket beside it is set up the same way, Vaprad_ListenSocket). Config_Mointer watches the
// settings file and applies new bandwidth limits while the daemon runs; a settings file that can no longer be
// loaded ends the daemon with 255.
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host.h"
#include "status_server.h"
#include "vapra_api.h"
#include "vapra_util.h"
#include "vaprad.h"

namespace {

// Writes "$HOME/.vapra/<pszName>" into a 4096-byte buffer.
void ConfigPath(char *pszOut, size_t iSize, const char *pszName)
{
    const char *pszHome = getenv("HOME");
    snprintf(pszOut, iSize, "%s/.vapra/%s", pszHome ? pszHome : "", pszName);
}

}  // namespace

int Vaprad_ListenSocket(const char *pszName)
{
    char szPath[4096];
    ConfigPath(szPath, sizeof(szPath), pszName);
    unlink(szPath);

    int iSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        int iErr = errno;
        perror("socket");
        return -iErr;
    }
    int iRet = 0;
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    size_t iLen = strlen(szPath);
    if (iLen >= sizeof(addr.sun_path)) {
        // A home folder this deep cannot hold a path-named socket.
        DIAG_LOG("Bind error\n");
        DIAG_LOG("%s\n", strerror(ENAMETOOLONG));
        iRet = -ENAMETOOLONG;
    } else {
        memcpy(addr.sun_path, szPath, iLen + 1);
        if (bind(iSock, (sockaddr *)&addr, (socklen_t)(iLen + sizeof(addr.sun_family))) != 0) {
            iRet = -errno;
            DIAG_LOG("Bind error\n");
            DIAG_LOG("%s\n", strerror(-iRet));
        } else if (listen(iSock, 5) != 0) {
            iRet = -errno;
            DIAG_LOG("listen error\n");
            DIAG_LOG("%s\n", strerror(-iRet));
        }
    }
    if (iRet != 0) {
        close(iSock);
        DIAG_LOG("Exit code %d\n", iRet);
        return iRet;
    }
    return iSock;
}

int Vaprad_ServeSocket(const char *pszName, void (*pfnServe)(int iConn))
{
    int iSock = Vaprad_ListenSocket(pszName);
    if (iSock < 0)
        return iSock;
    int iRet = 0;
    while (iRet == 0) {
        int iConn = accept4(iSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (iConn < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            iRet = -errno;
            break;
        }
        pfnServe(iConn);
    }
    close(iSock);
    return iRet;
}

namespace {

void ServeStatusTable(int iConn)
{
    FILE *pStream = fdopen(iConn, "r+");
    if (!pStream) {
        close(iConn);
        return;
    }
    g_StatusM.PrintMsg(pStream);
    fclose(pStream);
}

}  // namespace

void *Status_Repeater(void *)
{
    int iRet = Vaprad_ServeSocket("local_socket", ServeStatusTable);
    DIAG_LOG("Exit code %d\n", iRet);
    return nullptr;
}

int Config_Reload(const char *pszSettingPath)
{
    Vapra_Setting setting;
    int iRet = setting.Load(pszSettingPath);
    if (iRet != 0)
        return iRet;
    LiveAPI::SetUploadBandwidth((double)setting.GetUploadLimit() * 1024);
    LiveAPI::SetDownloadBandwidth((double)setting.GetDownloadLimit() * 1024);
    return 0;
}

void *Config_Mointer(void *)
{
    char szPath[4096];
    ConfigPath(szPath, sizeof(szPath), "vapra_setting.json");
    const uint32_t kMask = IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF;

    for (;;) {
        int iFd = inotify_init1(IN_CLOEXEC);
        if (iFd < 0) {
            DIAG_LOG("Read faile: %s\n", strerror(errno));
            Vaprad_Wait(500);
            continue;
        }
        DIAG_LOG("Watching %s\n", szPath);
        for (;;) {
            int iWd = inotify_add_watch(iFd, szPath, kMask);
            if (iWd < 0) {
                // The file may be between being removed and written anew.
                DIAG_LOG("Add watch fail: %s\n", strerror(errno));
                Vaprad_Wait(500);
                continue;
            }
            inotify_event ev;
            ssize_t iRead = read(iFd, &ev, sizeof(ev));
            if (iRead != (ssize_t)sizeof(ev)) {
                DIAG_LOG("Read faile: %s\n", strerror(errno));
                break;
            }
            DIAG_LOG("mask %u\n", ev.mask);
            if (ev.mask & IN_MODIFY)
                DIAG_LOG("IN_MODIFY\n");
            if (ev.mask & IN_MOVE_SELF)
                DIAG_LOG("IN_MOVE_SELF\n");
            if (ev.mask & IN_DELETE_SELF)
                DIAG_LOG("IN_DELETE_SELF\n");
            inotify_rm_watch(iFd, iWd);
            Vaprad_Wait(500);  // let the writer finish
            DIAG_LOG("Reload setting\n");
            // Drop what queued up meanwhile; a fresh watch follows the reload.
            while (Host_Wait_Readable(iFd, 0) > 0) {
                char aBuf[4096];
                if (read(iFd, aBuf, sizeof(aBuf)) <= 0)
                    break;
            }
            int iRet = Config_Reload(szPath);
            if (iRet != 0) {
                DIAG_LOG("Load Setting faile: %s\n", strerror(iRet < 0 ? -iRet : iRet));
                Vaprad_Exit(255);
            }
        }
        close(iFd);
    }
    return nullptr;
}
