// Out-of-line parts of the entry and manager interfaces: the virtual destructors (so the
// vtables live in one object file) and the fixed answers of File and Folder.
#include "fsmanagement.h"

FileInfo::~FileInfo() = default;

bool File::isFolder() { return false; }

bool Folder::isFolder() { return true; }

FileSystemManager::~FileSystemManager() = default;
