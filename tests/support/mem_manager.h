// A side of the sync held in memory: the entries a test gives it (MemEntry), with the
// FileSystemManager operations over them. Tasks may call it from executer threads.
#pragma once

#include <errno.h>

#include <map>
#include <mutex>
#include <string>

#include "fsmanagement.h"
#include "mem_entry.h"

class MemManager : public FileSystemManager
{
public:
    void Put(const std::string &strPath, long long llSize, long long llTime, bool bFolder = false)
    {
        std::lock_guard<std::mutex> lock(mtx);
        mapEntries[strPath] = MemEntry(strPath, llSize, llTime, bFolder);
    }
    bool Has(const std::string &strPath)
    {
        std::lock_guard<std::mutex> lock(mtx);
        return mapEntries.count(strPath) != 0;
    }

    int CleanTempFile(const char *) override { return 0; }
    int Remove(const char *pszPath) override
    {
        std::lock_guard<std::mutex> lock(mtx);
        return mapEntries.erase(pszPath ? pszPath : "") ? 0 : -ENOENT;
    }
    // A folder, made with time 0; an existing folder stays as it is, a file in the way fails.
    int Mkdir(const char *pszPath) override
    {
        std::lock_guard<std::mutex> lock(mtx);
        auto it = mapEntries.find(pszPath);
        if (it != mapEntries.end())
            return it->second.bFolder ? 0 : -ENOTDIR;
        mapEntries[pszPath] = MemEntry(pszPath, 0, 0, true);
        return 0;
    }
    int GetFileInfo(const char *pszPath, FileInfo **ppFileInfo) override
    {
        std::lock_guard<std::mutex> lock(mtx);
        *ppFileInfo = nullptr;
        auto it = mapEntries.find(pszPath ? pszPath : "");
        if (it == mapEntries.end())
            return -ENOENT;
        *ppFileInfo = new MemEntry(it->second);
        return 0;
    }

private:
    std::mutex mtx;
    std::map<std::string, MemEntry> mapEntries;
};
