// The shared connection under load: eight threads run statements while another thread holds
// a transaction open. Every statement must succeed, and none may land inside the transaction
// (its ROLLBACK would then take the other threads' rows with it).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filetable.h"
#include "vapra_util.h"

namespace {

class Entry : public File
{
public:
    explicit Entry(std::string strPath) : strPath(std::move(strPath)) {}
    const char *getName() override { return strPath.c_str() + strPath.rfind('/') + 1; }
    long long getSize() override { return 1; }
    long long getTime() override { return 2; }
    long long getModifiedTimeMS() override { return 2000; }
    const char *getParentPath() override { return "/"; }
    const char *getFullPath() override { return strPath.c_str(); }
    const char *getID() override { return strPath.c_str(); }

    std::string strPath;
};

TEST(FileTableMt, StatementsFromEightThreadsWaitForARunningTransaction)
{
    char szTemplate[] = "/tmp/vapra_filetable_mt_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTemplate));
    std::string strDir = szTemplate;
    ASSERT_EQ(0, InitFilesTables((strDir + "/test.db").c_str()));
    // Keep the thousand small writes quick; durability is not what is tested here.
    ASSERT_EQ(0, SendQuery(nullptr, "PRAGMA synchronous = OFF;"));

    const int kThreads = 8, kRows = 100, kTransactions = 10;
    std::atomic<int> iFailures{0};
    std::atomic<int> iWorkersDone{0};

    std::thread transactor([&] {
        for (int t = 0; t < kTransactions || iWorkersDone < kThreads; ++t) {
            Lock guard(GetFileTableMutex());
            if (SendQuery(nullptr, "BEGIN;") != 0)
                ++iFailures;
            for (int i = 0; i < 20; ++i) {
                Entry e("/tx" + std::to_string(i));
                if (InsertFileInfo(&e, "LocalFiles") != 0)
                    ++iFailures;
                if (i % 5 == 0)
                    usleep(200);  // give the waiting threads every chance to slip in
            }
            if (SendQuery(nullptr, "ROLLBACK;") != 0)
                ++iFailures;
        }
    });

    std::vector<std::thread> workers;
    for (int k = 0; k < kThreads; ++k) {
        workers.emplace_back([&, k] {
            std::string strPrefix = "/w" + std::to_string(k);
            for (int i = 0; i < kRows; ++i) {
                // Half the rows through the row helper, half as a bare statement.
                Entry e(strPrefix + "_" + std::to_string(i));
                int iRet =
                    i % 2
                        ? InsertFileInfo(&e, "LocalFiles")
                        : SendQuery(
                              nullptr,
                              "INSERT INTO LocalFiles (ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) VALUES ('%q', '%q', '%q', '/', 1, 2, 0);",
                              e.getID(), e.getName(), e.getFullPath());
                if (iRet != 0)
                    ++iFailures;
                TableList *pList = nullptr;
                if (SendQuery(&pList, "SELECT COUNT(*) FROM LocalFiles WHERE PATH >= '%q_' AND PATH < '%q`';",
                              strPrefix.c_str(), strPrefix.c_str()) != 0 ||
                    !pList || atoi(pList->GetValue(0)) != i + 1)
                    ++iFailures;
                delete pList;
            }
            ++iWorkersDone;
        });
    }
    for (auto &w : workers)
        w.join();
    transactor.join();

    EXPECT_EQ(0, iFailures.load());
    EXPECT_EQ(kThreads * kRows, GetResultNumber("FROM LocalFiles WHERE PATH LIKE '/w%%';"));
    EXPECT_EQ(0, GetResultNumber("FROM LocalFiles WHERE PATH LIKE '/tx%%';"));
    EXPECT_EQ(0, DeinitFilesTables());
    std::string strCmd = "rm -rf '" + strDir + "'";
    (void)!system(strCmd.c_str());
}

}  // namespace
