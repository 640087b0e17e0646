// The NAS side of the sync: LocalFile (one entry of the sync folder), LocalFileList (a folder
// listing), LocalFSM (paths, copies into place, folder creation, removal through the share's
// recycle bin) and the inotify change watcher that LocalFSM owns (LocalEvent, the two views
// of the event queue and the reader thread).
//
// Paths handed in are relative to the sync root and begin with "/" ("/" is the root). No
// path ever reaches a shell. Results are 0 or negative errno-style codes; nothing throws.
//
// Lock order: the database mutex, then eventMutex (recursive). The watcher never takes the
// database mutex.
#ifndef VAPRA_LOCALFSM_H
#define VAPRA_LOCALFSM_H

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "file_identity.h"
#include "fsmanagement.h"

class ProgressStatus;

/* ---------------------------------------------------------------- entries */

// One file or folder of the sync folder, described by SetPath. Symbolic links are never
// followed: a link, or a path with a link on the way, is no entry (-ELOOP).
class LocalFile : public File, public Folder
{
public:
    LocalFile();
    virtual ~LocalFile();

    // Describes pszPath (relative) under pszRootPath, reached with no link on the way. 0;
    // -22 for a null argument; the negated errno (-2: missing, -40: a link met); -124 for
    // anything that is neither a regular file nor a folder. szPhyPath is root + pszPath.
    int SetPath(const char *pszPath, const char *pszRootPath);

    const char *getName() override;
    long long getSize() override;
    long long getTime() override;
    long long getModifiedTimeMS() override;
    const char *getParentPath() override;
    const char *getFullPath() override;
    const char *getID() override;
    bool isFolder() override;

    const char *getPhyPath();
    // MD5 of the content as 32 upper-case hex digits (kept in szSha1), or null on failure.
    // pPS (may be null) receives the byte counts while the file is read.
    const char *getSha1(ProgressStatus *pPS);

    char szPath[4096];     // relative path as given to SetPath
    char szPhyPath[4096];  // root + relative path (no link in it)
    char szFilename[256];  // last component of szPath
    char szDirname[4096];  // szPath without its last component ("/" in the root)
    char szSha1[41];
    struct stat filestat;

private:
    friend class LocalFileList;
    // SetPath for a listed entry that is not a link: the folder is already resolved
    // (pszDirPhy, open as iDirFd), so the entry is described relative to it.
    int SetPathAt(const char *pszPath, int iDirFd, const char *pszDirPhy, const char *pszName);
    void SetNames();
};

// A listing of one folder. The first entry is current after construction; "." and ".." are
// returned like any other folder (callers skip them); links (reported), FIFOs, sockets,
// devices, vanished entries and entries that IsFileExcluded rejects are skipped.
class LocalFileList
{
public:
    // Takes ownership of ptDir. pszPath: the folder's relative path.
    LocalFileList(DIR *ptDir, const char *pszPath, const char *pszRootPath);
    ~LocalFileList();
    LocalFileList(const LocalFileList &) = delete;
    LocalFileList &operator=(const LocalFileList &) = delete;

    bool HasNext();
    // The current entry, still owned by the list (valid until the next Next()).
    FileInfo *GetFileInfo();
    // Moves to the next entry: 0 (an entry is current, or the folder ended), or the negated
    // error of reading the folder or describing an entry.
    int Next();

    LocalFile *pFileInfo;
    DIR *ptDir;
    char pszDir[4096];  // the folder's relative path with a trailing "/"
    char pszRootPath[4096];

private:
    std::string strDirPhy;  // root + the folder's path ("" if it did not fit)
};

/* ---------------------------------------------------------------- watcher events */

// One pending change of one path.
class LocalEvent
{
public:
    enum Type { Unknow = 0, Create = 1, Modify = 2, Delete = 3, Overflow = 4 };

    // Classifies one notification from the watched folder strFolder (relative path).
    LocalEvent(inotify_event *pEvent, std::string strFolder);
    // An event built directly (used when the watcher makes up events itself).
    LocalEvent(Type eType, const std::string &strPath);

    const char *GetPath() { return str_ID.c_str(); }

    Type type;
    std::string str_ID;  // relative path of the entry, beginning with "/"
    int64_t tTime;       // when it was read, seconds since the epoch
    int64_t llTimeMs;    // the same moment in milliseconds; orders the queue and times the quiet period
};

/* ---------------------------------------------------------------- manager */

class LocalFSM : public FileSystemManager
{
public:
    // Seconds a path must have been quiet before its event is due (scaled in tests).
    static const int IS_EVENT_TIME_UP = 10;
    // Milliseconds between polls of the reader thread and of WaitEvent.
    static const int IMS_EVNET_READ_INTERVAL = 100;
    // inotify mask of every watched folder (0x7C6); the root's adds IN_MOVE_SELF, so that
    // its deletion, move or unmount is seen (IsRootLost).
    static const uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                       IN_DELETE | IN_DELETE_SELF;
    static const uint32_t ROOT_WATCH_MASK = WATCH_MASK | IN_MOVE_SELF;

