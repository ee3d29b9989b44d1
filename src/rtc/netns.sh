#!/bin/sh
# The rtc tests use the same private network namespace as the browser tests.
exec "$(dirname "$0")/../../e2e/netns.sh" "$@"
