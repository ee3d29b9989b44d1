#!/usr/bin/python3
"""A small desktop-portal client that proves the desktop works end to end:
  portal.py sc TOKEN   ScreenCast with a seeded restore token (no dialog): one frame, whose
                       quadrant colours are printed ("farben ROT GRUEN BLAU GELB" as r,g,b)
  portal.py rd         RemoteDesktop + ScreenCast (the dialog must be answered by dialog.py):
                       one frame, then pointer moves to 100,100 and 700,500, a left click and the
                       keys x y z
Exit codes: 0 done, 11 dialog cancelled (response 1), 12 other refusal (response 2),
3 no answer, 4 no frame, 5 no portal on the bus."""
import sys
import time

import gi

gi.require_version('Gst', '1.0')
from gi.repository import Gio, GLib, Gst  # noqa: E402

PD, PP = 'org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop'
RD, SC = 'org.freedesktop.portal.RemoteDesktop', 'org.freedesktop.portal.ScreenCast'
art = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
absender = bus.get_unique_name()[1:].replace('.', '_')
ctx = GLib.MainContext.default()
nummer = [0]
T0 = time.monotonic()


def log(*x):
    print('[%5.2f]' % (time.monotonic() - T0), *x, flush=True)


def anfrage(schnittstelle, methode, sig, args, optionen, frist=30):
    """A portal call that answers through a Request object's Response signal."""
    nummer[0] += 1
    marke = 'qz%d' % nummer[0]
    optionen = dict(optionen, handle_token=GLib.Variant('s', marke))
    pfad = '%s/request/%s/%s' % (PP, absender, marke)
    antwort = {}
    sid = bus.signal_subscribe(PD, 'org.freedesktop.portal.Request', 'Response', pfad, None, 0,
                               lambda c, s, p, i, n, a: antwort.setdefault('r', a.unpack()))
    bus.call_sync(PD, PP, schnittstelle, methode, GLib.Variant(sig, tuple(args) + (optionen,)), None, 0, 10000, None)
    ende = time.monotonic() + frist
    while 'r' not in antwort and time.monotonic() < ende:
        ctx.iteration(False) or time.sleep(0.01)
    bus.signal_unsubscribe(sid)
    if 'r' not in antwort:
        log(methode, 'keine Antwort')
        sys.exit(3)
    code, ergebnis = antwort['r']
    log(methode, '->', code)
    if code != 0:
        sys.exit(10 + code)
    return ergebnis


try:
    bus.call_sync(PD, PP, 'org.freedesktop.DBus.Properties', 'Get', GLib.Variant('(ss)', (SC, 'version')),
                  None, 0, 10000, None)
except GLib.Error as e:
    log('kein Portal:', e.message)
    sys.exit(5)

erste = RD if art == 'rd' else SC
sitzung = anfrage(erste, 'CreateSession', '(a{sv})', [], {'session_handle_token': GLib.Variant('s', 'qz')})[
    'session_handle']
if art == 'rd':
    anfrage(RD, 'SelectDevices', '(oa{sv})', [sitzung], {'types': GLib.Variant('u', 3)})
quellen = {'types': GLib.Variant('u', 1), 'multiple': GLib.Variant('b', False)}
if art == 'sc':
    quellen.update(restore_token=GLib.Variant('s', sys.argv[2]), persist_mode=GLib.Variant('u', 2))
anfrage(SC, 'SelectSources', '(oa{sv})', [sitzung], quellen)
ergebnis = anfrage(erste, 'Start', '(osa{sv})', [sitzung, ''], {}, frist=40)
knoten, eigenschaften = ergebnis['streams'][0]
log('strom', knoten, dict(eigenschaften), 'geraete', ergebnis.get('devices'))

antwort, fds = bus.call_with_unix_fd_list_sync(PD, PP, SC, 'OpenPipeWireRemote', GLib.Variant('(oa{sv})', (sitzung, {})),
                                               GLib.VariantType('(h)'), 0, 5000, None, None)
fd = fds.get(antwort.unpack()[0])
Gst.init(None)
pipe = Gst.parse_launch('pipewiresrc fd=%d path=%d always-copy=true ! videoconvert ! video/x-raw,format=RGBx ! '
                        'appsink name=s max-buffers=1 drop=true sync=false' % (fd, knoten))
pipe.set_state(Gst.State.PLAYING)
probe = pipe.get_by_name('s').emit('try-pull-sample', 10 * Gst.SECOND)
if probe is None:
    log('kein Bild')
    sys.exit(4)
s = probe.get_caps().get_structure(0)
b, h = s.get_value('width'), s.get_value('height')
ok, info = probe.get_buffer().map(Gst.MapFlags.READ)
daten = bytes(info.data)
probe.get_buffer().unmap(info)
pipe.set_state(Gst.State.NULL)


def farbe(x, y):
    o = (y * b + x) * 4
    return '%d,%d,%d' % tuple(daten[o:o + 3])


log('bild', b, h)
print('farben', *(farbe(x, y) for x, y in [(b // 4, h // 4), (3 * b // 4, h // 4), (b // 4, 3 * h // 4),
                                            (3 * b // 4, 3 * h // 4)]), flush=True)

if art == 'rd':
    def melde(methode, sig, *args):
        bus.call_sync(PD, PP, RD, methode, GLib.Variant(sig, (sitzung, {}) + args), None, 0, 5000, None)

    # The compositor creates its virtual keyboard on the first key, and that key is lost.
    melde('NotifyKeyboardKeysym', '(oa{sv}iu)', 0xffe1, 1)
    melde('NotifyKeyboardKeysym', '(oa{sv}iu)', 0xffe1, 0)
    time.sleep(0.2)
    for x, y in [(100, 100), (700, 500)]:
        melde('NotifyPointerMotionAbsolute', '(oa{sv}udd)', knoten, float(x), float(y))
        time.sleep(0.2)
    melde('NotifyPointerButton', '(oa{sv}iu)', 0x110, 1)
    melde('NotifyPointerButton', '(oa{sv}iu)', 0x110, 0)
    for ks in (0x78, 0x79, 0x7a):
        melde('NotifyKeyboardKeysym', '(oa{sv}iu)', ks, 1)
        melde('NotifyKeyboardKeysym', '(oa{sv}iu)', ks, 0)
        time.sleep(0.1)
    time.sleep(0.3)
    log('eingaben gesendet')
bus.call_sync(PD, sitzung, 'org.freedesktop.portal.Session', 'Close', None, None, 0, 5000, None)
