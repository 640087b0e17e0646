// The daemon's request watcher: picks up the front ends' request file (src/control/vapra_request.h)
// the moment it lands in $HOME/.vapra and hands it to the guard state.
#ifndef VAPRAD_REQUEST_WATCHER_H
#define VAPRAD_REQUEST_WATCHER_H

// Removes a request file left from before this daemon started: the state it answered is gone.
void Request_DropStale();
// Thread body (argument unused): watches the configuration folder with inotify and posts each
// request taken to the guard state, waking the main loop (g_bReSync). Never returns.
void *Request_Mointer(void *);

#endif
