#!/bin/sh
# Run by the daemon control with a user name when that user's sync daemon is stopped.
# Counterpart of addcron.sh; nothing to remove. Always exit 0.
exit 0
