// The fixed result codes used across modules, by name. Results at module boundaries are
// ints: 0 for success, these (or another negated errno value) for failure; failed storage
// requests return the negated HTTP status instead. The values are fixed: callers, stored
// answers and the programs' exit codes rely on them.
#ifndef VAPRA_ERRORS_H
#define VAPRA_ERRORS_H

constexpr int kErrFailure = -1;            // general failure: SQL, transfer, missing member
constexpr int kErrNoFile = -2;             // file missing (ENOENT)
constexpr int kErrIo = -5;                 // read or write failed (EIO)
constexpr int kErrLockHeld = -11;          // another daemon of this user holds its lock (EAGAIN)
constexpr int kErrNoMemory = -12;          // out of memory (ENOMEM)
constexpr int kErrSlotBusy = -16;          // worker slot busy (EBUSY)
constexpr int kErrNoUsers = -17;           // the user list names no user (EEXIST)
constexpr int kErrTempDir = -20;           // temporary folder unusable (ENOTDIR)
constexpr int kErrInvalid = -22;           // invalid argument, missing key, entries not in sync
constexpr int kErrTooLarge = -27;          // too large: a file the cloud can hold in no form, a
                                           // host file over its cap (EFBIG)
constexpr int kErrNoSpace = -28;           // no space: cloud quota or volume (ENOSPC)
constexpr int kErrReadOnly = -30;          // read-only (EROFS)
constexpr int kErrRange = -34;             // a result does not fit the caller's buffer (ERANGE)
constexpr int kErrHostLock = -37;          // host named lock not obtained (ENOLCK)
constexpr int kErrNotEmpty = -39;          // folder not empty (ENOTEMPTY)
constexpr int kErrBadMessage = -74;        // an answer or file that is not what it should be (EBADMSG)
constexpr int kErrOverflow = -75;          // a result or the kernel's event queue overflowed (EOVERFLOW)
constexpr int kErrDiskQuota = -122;        // disk quota exceeded (EDQUOT)
constexpr int kErrNotFileOrFolder = -124;  // neither a regular file nor a folder (EMEDIUMTYPE)
constexpr int kErrNotLoggedIn = -126;      // no refresh token, or the server rejected it
constexpr int kErrNoRefreshToken = -129;   // login code exchange gave no refresh token
constexpr int kErrAccountInfo = -152;      // account information incomplete
constexpr int kErrNotRunning = -301;       // the user's daemon is not running
// Upload results besides 0 and the errors of Put: the object is not the one the condition
// allows to replace (nothing was stored).
constexpr int kErrPrecondition = -412;
// The storage refused the body: its MD5 was not the one the file had when it was hashed just
// before (it changed in between). Nothing was stored.
constexpr int kErrBodyChanged = -422;
constexpr int kErrNoSession = -5000;  // no login session matches the request's session id

#endif
