#!/bin/sh
# Runs the stand-in CLI as a grandchild of the runner, in the foreground.
"$ZVK_FAKE_CLI" "$@"
