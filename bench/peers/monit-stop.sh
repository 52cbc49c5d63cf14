#!/bin/sh
# monit's stop program, and what it runs on a stale heartbeat.
kill -9 "$(cat '@DIR@/pid')"
