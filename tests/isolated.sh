#!/bin/sh
# Runs a test command in network and mount namespaces of its own: only the
# loopback interface, up, and an empty private /tmp. A test that starts the
# service binary then has the fixed ports (balancer 8111, HTTP 8282, ...) and
# the lock file /tmp/korvo_proc.lock to itself, so such tests run in
# parallel with nothing in the binary made for testing. Namespaces need root;
# the build checks this script once (`isolated.sh true`) and, where it fails,
# runs those tests one at a time instead.
# Usage: isolated.sh COMMAND [ARGS...]
# needs-list: core
# needs: prog unshare from util-linux
# needs: prog mount from mount
# needs: prog ip from iproute2
# needs: file /bin/sh
PATH=$PATH:/usr/sbin:/sbin
# Tests that change settings of their network namespace (send buffers) run
# only where it is their own.
KORVO_TEST_NETNS=own
export PATH KORVO_TEST_NETNS
exec unshare --net --mount --propagation private -- /bin/sh -c \
  'mount -t tmpfs -o mode=1777 korvo-test /tmp && ip link set lo up && exec "$@"' isolated "$@"
