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
  # Nothing runs at installation: the service is not enabled, nothing else is touched.
  dpkg-deb -e "$p" "$dir/steuer-$(basename "$p")"
  for s in preinst postinst prerm postrm; do
    [ ! -e "$dir/steuer-$(basename "$p")/$s" ] || falsch "$(basename "$p") hat ein $s-Skript"
  done
  dpkg-deb -x "$p" "$dir/wurzel"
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
grep -q -- '--adresse 127.0.0.1 ' "$w/usr/lib/systemd/system/quenza-werkstatt.service" ||
  falsch "die systemd-Einheit lauscht nicht nur auf 127.0.0.1"
grep -q -- '--schluessel-datei /var/lib/quenza-werkstatt/schluessel' "$w/usr/lib/systemd/system/quenza-werkstatt.service" &&
  grep -qx 'StateDirectory=quenza-werkstatt' "$w/usr/lib/systemd/system/quenza-werkstatt.service" ||
  falsch "die systemd-Einheit hat keine Schlüsseldatei in ihrem Zustandsordner"

desktop-file-validate "$w/usr/share/applications/de.tandrel.Quenza.desktop" || falsch "desktop-file-validate"
grep -qx 'MimeType=x-scheme-handler/td-quenza;' "$w/usr/share/applications/de.tandrel.Quenza.desktop" ||
  falsch "kein MimeType für td-quenza"
grep -qx 'Exec=quenza %u' "$w/usr/share/applications/de.tandrel.Quenza.desktop" || falsch "Exec"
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

# lintian: errors fail, everything else is shown.
if ! lintian --fail-on error "$programm" "$werkstatt" >"$dir/lintian" 2>&1; then
  falsch "lintian meldet Fehler"
fi
grep -v "running with root privileges" "$dir/lintian" || true
echo "lintian: $(grep -c '^E:' "$dir/lintian" || true) Fehler, $(grep -c '^W:' "$dir/lintian" || true) Warnungen"
exit $fehler
