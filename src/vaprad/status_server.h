// The daemon's status socket server and settings watcher (thread bodies).
#ifndef VAPRAD_STATUS_SERVER_H
#define VAPRAD_STATUS_SERVER_H

// Serves the status table on $HOME/.vapra/local_socket, one client at a time. Returns only
// when the socket cannot be set up or accept fails.
void *Status_Repeater(void *);
// A listening UNIX socket at $HOME/.vapra/<pszName>, made anew (a stale file there goes):
// the descriptor, or the negated errno after logging the cause.
int Vaprad_ListenSocket(const char *pszName);
// Accepts clients on $HOME/.vapra/<pszName> one at a time and hands each connection to
// pfnServe, which closes it. Returns the negated errno when the socket cannot be set up or
// accept fails for good.
int Vaprad_ServeSocket(const char *pszName, void (*pfnServe)(int iConn));
// Watches $HOME/.vapra/vapra_setting.json and applies new bandwidth limits; ends the daemon
// with status 255 when the file can no longer be loaded. Never returns.
void *Config_Mointer(void *);
// Loads the settings file and applies its two bandwidth limits: 0 or Load's error.
int Config_Reload(const char *pszSettingPath);

#endif
