#!/bin/sh
# The start command of every peer but monit, which wants one that ends (the
# copy that bench/vs-peers makes has @DIR@ and @NAME@ filled in). It fails
# while ctl/broken exists: the program cannot be started.
[ -e '@DIR@/ctl/broken' ] && exit 1
exec '@DIR@/@NAME@' '@DIR@/heartbeat' '@DIR@/ctl'
