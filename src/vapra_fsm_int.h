// Private helpers of the cloud-side manager, shared by its sources and its tests: folder
// creation with parents and the check that a remote name cannot leave the folder it is
// mapped into. Not part of any program's interface.
#ifndef VAPRA_FSM_INT_H
#define VAPRA_FSM_INT_H

#include <string>

// Creates pszPath and its missing parents (mode 0755). 0, or the negated errno.
int VapraFsm_MakeDirs(const char *pszPath);

// True when a remote path (begins with "/") may be mapped below a local folder: no "." or
// ".." component, so "<root><path>" stays inside <root> whatever the cloud holds.
bool VapraFsm_IsSafeRemotePath(const char *pszPath);

// Elements per listing page.
#define VAPRA_LIST_PAGE 50

#endif
