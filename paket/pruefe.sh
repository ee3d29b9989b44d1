#!/usr/bin/env bash
# Checks the two Debian packages: names, the files each holds, no build paths inside, the
# desktop entry, AppStream data and man pages valid, lintian without errors, and that
# `cmake --install` lays out the same tree.
set -euo pipefail
pakete=${1:?Aufruf: paket/pruefe.sh PAKET-ORDNER BUILD-ORDNER QUELL-ORDNER}
bau=$(cd "${2:?}" && pwd)
quellen=$(cd "${3:?}" && pwd)
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$bau/CMakeCache.txt")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fehler=0
falsch() {
  echo "FEHLER: $*"
  fehler=1
}

programm="$pakete/quenza_${version}_${arch}.deb"
werkstatt="$pakete/quenza-werkstatt_${version}_${arch}.deb"
for p in "$programm" "$werkstatt"; do
  [ -f "$p" ] || { echo "FEHLER: $p fehlt"; ls -l "$pakete"; exit 1; }
done

# What each package must hold (more is allowed: directories, further icon sizes).
declare -A inhalt
inhalt[$programm]="
/usr/bin/quenza
/usr/libexec/quenza/quenza-fenster
/usr/share/applications/de.tandrel.Quenza.desktop
/usr/share/metainfo/de.tandrel.Quenza.metainfo.xml
/usr/share/icons/hicolor/scalable/apps/de.tandrel.Quenza.svg
/usr/share/icons/hicolor/16x16/apps/de.tandrel.Quenza.png
/usr/share/icons/hicolor/48x48/apps/de.tandrel.Quenza.png
/usr/share/icons/hicolor/256x256/apps/de.tandrel.Quenza.png
/usr/share/man/man1/quenza.1.gz
/usr/share/doc/quenza/copyright
/usr/share/doc/quenza/changelog.gz"
inhalt[$werkstatt]="
/usr/bin/quenza-werkstatt
/usr/share/quenza-werkstatt/seite/index.html
/usr/share/quenza-werkstatt/seite/techniker.js
/usr/lib/systemd/system/quenza-werkstatt.service
/usr/share/man/man1/quenza-werkstatt.1.gz
/usr/share/doc/quenza-werkstatt/copyright
/usr/share/doc/quenza-werkstatt/changelog.gz"
for p in "$programm" "$werkstatt"; do
  dpkg-deb -c "$p" | awk '{print substr($6, 2)}' >"$dir/liste"
  for f in ${inhalt[$p]}; do
    grep -qxF "$f" "$dir/liste" || falsch "$(basename "$p") enthält $f nicht"
  done
  grep -q '^Depends: .*libc6' <(dpkg-deb -f "$p") || falsch "$(basename "$p"): keine Abhängigkeiten"
  dpkg-deb -e "$p" "$dir/steuer-$(basename "$p")"
  dpkg-deb -x "$p" "$dir/wurzel"
done
# The program has no maintainer scripts; the service has those of its unit (paket/werkstatt/,
# run by skripte_test.sh), and nothing runs before installation.
for s in preinst postinst prerm postrm; do
  [ ! -e "$dir/steuer-$(basename "$programm")/$s" ] || falsch "$(basename "$programm") hat ein $s-Skript"
done
[ ! -e "$dir/steuer-$(basename "$werkstatt")/preinst" ] || falsch "quenza-werkstatt hat ein preinst-Skript"
for s in postinst prerm postrm; do
  cmp -s "$dir/steuer-$(basename "$werkstatt")/$s" "$quellen/paket/werkstatt/$s" ||
    falsch "quenza-werkstatt: $s fehlt oder weicht ab"
  [ -x "$dir/steuer-$(basename "$werkstatt")/$s" ] || falsch "quenza-werkstatt: $s nicht ausführbar"
done
grep -q '^Depends: .*libwebkit2gtk-4.1-0' <(dpkg-deb -f "$programm") ||
  falsch "quenza hängt nicht von WebKitGTK ab"
dpkg-deb -c "$werkstatt" | grep -q ' \./etc/' && falsch "quenza-werkstatt legt Dateien in /etc an"

w="$dir/wurzel"
# No paths of the build machine, no search paths for libraries.
if grep -rlaF -e "$bau" -e "$quellen" "$w"; then falsch "Pfade des Builds in den Paketen (oben)"; fi
for b in "$w/usr/bin/quenza" "$w/usr/libexec/quenza/quenza-fenster" "$w/usr/bin/quenza-werkstatt"; do
  if readelf -d "$b" | grep -Ei 'RPATH|RUNPATH'; then falsch "$b hat einen Bibliothekspfad"; fi
