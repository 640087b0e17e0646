// Digest throughput: Get_File_Sha1 against md5sum on the same file in the same run.
//
//   digest_bench [FILE] [SIZE_MIB] [ROUNDS]
//
// FILE (default: a new file in $TMPDIR or /tmp, removed afterwards) is filled with SIZE_MIB
// MiB (default 1024) of pseudo-random data when it does not exist yet. The file is read once
// to warm the page cache, then both digests run ROUNDS times (default 3), alternating, and
// the best and median rates are printed with their ratio. Both digests must agree.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "vapra_util.h"

// Times two digests of one file, one computed in-process and one by a spawned md5sum, and turns
// the seconds into MiB/s. main settles the path and size, MakeFile and WarmCache prepare the data,
// and each round then adds one rate to each of two vectors, which are summarised at the end. The
// comparison of the two strings needs Get_File_Sha1 to give an upper-case MD5 in hex, whatever its
// name suggests. Preparation has to come before the rounds, so that disk reads and write-back stay
// out of the timings.
extern char **environ;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool MakeFile(const std::string &strPath, long long llSize)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<unsigned long long> buf(1 << 17);  // 1 MiB
    // The fixed seed gives the same bytes for the same size, so runs can be compared.
    std::mt19937_64 rng(12345);
    for (long long done = 0; done < llSize;) {
        for (auto &v : buf)
            v = rng();
        size_t n = (size_t)std::min<long long>((long long)(buf.size() * 8), llSize - done);
        // A short write counts as failure too, for example on a full disk.
        if (write(fd, buf.data(), n) != (ssize_t)n) {
            close(fd);
            return false;
        }
        done += (long long)n;
    }
    // Flushes dirty pages now, so that write-back does not compete with the timed rounds.
    fsync(fd);
    return close(fd) == 0;
}

void WarmCache(const std::string &strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

// md5sum's digest in upper case, or "" on failure.
std::string RunMd5sum(const std::string &strPath)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 loses close-on-exec, while both original pipe ends close in
    // the child at exec.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    const char *argv[] = {"md5sum", strPath.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "md5sum", &fa, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading, or read would never report end of file.
    close(p[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        int st;
        // Waiting comes after the pipe is drained, so the child cannot block on a full pipe while
        // the parent waits for it.
        waitpid(pid, &st, 0);
    }
    close(p[0]);
    // The digest is the first 32 characters, ahead of the file name; empty output stays empty.
    out = out.substr(0, 32);
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return out;
}

// Sorts its own copy, so the caller keeps round order. An even count gives the upper middle: four
// rates yield index 2, the third smallest. The vector must not be empty, which main ensures by
// requiring at least one round.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    long long llMiB = argc > 2 ? atoll(argv[2]) : 1024;
    int iRounds = argc > 3 ? atoi(argv[3]) : 3;
    if (llMiB <= 0 || iRounds <= 0) {
        fprintf(stderr, "usage: %s [FILE] [SIZE_MIB] [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::string strPath;
    bool bOwnFile = false;
    // An empty first argument also selects the temporary file, so a size can be given without a
    // path.
    if (argc > 1 && argv[1][0]) {
        strPath = argv[1];
    } else {
        const char *pszTmp = getenv("TMPDIR");
        strPath = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vapra_digest_bench." +
                  std::to_string(getpid());
        bOwnFile = true;
    }
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
        printf("creating %s (%lld MiB)\n", strPath.c_str(), llMiB);
        if (!MakeFile(strPath, llMiB << 20)) {
            fprintf(stderr, "cannot create %s: %s\n", strPath.c_str(), strerror(errno));
            return 1;
        }
        stat(strPath.c_str(), &st);
    }
    // Taken from the file itself, since an existing file keeps its size whatever SIZE_MIB says.
    double dMiB = (double)st.st_size / (1 << 20);
    WarmCache(strPath);

    // The digest's log lines are not part of the measurement.
    if (!freopen("/dev/null", "w", stderr))
        return 1;

    std::vector<double> ours, theirs;
    std::string strOurs, strTheirs;
    for (int r = 0; r < iRounds; ++r) {
        double t0 = Now();
        strTheirs = RunMd5sum(strPath);
        // Ends md5sum's interval, which includes process start and pipe reading, and starts the
        // other one.
        double t1 = Now();
        char szDigest[41];
        double dProgress = 0;
        int iRet = Get_File_Sha1(strPath.c_str(), szDigest, sizeof(szDigest), &dProgress);
        double t2 = Now();
        if (iRet != 0) {
            // Goes to stdout because stderr now leads to /dev/null.
            printf("Get_File_Sha1 failed: %d\n", iRet);
            return 1;
        }
        strOurs = szDigest;
        theirs.push_back(dMiB / (t1 - t0));
        ours.push_back(dMiB / (t2 - t1));
        printf("round %d: md5sum %.1f MiB/s, Get_File_Sha1 %.1f MiB/s\n", r + 1, theirs.back(), ours.back());
    }
    if (bOwnFile)
        unlink(strPath.c_str());
    // Compares the last round's digests; a failed md5sum leaves an empty string and ends here as
    // well.
    if (strOurs != strTheirs) {
        printf("digests differ: %s vs md5sum %s\n", strOurs.c_str(), strTheirs.c_str());
        return 1;
    }

    double dBestOurs = *std::max_element(ours.begin(), ours.end());
    double dBestTheirs = *std::max_element(theirs.begin(), theirs.end());
    printf("file: %.0f MiB, page cache warm, %d rounds, digest %s\n", dMiB, iRounds, strOurs.c_str());
    printf("md5sum:        best %.1f MiB/s, median %.1f MiB/s\n", dBestTheirs, Median(theirs));
    printf("Get_File_Sha1: best %.1f MiB/s, median %.1f MiB/s\n", dBestOurs, Median(ours));
    // Medians of 450 and 500 MiB/s print 90.0 %.
    printf("ratio (median): %.1f %% of md5sum (target >= 90 %%)\n", 100.0 * Median(ours) / Median(theirs));
    return 0;
}
