// The request file between the front ends and the daemon: what counts as a request, and the
// daemon's take of it (renamed away first, never a link followed or a FIFO waited on).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "local_tree.h"
#include "vapra_errors.h"
#include "vapra_owners.h"
#include "vapra_request.h"

using localtree::Exists;
using localtree::WriteFile;

namespace {

// Runs every row through Request_Parse and compares the return value with both parsed fields. The
// rejected rows expect kChoiceNone and false, so a refused text must not leave half a request
// behind. A deletions request needs a known "do" and a numeric "time": "carry" without a time, or
// with the string "5", is refused.
TEST(RequestFile, ParseTakesOnlyWholeRequests)
{
    struct {
        const char *pszText;
        int iRet;
        GuardDeletionChoice eDeletions;
        bool bAdopt;
    } aCases[] = {
        {R"({"deletions":{"do":"carry","time":5}})", 0, kChoiceCarry, false},
        {R"({"deletions":{"do":"restore","time":5}})", 0, kChoiceRestore, false},
        {R"({"adopt_root":{"time":7}})", 0, kChoiceNone, true},
        {R"({"deletions":{"do":"carry","time":5},"adopt_root":{"time":7}})", 0, kChoiceCarry, true},
        {R"({"deletions":{"do":"delete everything","time":5}})", kErrInvalid, kChoiceNone, false},
        {R"({"deletions":{"do":"carry"}})", kErrInvalid, kChoiceNone, false},
        {R"({"deletions":{"do":"carry","time":"5"}})", kErrInvalid, kChoiceNone, false},
        {R"({"adopt_root":true})", kErrInvalid, kChoiceNone, false},
        {R"(["deletions"])", kErrInvalid, kChoiceNone, false},
        {"", kErrInvalid, kChoiceNone, false},
        {"{\"deletions\":", kErrInvalid, kChoiceNone, false},
    };
    for (const auto &c : aCases) {
        // A fresh request for each row, so an accepted row cannot lend its values to the next.
        GuardRequest req;
        EXPECT_EQ(c.iRet, Request_Parse(c.pszText, &req)) << c.pszText;
        EXPECT_EQ(c.eDeletions, req.eDeletions) << c.pszText;
        EXPECT_EQ(c.bAdopt, req.bAdoptRoot) << c.pszText;
    }
    // The two times differ, 5 and 7, so storing one in the other's field would show.
    GuardRequest req;
    ASSERT_EQ(0, Request_Parse(R"({"deletions":{"do":"carry","time":5},"adopt_root":{"time":7}})", &req));
    EXPECT_EQ(5, req.tDeletions);
    EXPECT_EQ(7, req.tAdoptRoot);
}

// The steps share one path and build on each other: symlink() and mkfifo() fail with EEXIST on a
// name that is still there, so every take must have removed what it found, even when it refused
// it.
TEST(RequestFile, TakeRemovesItAndFollowsNothing)
{
    localtree::TempDir dir("vapra_req");
    UniqueFd conf(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(conf.Valid());
    const std::string strFile = dir / VAPRA_REQUEST_FILE;
    GuardRequest req;
    // Nothing there gives kErrNoFile, while something there that cannot be used gives kErrInvalid.
    EXPECT_EQ(kErrNoFile, Request_Take(conf.Get(), &req));

    ASSERT_TRUE(WriteFile(strFile, R"({"adopt_root":{"time":9}})"));
    EXPECT_EQ(0, Request_Take(conf.Get(), &req));
    EXPECT_TRUE(req.bAdoptRoot);
    EXPECT_FALSE(Exists(strFile));
    // A second take finds nothing, so one request is handed out once.
    EXPECT_EQ(kErrNoFile, Request_Take(conf.Get(), &req));

    // A link there is not read through, a FIFO not waited on; both are taken away.
    ASSERT_TRUE(WriteFile(dir / "elsewhere.json", R"({"adopt_root":{"time":9}})"));
    // The link's target is relative to the same folder and holds a valid request, so the
    // kErrInvalid below comes from the link and not from the text.
    ASSERT_EQ(0, symlink("elsewhere.json", strFile.c_str()));
    EXPECT_EQ(kErrInvalid, Request_Take(conf.Get(), &req));
    EXPECT_FALSE(Exists(strFile));
    EXPECT_TRUE(Exists(dir / "elsewhere.json"));
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(0, mkfifo(strFile.c_str(), 0600));
    EXPECT_EQ(kErrInvalid, Request_Take(conf.Get(), &req));
    EXPECT_FALSE(Exists(strFile));
}

}  // namespace
