#!/bin/sh
# monit's start program: starts the program in the background, keeps its pid
# for the process check, and ends. Fails while ctl/broken exists.
[ -e '@DIR@/ctl/broken' ] && exit 1
'@DIR@/@NAME@' '@DIR@/heartbeat' '@DIR@/ctl' </dev/null >/dev/null 2>&1 &
echo $! >'@DIR@/pid'
