"""Mutter's own remote-desktop and screen-cast API (no portal, no dialog): the test tools look
at the monitor and click on it with it, as the desktop's user would."""
import time

import gi

gi.require_version('Gst', '1.0')
from gi.repository import Gio, GLib, Gst  # noqa: E402

MRD, MSC = 'org.gnome.Mutter.RemoteDesktop', 'org.gnome.Mutter.ScreenCast'
LINKS = 0x110  # BTN_LEFT


class Bildschirm:
    """One mutter session on the monitor Meta-0: frames through PipeWire, clicks and keys."""

    def __init__(self, monitor='Meta-0'):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.rd = self._ruf(MRD, '/org/gnome/Mutter/RemoteDesktop', MRD, 'CreateSession').unpack()[0]
        rid = self._ruf(MRD, self.rd, 'org.freedesktop.DBus.Properties', 'Get',
                        GLib.Variant('(ss)', (MRD + '.Session', 'SessionId'))).unpack()[0]
        sc = self._ruf(MSC, '/org/gnome/Mutter/ScreenCast', MSC, 'CreateSession',
                       GLib.Variant('(a{sv})', ({'remote-desktop-session-id': GLib.Variant('s', rid)},))).unpack()[0]
        # cursor-mode 0: hidden, so the pointer never covers a pixel being checked.
        self.strom = self._ruf(MSC, sc, MSC + '.Session', 'RecordMonitor',
                               GLib.Variant('(sa{sv})', (monitor, {'cursor-mode': GLib.Variant('u', 0)}))).unpack()[0]
        knoten = {}
        self.bus.signal_subscribe(None, MSC + '.Stream', 'PipeWireStreamAdded', self.strom, None, 0,
                                  lambda c, s, p, i, n, a: knoten.setdefault('id', a.unpack()[0]))
        self._ruf(MRD, self.rd, MRD + '.Session', 'Start')
        ctx = GLib.MainContext.default()
        frist = time.monotonic() + 10
        while 'id' not in knoten and time.monotonic() < frist:
            ctx.iteration(False) or time.sleep(0.01)
        if 'id' not in knoten:
            raise RuntimeError('mutter lieferte keinen PipeWire-Strom')
        Gst.init(None)
        self.pipe = Gst.parse_launch(
            'pipewiresrc path=%d always-copy=true ! videoconvert ! video/x-raw,format=RGBx ! '
            'appsink name=s max-buffers=1 drop=true sync=false' % knoten['id'])
        self.senke = self.pipe.get_by_name('s')
        self.pipe.set_state(Gst.State.PLAYING)

    def _ruf(self, name, pfad, schnittstelle, methode, args=None):
        return self.bus.call_sync(name, pfad, schnittstelle, methode, args, None, 0, 5000, None)

    def bild(self, warte_s=3.0):
        """The newest frame as (width, height, RGBx bytes), or None."""
        probe = self.senke.emit('try-pull-sample', int(warte_s * Gst.SECOND))
        if probe is None:
            return None
        s = probe.get_caps().get_structure(0)
        puffer = probe.get_buffer()
        ok, info = puffer.map(Gst.MapFlags.READ)
        if not ok:
            return None
        daten = bytes(info.data)
        puffer.unmap(info)
        return s.get_value('width'), s.get_value('height'), daten

    @staticmethod
    def pixel(bild, x, y):
        b, _, daten = bild
        o = (y * b + x) * 4
        return tuple(daten[o:o + 3])

    def klick(self, x, y):
        self.bewege(x, y)
        time.sleep(0.15)
        self.knopf(LINKS, True)
        self.knopf(LINKS, False)

    def bewege(self, x, y):
        self._ruf(MRD, self.rd, MRD + '.Session', 'NotifyPointerMotionAbsolute',
                  GLib.Variant('(sdd)', (self.strom, float(x), float(y))))

    def knopf(self, knopf, gedrueckt):
        self._ruf(MRD, self.rd, MRD + '.Session', 'NotifyPointerButton', GLib.Variant('(ib)', (knopf, gedrueckt)))

    def taste(self, keysym, gedrueckt):
        self._ruf(MRD, self.rd, MRD + '.Session', 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (keysym, gedrueckt)))

    def schliesse(self):
        self.pipe.set_state(Gst.State.NULL)
        try:
            self._ruf(MRD, self.rd, MRD + '.Session', 'Stop')
        except GLib.Error:
            pass
