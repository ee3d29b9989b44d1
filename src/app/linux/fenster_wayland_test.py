#!/usr/bin/python3
"""The window shell on a real headless GNOME (run inside gnome.sh): the clipboard through the
window's toolkit and the window's name in the portal's requests.
  fenster_wayland_test.py FENSTERPROBE
Exit 0 when all holds, 1 with the reasons otherwise."""
import os
import queue
import subprocess
import sys
import threading
import time

W = os.environ.get('QUENZA_GNOME_WERKZEUG')
if not W or not os.environ.get('WAYLAND_DISPLAY'):
    print('Kein GNOME-Testdesktop (gnome.sh): übersprungen.')
    sys.exit(77)
sys.path.insert(0, W)
from mutter import Bildschirm  # noqa: E402

PROBE = sys.argv[1]
NICHT_VORN = 'ablage-fehler: Die Zwischenablage ist nur erreichbar, während das Quenza-Fenster vorne ist'
fehler = []


def falsch(text):
    print('FEHLER:', text, flush=True)
    fehler.append(text)


class Prozess:
    """A program driven line by line; its output lines are kept in order."""

    def __init__(self, name, argv, **kw):
        self.name = name
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  encoding='utf-8', bufsize=1, **kw)
        self.zeilen = queue.Queue()
        self.alle = []
        threading.Thread(target=self._lies, daemon=True).start()

    def _lies(self):
        for z in self.p.stdout:
            z = z.rstrip('\n')
            self.alle.append(z)
            self.zeilen.put(z)

    def sende(self, zeile):
        self.p.stdin.write(zeile + '\n')
        self.p.stdin.flush()

    def warte(self, passt, sekunden=10.0):
        """The first new line that `passt`, or None."""
        ende = time.monotonic() + sekunden
        while True:
            rest = ende - time.monotonic()
            if rest <= 0:
                return None
            try:
                z = self.zeilen.get(timeout=rest)
            except queue.Empty:
                return None
            if passt(z):
                return z

    def frage(self, befehl, anfang, sekunden=10.0):
        self.sende(befehl)
        return self.warte(lambda z: any(z.startswith(a) for a in anfang), sekunden)

    def ende(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


schirm = Bildschirm()
# A headless seat has no keyboard, and without one no window has the focus that the clipboard
# needs: mutter's own remote desktop gives it one (and the clicks below).
schirm.taste(0xffe1, True)
schirm.taste(0xffe1, False)
fenster = Prozess('fenster.py', ['/usr/bin/python3', os.path.join(W, 'fenster.py')])
probe = None
monitor = None
try:
    if not fenster.warte(lambda z: z == 'fokus ja', 20):
        sys.exit('das Testfenster bekam den Fokus nicht: %s' % fenster.alle)
    von_dort = 'Vom Testfenster: Grüße 👋'
    if fenster.frage('ablage-setze ' + von_dort, ['ablage gesetzt']) is None:
        sys.exit('das Testfenster setzte die Ablage nicht')

    # Our window shows and takes the focus, as a newly opened window does.
    probe = Prozess('fensterprobe', [PROBE])
    kennung = None
    frist = time.monotonic() + 20
    while time.monotonic() < frist and not kennung:
        z = probe.frage('kennung', ['kennung:'], 2)
        if z and z.startswith('kennung: wayland:') and len(z) > len('kennung: wayland:'):
            kennung = z[len('kennung: '):]
        else:
            time.sleep(0.2)
    if not kennung:
        falsch('das Fenster nannte keinen Wayland-Griff: %s' % probe.alle)

    # Text set by the other program reaches us (once our window has the focus).
    gelesen = None
    frist = time.monotonic() + 20
    while time.monotonic() < frist:
        gelesen = probe.frage('ablage-lies', ['ablage:', 'ablage-fehler:'])
        if gelesen is None or not gelesen.startswith(NICHT_VORN):
            break
        time.sleep(0.2)
    if gelesen != 'ablage: ' + von_dort:
        falsch('gelesen: %r' % gelesen)

    # Our text reaches the other program, once that one has the focus.
    text = 'Grüße €😀'
    z = probe.frage('ablage-setze ' + text, ['ablage gesetzt', 'ablage-fehler:'])
    if z != 'ablage gesetzt':
        falsch('setzen: %r' % z)
    schirm.klick(8, 792)
    if not fenster.warte(lambda z: z == 'fokus ja', 10):
        falsch('der Klick gab dem Testfenster den Fokus nicht')
    z = fenster.frage('ablage-lies', ['ablage'])
    if z != 'ablage ' + text:
        falsch('das Testfenster las %r' % z)

    # Without the focus the customer is told why, and the clipboard keeps what it had.
    for befehl in ('ablage-setze nicht vorne', 'ablage-lies'):
        z = probe.frage(befehl, ['ablage gesetzt', 'ablage:', 'ablage-fehler:'])
        if not z or not z.startswith(NICHT_VORN):
            falsch('%s ohne Fokus: %r' % (befehl, z))
    z = fenster.frage('ablage-lies', ['ablage'])
    if z != 'ablage ' + text:
        falsch('nach dem abgewiesenen Setzen las das Testfenster %r' % z)

    # The portal's dialog belongs to our window: its requests carry the exported handle.
    monitor = Prozess('dbus-monitor', [
        'dbus-monitor', '--session',
        "type='method_call',interface='org.freedesktop.portal.ScreenCast',member='Start'"],
        stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # the monitor is listening
    probe.sende('bildschirm')
    z = monitor.warte(lambda z: z.strip().startswith('string "wayland:') or z.strip().startswith('string "x11:')
                      or z.strip() == 'string ""', 20)
    if kennung and z is None:
        falsch('kein Start-Aufruf beim Portal gesehen')
    elif kennung and z.strip() != 'string "%s"' % kennung:
        falsch('das Portal bekam %s statt "%s"' % (z.strip(), kennung))
finally:
    for p in (monitor, probe):
        if p:
            if p is monitor:
                p.p.terminate()
            p.ende()
    fenster.p.terminate()
    fenster.ende()
    schirm.schliesse()

if fehler:
    sys.exit(1)
print('Zwischenablage und Fenstergriff: in Ordnung')
