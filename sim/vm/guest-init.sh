#!/bin/busybox sh
# init of the emulated co-processor: mounts what the device mounts, loads
# the kernel modules, makes the device directories, starts the link relay
# and then the daemon, which it starts again whenever it exits (after a
# growing delay when it keeps failing soon after its start).
/bin/busybox --install -s /bin
export PATH=/system/bin:/system/xbin:/bin
export LD_LIBRARY_PATH=/system/lib

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /dev/socket/morvik /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
# The host writes to the console to wake the guest; nothing should echo it.
# The programs' lines reach the host as written, without a carriage return
# added to each.
stty -echo -icanon -onlcr </dev/console 2>/dev/null

for module in $(cat /etc/morvik-vm/modules); do
  insmod "/lib/modules/$module" || echo "morvik-vm: cannot load $module" >&2
done
# The serial port is the wake-up source: the host's next request wakes a
# suspended guest through it.
echo enabled >/sys/devices/platform/9000000.pl011/tty/ttyAMA0/power/wakeup

[ -f /etc/morvik-vm/env ] && . /etc/morvik-vm/env

(
  while :; do
    /system/bin/morvik-vm-guest
    echo "morvik-vm: the guest relay exited with status $?; starting it again" >&2
    sleep 1
  done
) &

echo "morvik-vm: guest ready" >&2
program=$(cat /etc/morvik-vm/program)
delay=0
while :; do
  started=$(date +%s)
  eval "$program"
  status=$?
  # A program that ran for a while starts again at once; one that keeps
  # failing soon after its start waits longer each time, up to 8 s.
  if [ $(($(date +%s) - started)) -ge 10 ]; then
    delay=0
  fi
  echo "morvik-vm: ${program% } exited with status $status; starting it again in ${delay}s" >&2
  sleep "$delay"
  if [ "$delay" -eq 0 ]; then
    delay=1
  elif [ "$delay" -lt 8 ]; then
    delay=$((delay * 2))
  fi
done
