#!/bin/sh
# Runs a command against a private session bus with a fresh gnome-keyring, the way the
# keyring tests need it:
#   run_keyring_session.sh unlocked <command...>   keyring unlocked (the login collection exists)
#   run_keyring_session.sh started <command...>    keyring started but never unlocked
# HOME and XDG_RUNTIME_DIR point at fresh temporary directories, so neither the keyring
# daemon nor the tests touch the user's own keyring or files.
set -eu
mode=$1
shift
exec dbus-run-session -- sh -c '
  mode=$1
  shift
  HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d)
  export HOME XDG_RUNTIME_DIR QOV_PRIVATE_KEYRING=1
  unset XDG_DATA_HOME XDG_CONFIG_HOME
  chmod 700 "$XDG_RUNTIME_DIR"
  case "$mode" in
    unlocked) printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ;;
    started) gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  # The daemon may still be registering on the bus when it returns; wait (bounded) until
  # the Secret Service name has an owner, so a busy machine does not fail the first call.
  i=0
  while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    sleep 0.05
    i=$((i + 1))
  done
  "$@"
  rc=$?
  rm -rf "$HOME" "$XDG_RUNTIME_DIR"
  exit $rc
' sh "$mode" "$@"
