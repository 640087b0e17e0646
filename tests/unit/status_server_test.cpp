// The status socket served in-process on a throw-away HOME: the exact idle table, whole tables
// for clients in a row, a client that leaves before reading, and a stale socket file left by a
// killed daemon. The server thread never returns, so it is detached and left to process exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "local_tree.h"
#include "status_server.h"
#include "vaprad.h"

namespace {

const char *kIdle = "<table style=\"font-size:12px\"><tr>Idle</tr></table>";

// One client: connect, send nothing, read to end of file. "" when it cannot connect.
std::string ReadStatus(const std::string &strSocket, bool bRead = true)
{
    int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", strSocket.c_str());
    std::string strOut;
    if (connect(iFd, (sockaddr *)&addr, sizeof(addr)) == 0 && bRead) {
        char szBuf[4096];
        ssize_t n;
        while ((n = read(iFd, szBuf, sizeof(szBuf))) > 0)
            strOut.append(szBuf, n);
    }
    close(iFd);
    return strOut;
}

TEST(StatusServer, ServesWholeTablesToEachClientInTurn)
{
    signal(SIGPIPE, SIG_IGN);  // as the daemon does: a client gone early must not end us
    localtree::TempDir home("vapra_status");
    ASSERT_TRUE(localtree::MakeDirs(home / ".vapra"));
    std::string strSocket = home / ".vapra/local_socket";
    // A stale file where the socket goes, as a killed daemon leaves it.
    ASSERT_TRUE(localtree::WriteFile(strSocket, "stale"));
    setenv("HOME", home.Path().c_str(), 1);
    std::thread(Status_Repeater, nullptr).detach();

    std::string strFirst;
    for (int i = 0; i < 500 && strFirst.empty(); ++i) {
        strFirst = ReadStatus(strSocket);
        if (strFirst.empty())
            usleep(10000);
    }
    EXPECT_EQ(kIdle, strFirst);
    EXPECT_EQ(kIdle, ReadStatus(strSocket));

    // Clients that leave without reading, then ordinary ones again.
    int iSlot = -1;
    std::string strLong(3000, 'x');
    g_StatusM.Add(&iSlot, StatusManagement::Top, "Indexing %s", strLong.c_str());
    for (int i = 0; i < 20; ++i)
        ReadStatus(strSocket, false);
    for (int i = 0; i < 3; ++i) {
        std::string strTable = ReadStatus(strSocket);
        EXPECT_EQ("<table style=\"font-size:12px\"><tr><td colspan=\"4\">Indexing " + strLong +
                      "</td></tr></table>",
                  strTable);
    }
    g_StatusM.Remove(&iSlot);
    EXPECT_EQ(kIdle, ReadStatus(strSocket));
}

}  // namespace
