// An entry of either kind held in memory, with the values a test or benchmark gives it.
#pragma once

#include <string>
#include <utility>

#include "fsmanagement.h"

class MemEntry : public File, public Folder
{
public:
    MemEntry() = default;
    // Name and parent are taken from the path ("/a/b.txt": "b.txt" in "/a").
    MemEntry(std::string strPathIn, long long llSizeIn, long long llTimeIn, bool bFolderIn)
        : strPath(std::move(strPathIn)), llSize(llSizeIn), llTime(llTimeIn), bFolder(bFolderIn)
    {
        size_t nSlash = strPath.rfind('/');
        strName = strPath.substr(nSlash + 1);
        strParent = nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    }
    const char *getName() override { return strName.c_str(); }
    long long getSize() override { return llSize; }
    long long getTime() override { return llTime; }
    long long getModifiedTimeMS() override { return llTime * 1000; }
    const char *getParentPath() override { return strParent.c_str(); }
    const char *getFullPath() override { return strPath.c_str(); }
    const char *getID() override { return strPath.c_str(); }
    bool isFolder() override { return bFolder; }

    std::string strPath, strName, strParent;
    long long llSize = 0, llTime = 0;
    bool bFolder = false;
};
