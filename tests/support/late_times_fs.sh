#!/bin/sh
# Loop-mounts at MOUNTPOINT a small ext4 file system that holds one empty
# file, "heartbeat", whose access, modification and change times lie in 2040
# (no system call sets a change time; the file system's own tool does). Run it
# in a mount namespace of its own, as root: the mount, and with it the loop
# device, go with the namespace. Usage: late_times_fs.sh MOUNTPOINT
set -eu
mountpoint=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 8M "$work/image"
# 256-byte inodes hold the bits of a time after 2038; 128-byte ones do not.
mkfs.ext4 -q -F -I 256 "$work/image"
: >"$work/empty"
debugfs -w -R "write $work/empty heartbeat" "$work/image" >/dev/null 2>&1
# The access time the latest: a read then leaves it (relatime), as writes do.
for field in mtime:20400101000000 ctime:20400101000000 atime:20400102000000; do
  debugfs -w -R "set_inode_field heartbeat ${field%%:*} ${field#*:}" "$work/image" >/dev/null 2>&1
done
mkdir -p "$mountpoint"
mount -o loop "$work/image" "$mountpoint"
# debugfs ends with 0 on a failed request: check what it did.
for time in X Y Z; do
  [ "$(stat -c "%$time" "$mountpoint/heartbeat")" -gt 2147483647 ] || {
    umount "$mountpoint"
    echo "late_times_fs: the times were not set" >&2
    exit 1
  }
done
