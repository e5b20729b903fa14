#!/bin/sh
# Stand-in plugins that answer the handshake in wrong ways. $1 selects the behaviour; $2 is a file
# that receives the process id.
[ -n "$2" ] && echo $$ > "$2"
case "$1" in
  banner) echo "Welcome to the plugin"; echo "1|1|unix|/tmp/plugin123|netrpc|" ;;
  core-version) echo "2|1|unix|/tmp/x|netrpc|" ;;
  app-version) echo "1|7|unix|/tmp/x|netrpc|" ;;
  empty-protocol) echo "1|1|unix|/tmp/plugin123||" ;;
  unsupported-protocol) echo "1|1|unix|/tmp/plugin123|grpc|" ;;
  no-output) exit 0 ;;
  mtls) printf '%s' "$PLUGIN_CLIENT_CERT" > "$2.cert"; echo "1|1|unix|/tmp/plugin123|grpc|$FAKE_CERT" ;;
  silent) exec sleep 60 ;;
esac
exec sleep 60