    // Starts the event reader thread. A missing root is not created (nor by any write).
    explicit LocalFSM(const char *pszRootPath);
    // Stops and joins the reader thread, then frees the watcher state.
    virtual ~LocalFSM();
    LocalFSM(const LocalFSM &) = delete;
    LocalFSM &operator=(const LocalFSM &) = delete;

    int CleanTempFile(const char *pszPath) override;
    // Removes a file (through the share's recycle bin when it has one) or a folder with
    // everything in it, deepest entries first. 0 when gone; -22 when the path is not there
    // or has a link on the way; -40 for a link, which is left alone (and keeps its folder).
    int Remove(const char *pszPath) override;
    // Removes the file pszPath only while it is the version *pExpected describes, looked at
    // right before the unlink: a write made since that identity was taken keeps the file
    // (kErrPrecondition). 0 when gone, or Remove's errors.
    int RemoveFileIfSame(const char *pszPath, const FileIdentity &expected);
    // Removes the folder pszPath if it is empty: 0 or the negated errno (-39 not empty).
    int RemoveEmptyFolder(const char *pszPath);
    // Creates root + pszPath and missing parents (mkdir -p) below the existing root, no
    // link followed. 0 or the negated errno (-2 when the root is missing).
    int Mkdir(const char *pszPath) override;
    int GetFileInfo(const char *pszPath, FileInfo **ppFileInfo) override;
    int GetFileInfo(const char *pszPath, LocalFile **ppFileInfo);
    std::unique_ptr<LocalFile> GetFileInfo(const char *pszPath);

    // 0 and a new listing of root + pszPath (caller deletes), or -1. pszID is unused.
    int List(LocalFileList **ppList, const char *pszID, const char *pszPath);
    // Physical path (malloc'd, caller frees) when it is readable and has no link on the
    // way, else null (errno set).
    char *Get(const char *pszPath);
    // Brings the finished file pszSource to root + pszDestPath: by rename when enabled and
    // possible, else by a copy that keeps mode, owner (where permitted) and times and
    // replaces the destination atomically. Missing folders are made below the root, never
    // the root, and no link on the way is followed. 0; -28 when the source does not fit;
    // or the negated errno. The source is left in place after a copy.
    int Put(const char *pszSource, const char *pszDestPath);
    // Brings a finished download to root + pszDestPath without losing a local version that
    // the download was not meant to replace. pReplaces null: the file only takes a free
    // place (-EEXIST when something is there, nothing replaced). pReplaces given: the file
    // is swapped with what is there and what came out is checked; a version other than
    // *pReplaces stays beside it under a free conflict name, whose physical path goes to
    // pstrKept. 0, -28, -EEXIST or the negated errno; the source is left as Put leaves it,
    // or holds the local version after -EIO (then named in pstrKept: never remove it).
    int PutFresh(const char *pszSource, const char *pszDestPath, const FileIdentity *pReplaces,
                 std::string *pstrKept);
    // Free bytes of the root's file system for unprivileged users: 0 or the negated errno.
    int GetRemainingSpace(long long *piRemaining);
    void SetRenameEnable(bool bEnable);

    /* watcher */
    // Adds a watch for the folder pszFolderPath (relative). 0, -1 without an inotify
    // instance, or the negated errno (-28: the kernel's watch limit is reached).
    int WatchFolder(const char *pszFolderPath);
    // New inotify instance, no watches, empty queue, not ready. 0 or -1.
    int ResetEvent();
    void SetEventReady();
    bool IsEventReady() { return bIsEventReady; }
    bool IsRunning() { return bIsRunning; }
    // True once after the root's own watch reported its deletion, move or unmount (the
    // watcher has then reset itself: everything must be indexed again once the root is back).
    bool TakeRootLost() { return bRootLost.exchange(false); }
    // An event has been quiet for longer than the quiet period.
    bool HasEvent();
    // The earliest due event (caller deletes), or null.
    LocalEvent *GetEvent();
    // Waits up to iMaxTime seconds: 1 an event is due, 0 none, -1 the watcher is not ready.
    int WaitEvent(int iMaxTime);
    // Queues ev (taking ownership), replacing a pending event of the same path. Returns 0.
    int AddEvent(LocalEvent *ev);
    // Reads and queues every notification available now.
    void ReadEvent();
    static void *EventReader(void *pArg);

    std::map<int, std::string> mapPathByWD;
    std::map<std::string, LocalEvent *> mapEventByID;
    std::multimap<int64_t, LocalEvent *> mapEventByTime;  // keyed by LocalEvent::llTimeMs
    pthread_t threadEventReader;
    pthread_mutex_t eventMutex;  // guards the maps and iInotifyFD; recursive
    std::atomic<bool> bIsEventReady;
    std::atomic<bool> bIsRunning;
    std::atomic<bool> bRootLost;
    bool bEnableRename;
    int iInotifyFD;
    char *pszRootPath;

private:
    bool bReaderStarted;
    int RemoveFileAt(int iDirFd, const char *pszName, const char *pszPhyPath);
    // The folder holding pszPath (beneath the root, no link on the way) and the entry's
    // lstat in *pSt: the descriptor, or the negated errno.
    int OpenParentOf(const char *pszPath, std::string &strName, struct stat *pSt);
    bool IsDue(int64_t llNowMs);
    void DropWatchesUnder(const std::string &strPath);
};

#endif
