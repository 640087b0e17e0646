// The local indexer: keeps the LocalFiles table equal to the sync folder. A full index walks
// the whole tree once (registering an inotify watch per folder); afterwards the watcher's due
// events are applied in batches. Runs on its own thread, started by the daemon at start-up.
#ifndef VAPRAD_LOCAL_INDEXER_H
#define VAPRAD_LOCAL_INDEXER_H

class FileInfo;

// Thread body of the local indexer (argument unused). Never returns.
void *LocalTableUpdater(void *pArg);
// Indexes the folder pszID (relative path) and everything below it into LocalFiles; pszDir is
// the same path with a trailing "/", ilevel 0 for the outermost call (one transaction).
// 0, or the first failure. Takes the database mutex.
int MointerLocalFiles(const char *pszID, const char *pszDir, int ilevel);
// Applies every due change event in one transaction: 0, or the failure (rolled back).
int UpdateLocalTable();
// Whether an entry may be indexed (name, kind and size rules); false for null.
bool IsLocalFileVaild(FileInfo *pFileInfo);
// Copies pszDir without one trailing "/" ("/" stays "/") into pszDirPath of l bytes.
// 0, or -22 for a null pointer or a path that does not fit.
int GetPathFromDir(char *pszDirPath, const char *pszDir, int l);

#endif
