#!/usr/bin/env bash
# The maintainer scripts of quenza-werkstatt, run as dpkg runs them on install, upgrade, remove
# and purge, against stand-ins for deb-systemd-invoke, deb-systemd-helper and systemctl that
# write down what they are asked. In a mount namespace of its own with /run and /var/lib on
# tmpfs, so that the scripts see a booted systemd and a state folder, and the machine's own stay
# untouched.
set -euo pipefail
paket=${1:?Aufruf: paket/skripte_test.sh quenza-werkstatt_….deb}

if [ "${QUENZA_SKRIPTE_INNEN:-}" != 1 ]; then
  vor=(unshare -m --propagation private)
  [ "$(id -u)" -eq 0 ] || vor=(unshare -r -m --propagation private)
  if ! "${vor[@]}" true 2>/dev/null; then
    echo "ÜBERSPRUNGEN: kein eigener Mount-Namensraum (unshare)"
    exit 0
  fi
  exec env QUENZA_SKRIPTE_INNEN=1 "${vor[@]}" "$0" "$@"
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
dpkg-deb -e "$paket" "$dir/steuer"
mkdir -p "$dir/bin"
for p in deb-systemd-invoke deb-systemd-helper systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/aufrufe"\n[ "$1" != debian-installed ]\n' "$p" "$dir" >"$dir/bin/$p"
  chmod 755 "$dir/bin/$p"
done
# The scripts ask for /usr/bin/deb-systemd-helper by its full name.
helfer=0
if [ -x /usr/bin/deb-systemd-helper ]; then
  mount --bind "$dir/bin/deb-systemd-helper" /usr/bin/deb-systemd-helper
  helfer=1
fi
mount -t tmpfs quenza-run /run
mount -t tmpfs quenza-var /var/lib
export PATH="$dir/bin:$PATH"

fehler=0
falsch() {
  echo "FEHLER: $*"
  fehler=1
}
# runs one script with its arguments; then the calls it made, one per line
lauf() {
  : >"$dir/aufrufe"
  sh -e "$dir/steuer/$1" "${@:2}" || falsch "$1 $* endet mit $?"
  cat "$dir/aufrufe"
}
hat() { grep -qxF "$2" <<<"$1" || falsch "$3: erwartet „$2“, erhalten: $(tr '\n' ';' <<<"$1")"; }
hatNicht() { ! grep -q "$2" <<<"$1" || falsch "$3: unerwartet $2: $(tr '\n' ';' <<<"$1")"; }
einheit=quenza-werkstatt.service

mkdir -p /run/systemd/system
# First installation: nothing is enabled or started.
a=$(lauf postinst configure "")
hat "$a" "deb-systemd-helper update-state $einheit" "Installation"
hatNicht "$a" "deb-systemd-invoke" "Installation"
hatNicht "$a" " enable " "Installation"

# Upgrade: the old prerm leaves the service running, the new postinst restarts it only if it ran.
a=$(lauf prerm upgrade 1.0.0)
hatNicht "$a" "deb-systemd-invoke" "Aktualisierung (prerm)"
a=$(lauf postinst configure 1.0.0)
hat "$a" "systemctl --system daemon-reload" "Aktualisierung"
hat "$a" "deb-systemd-invoke try-restart $einheit" "Aktualisierung"

# Removal stops the service and keeps its state (and key).
mkdir -p /var/lib/private/quenza-werkstatt/pakete
echo geheim >/var/lib/private/quenza-werkstatt/schluessel
ln -s private/quenza-werkstatt /var/lib/quenza-werkstatt
a=$(lauf prerm remove)
hat "$a" "deb-systemd-invoke stop $einheit" "Entfernen"
a=$(lauf postrm remove)
[ "$helfer" = 0 ] || hat "$a" "deb-systemd-helper mask $einheit" "Entfernen"
[ -f /var/lib/quenza-werkstatt/schluessel ] || falsch "Entfernen löscht den Schlüssel"

# Purge removes the state with the key, and the unit's records.
a=$(lauf postrm purge)
[ "$helfer" = 0 ] || hat "$a" "deb-systemd-helper purge $einheit" "Löschen"
[ ! -e /var/lib/private/quenza-werkstatt ] && [ ! -L /var/lib/quenza-werkstatt ] ||
  falsch "Löschen lässt den Zustand liegen: $(ls -la /var/lib /var/lib/private)"
# A second purge (dpkg may run it again) finds nothing and still succeeds.
lauf postrm purge >/dev/null

# Without a running systemd (a container, a chroot) nothing is started or stopped.
rmdir /run/systemd/system
a=$(lauf prerm remove)
hatNicht "$a" "deb-systemd-invoke" "ohne systemd"
a=$(lauf postinst configure 1.0.0)
hatNicht "$a" "deb-systemd-invoke" "ohne systemd"

[ "$fehler" = 0 ] && echo "Betreuerskripte: Installation, Aktualisierung, Entfernen und Löschen wie erwartet"
exit $fehler
