// Entry and manager interfaces shared by the NAS side and the cloud side, so that the
// database helpers take any entry and the delete/folder tasks take either manager.
//
// The order of the virtual functions below is fixed: do not insert, remove or reorder them.
// Returned strings belong to the entry and live as long as it does.
#ifndef VAPRA_FSMANAGEMENT_H
#define VAPRA_FSMANAGEMENT_H

// One file or folder entry. Pure interface, no data.
class FileInfo
{
public:
    virtual ~FileInfo();
    virtual const char *getName() = 0;          // last path component
    virtual long long getSize() = 0;            // bytes (folders: whatever the side reports)
    virtual long long getTime() = 0;            // modification time, seconds since the epoch
    virtual long long getModifiedTimeMS() = 0;  // modification time, milliseconds
    virtual const char *getParentPath() = 0;    // path of the holding folder ("/" in the root)
    virtual const char *getFullPath() = 0;      // path relative to the sync root, begins with "/"
    virtual const char *getID() = 0;            // the side's identifier: the same text as the path
    virtual bool isFolder() = 0;
};

// An entry that is a file. Concrete entries that can be either derive from both File and
// Folder (sharing one virtual FileInfo) and override isFolder from their own data.
class File : public virtual FileInfo
{
public:
    bool isFolder() override;  // false
};

// An entry that is a folder.
class Folder : public virtual FileInfo
{
public:
    bool isFolder() override;  // true
};

// What a delete or folder-creation task needs from either side. Pure interface, no data.
class FileSystemManager
{
public:
    virtual ~FileSystemManager();
    // Cleans up a transfer's temporary file; callers ignore the result.
    virtual int CleanTempFile(const char *pszPath) = 0;
    // 0 when the entry named by its ID is gone; anything else is a failure.
    virtual int Remove(const char *pszPath) = 0;
    // 0 when the folder (path relative to the sync root) exists afterwards.
    virtual int Mkdir(const char *pszPath) = 0;
    // 0 and a new entry (the caller deletes it) for an ID; otherwise non-zero and null.
    virtual int GetFileInfo(const char *pszPath, FileInfo **ppFileInfo) = 0;
};

#endif
