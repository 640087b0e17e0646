// The request file through which the front ends hand the user's choices to a running daemon
// (they never talk to it directly): $HOME/.vapra/requests.json, one JSON object with
//   "deletions":  {"do": "carry" | "restore", "time": seconds}   held deletions
//   "adopt_root": {"time": seconds}                               the sync folder is right
// The front ends write it as the user (a child with the user's ids), merging with a request
// still waiting, through a temporary file renamed into place. The daemon takes it by renaming
// it away first, so a request written meanwhile waits for the next take.
#ifndef VAPRA_REQUEST_H
#define VAPRA_REQUEST_H

#include <string>

#include "guard_state.h"

#define VAPRA_REQUEST_FILE "requests.json"

// Largest request file read.
const size_t kRequestFileMax = 4096;

// Parses a request file's text: 0 and *pReq (kinds not present stay empty), or -22 when
// the text is no request.
int Request_Parse(const char *pszText, GuardRequest *pReq);

// Daemon side: takes the request file out of the configuration folder iConfFd (renamed away,
// read without following a link, removed). 0 and *pReq, -2 when none waits, -22 for a file
// that is no request (it is removed all the same).
int Request_Take(int iConfFd, GuardRequest *pReq);

// Front-end side (run as root): records a request for pszUser's daemon as that user.
// pszKind is "deletions" (pszDo "carry" or "restore") or "adopt_root" (pszDo null).
// 0; -22 for a bad kind or choice; -301 when the user's daemon is not running (the request
// would answer a state that no longer exists); the negated errno of the user's folder.
int Request_Write(const char *pszUser, const char *pszKind, const char *pszDo);

#endif