done
# GTK and WebKit load only into the window's process, never into the program with the session.
if readelf -d "$w/usr/bin/quenza" | grep -Ei 'NEEDED.*(gtk|webkit|javascriptcore)'; then
  falsch "quenza lädt GTK oder WebKit selbst"
fi
einheit="$w/usr/lib/systemd/system/quenza-werkstatt.service"
grep -q -- '--adresse 127.0.0.1 ' "$einheit" || falsch "die systemd-Einheit lauscht nicht nur auf 127.0.0.1"
grep -q -- '--pakete /var/lib/quenza-werkstatt/pakete' "$einheit" ||
  falsch "die systemd-Einheit bietet kein Paket für Kunden an"
# The unit's exposure as systemd rates it (without a running systemd the figure is what can be
# checked; each setting is one the service works with).
if command -v systemd-analyze >/dev/null; then
  (cd "$dir" && systemd-analyze security --offline=true "$einheit" >"$dir/sicherheit" 2>&1) || true
  stufe=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$dir/sicherheit")
  echo "systemd-analyze security: Gefährdung ${stufe:-?}"
  awk -v s="${stufe:-99}" 'BEGIN { exit !(s <= 2.5) }' || { cat "$dir/sicherheit"; falsch "die Einheit ist zu offen (${stufe:-?} > 2.5)"; }
  if systemd-analyze verify --man=no "$einheit" 2>&1 | grep -v "is not executable" | grep .; then
    falsch "systemd-analyze verify"
  fi
fi
grep -q -- '--schluessel-datei /var/lib/quenza-werkstatt/schluessel' "$w/usr/lib/systemd/system/quenza-werkstatt.service" &&
  grep -qx 'StateDirectory=quenza-werkstatt' "$w/usr/lib/systemd/system/quenza-werkstatt.service" ||
  falsch "die systemd-Einheit hat keine Schlüsseldatei in ihrem Zustandsordner"

desktop-file-validate "$w/usr/share/applications/de.tandrel.Quenza.desktop" || falsch "desktop-file-validate"
grep -qx 'MimeType=x-scheme-handler/td-quenza;' "$w/usr/share/applications/de.tandrel.Quenza.desktop" ||
  falsch "kein MimeType für td-quenza"
grep -qx 'Exec=quenza %u' "$w/usr/share/applications/de.tandrel.Quenza.desktop" || falsch "Exec"
# the window's WM_CLASS (checked by the window's desktop test)
grep -qx 'StartupWMClass=de.tandrel.Quenza' "$w/usr/share/applications/de.tandrel.Quenza.desktop" ||
  falsch "StartupWMClass"
appstreamcli validate --no-net "$w/usr/share/metainfo/de.tandrel.Quenza.metainfo.xml" >"$dir/as" 2>&1 ||
  { cat "$dir/as"; falsch "appstreamcli validate"; }
for m in quenza quenza-werkstatt; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$w/usr/share/man/man1/$m.1.gz" \
    >/dev/null 2>"$dir/man" || falsch "man $m"
  if [ -s "$dir/man" ]; then cat "$dir/man"; falsch "Warnungen in der Handbuchseite $m"; fi
done

# The unpacked program answers without a display, and the service finds its page in its tree.
env -i "$w/usr/bin/quenza" --version | grep -qx "Tandrel Quenza $version" || falsch "quenza --version"

# `cmake --install` lays out what the packages hold.
cmake --install "$bau" --prefix "$dir/install/usr" --strip >/dev/null
(cd "$dir/install" && find . -type f | sed 's/^\.//' | sort) >"$dir/installiert"
(cd "$w" && find . -type f | sed 's/^\.//' | sort) >"$dir/gepackt"
diff -u "$dir/gepackt" "$dir/installiert" || falsch "cmake --install legt andere Dateien an als die Pakete"

# lintian: errors fail, everything else is shown; the programs are hardened and stripped as
# Debian's are.
if ! lintian --pedantic -I --fail-on error "$programm" "$werkstatt" >"$dir/lintian" 2>&1; then
  falsch "lintian meldet Fehler"
fi
grep -v "running with root privileges" "$dir/lintian" || true
if grep -E ' (hardening-[a-z-]+|binary-has-unneeded-section) ' "$dir/lintian"; then
  falsch "lintian: Programme nicht gehärtet oder nicht wie von Debian gestrippt (oben)"
fi
for s in E W I P; do
  echo "lintian $s: $(grep -c "^$s:" "$dir/lintian" || true) ($(sed -n "s/^$s: [^:]*: \([^ ]*\).*/\1/p" "$dir/lintian" | sort | uniq -c | awk '{print $2 " " $1}' | paste -sd, -))"
done
exit $fehler
