#!/bin/sh
# Run by the daemon control with a user name when that user's sync daemon is started.
# The sync needs no scheduled job of its own; the hook stays so an installation can add one.
# It must not fail a start: always exit 0.
exit 0
