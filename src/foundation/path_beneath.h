// Paths resolved beneath a folder without following any symbolic link on the way: every
// component, the last one included, must be a real entry inside the folder. A link anywhere
// in the path gives -ELOOP; ".." and an absolute link target can never lead out.
//
// The kernel's openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) does it in one call; where
// the kernel lacks it, the path is walked one component at a time with openat(O_NOFOLLOW).
// Callers then act with *at calls on the descriptors handed back, so what they checked is
// what they touch. Results: a descriptor (>= 0) or a negated errno; nothing throws.
#ifndef VAPRA_PATH_BENEATH_H
#define VAPRA_PATH_BENEATH_H

#include <sys/types.h>

#include <string>

// Opens pszRel (relative to the folder iDirFd; a leading "/" is ignored; "" and "/" name the
// folder itself) with iFlags (O_CLOEXEC and O_NOFOLLOW are added) and iMode. -ELOOP when a
// link is met, -EXDEV for a ".." component, or open's negated errno.
int Beneath_Open(int iDirFd, const char *pszRel, int iFlags, mode_t iMode = 0);

// Opens the folder that holds pszRel's last component (O_RDONLY | O_DIRECTORY) and hands
// that component back in strName. -EINVAL when pszRel names the folder itself.
int Beneath_OpenParent(int iDirFd, const char *pszRel, std::string &strName);

// Creates the folder pszRel and every missing folder above it inside iDirFd (mode 0777,
// before the umask). A link on the way is never followed (-ELOOP); iDirFd itself is never
// created. 0 or the negated errno.
int Beneath_MakeFolders(int iDirFd, const char *pszRel);

// Test seam: true makes Beneath_Open walk component by component even where openat2 exists.
void Beneath_ForceWalk(bool bWalk);

#endif
