// The fixed result codes used across modules, by name. Results at module boundaries are
// ints: 0 for success, these (or another negated errno value) for failure; failed storage
// requests return the negated HTTP status instead.
#ifndef VAPRA_ERRORS_H
#define VAPRA_ERRORS_H

constexpr int kErrFailure = -1;          // general failure: SQL, transfer, missing member
constexpr int kErrNoFile = -2;           // file missing (ENOENT)
constexpr int kErrNoMemory = -12;        // out of memory (ENOMEM)
constexpr int kErrSlotBusy = -16;        // worker slot busy (EBUSY)
constexpr int kErrTempDir = -20;         // temporary folder unusable (ENOTDIR)
constexpr int kErrInvalid = -22;         // invalid argument, missing key, entries not in sync
constexpr int kErrNoSpace = -28;         // no space: cloud quota or volume (ENOSPC)
constexpr int kErrTooLarge = -27;        // a file the cloud can hold in no form (EFBIG)
constexpr int kErrHostLock = -37;        // host named lock not obtained (ENOLCK)
constexpr int kErrDiskQuota = -122;      // disk quota exceeded (EDQUOT)
constexpr int kErrNotLoggedIn = -126;    // no refresh token, or the server rejected it
constexpr int kErrNoRefreshToken = -129; // login code exchange gave no refresh token
constexpr int kErrAccountInfo = -152;    // account information incomplete

#endif
