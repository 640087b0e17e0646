// The sync summary the front ends show: "am I in sync, and if not, why?". A running daemon
// serves it as one JSON document on $HOME/.vapra/summary_socket (it sends the document to each
// client and closes); when none serves, the front ends answer the state themselves from the
// facts they already use (signed in, enabled, running).
//
// The document, as the front ends hand it on (members always present, in this order):
//   "state"             "in_sync" | "syncing" | "waiting_for_folder" | "halted" | "held" |
//                       "signed_out" | "stopped" | "error"
//   "files_in_sync", "pending_upload", "pending_download", "bytes_pending"   counts
//   "last_in_sync"      seconds since the epoch, or null
//   "progress"          {"files_done", "files_total", "bytes_done", "bytes_total"}
//   "problems"          [{"path", "side" ("nas"|"cloud"), "kind", "text", "since"
//                        (seconds or null), and "copy" for the kind "conflict_copy"}]
//   "problems_more"     problems not listed
//   "held_deletions"    [{"side" (where the deletions would be carried out), "count"}]
//   "halt_reason"       text, or null
//   "updated"           seconds since the epoch, or null
//
// What a socket sends is hostile (a process the user runs can sit at its path): it is read
// by a child with the user's ids within a deadline and a size cap, parsed by the one JSON
// parser, checked member by member, and re-built from the known members only.
#ifndef VAPRA_SUMMARY_H
#define VAPRA_SUMMARY_H

#include <stddef.h>

#include <string>

#include <json-c/json.h>

// Name of the summary socket in the configuration folder.
#define VAPRA_SUMMARY_SOCKET "summary_socket"
// Largest summary document taken from a socket.
#define VAPRA_MAX_SUMMARY (256 * 1024)
// Most problems listed; the rest only counted in "problems_more".
#define VAPRA_SUMMARY_MAX_PROBLEMS 1000

// Checks cbText bytes of a summary document and builds a new one of the known members:
// 0 and *ppDoc (the caller releases it with json_object_put), or -EBADMSG for text that is no
// summary (not one JSON object, an unknown "state", a member of the wrong type, a count that
// is negative or not a whole number below 2^53). Within a valid document a problem or a held
// deletion that is malformed, of an unknown kind or side, or beyond the list's cap is left out
// and counted in "problems_more"; strings are made valid UTF-8 (bad bytes and NULs become
// U+FFFD) and texts longer than their cap are cut.
int Summary_Parse(const char *pszText, size_t cbText, json_object **ppDoc);

// A document of the state pszState (one of the states above) with nothing counted: a new
// object, or null when out of memory.
json_object *Summary_Empty(const char *pszState);

// The user's summary: the running daemon's document when it serves one, else "signed_out"
// (no refresh token), "syncing" (the daemon runs but serves none yet), "error" (enabled but
// not running) or "stopped". 0 and *ppDoc; the negated errno of an unknown user, -37 when the
// user list is locked, -12.
int Summary_Get(const char *pszUser, json_object **ppDoc);

// The document in words for a terminal, lines ending in a line feed. Strings from the
// document have their control characters (C0, DEL, C1, bidirectional controls) and
// backslashes written as escapes. pszUser names the user in the commands offered for held
// deletions and a halted sync folder. Local time.
std::string Summary_Text(json_object *pDoc, const char *pszUser);

#endif
