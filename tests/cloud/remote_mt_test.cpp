// The remote side from several threads at once, as the daemon uses it: parallel verified
// downloads and uploads through one manager and one session, and an index pass whose
// listing parts run side by side. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filetable.h"
#include "remote_indexer_int.h"
#include "remote_session.h"

using remotetest::Session;

namespace {

TEST(RemoteThreads, ParallelTransfersAndIndexPass)
{
    Session s;
    ASSERT_TRUE(s.Open(false));
    const int kFiles = 8;
    std::vector<std::string> data;
    for (int i = 0; i < kFiles; ++i)
        data.push_back(remotetest::Pattern(700000 + i * 1000, i + 3));

    // Uploads from several threads.
    std::atomic<int> iFailures(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i)
        threads.emplace_back([&, i] {
            std::string strSrc = s.Home() + "/src" + std::to_string(i);
            ProgressStatus progress;
            if (!remotetest::WriteFile(strSrc, data[i]) ||
                s.apFSM->Put(strSrc.c_str(), ("/dir" + std::to_string(i % 3) + "/f" + std::to_string(i)).c_str(),
                             &progress) != 0)
                ++iFailures;
        });
    for (auto &th : threads)
        th.join();
    threads.clear();
    ASSERT_EQ(0, iFailures.load());

    // Downloads from several threads, each digested on its own helper thread.
    for (int i = 0; i < kFiles; ++i)
        threads.emplace_back([&, i] {
            ProgressStatus progress;
            char *pszTemp = nullptr;
            std::string strPath = "/dir" + std::to_string(i % 3) + "/f" + std::to_string(i);
            if (s.apFSM->Get(strPath.c_str(), &progress, &pszTemp) != 0 || !pszTemp ||
                remotetest::ReadFile(pszTemp) != data[i])
                ++iFailures;
            free(pszTemp);
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, iFailures.load());

    // An index pass: three first-level parts listed side by side.
    ASSERT_EQ(0, InitFilesTables((s.Home() + "/test.db").c_str()));
    EXPECT_EQ(0, UpdateRemoteTableWith(s.apFSM.get(), "/", "/", 0, "RemoteFiles"));
    EXPECT_EQ(kFiles, GetResultNumber("FROM RemoteFiles;"));
    DeinitFilesTables();
}

}  // namespace
