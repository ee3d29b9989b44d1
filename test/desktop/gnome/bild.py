#!/usr/bin/python3
"""Screenshot of the monitor as PNG through mutter's own API: bild.py DATEI.png"""
import sys

import gi

gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf, GLib  # noqa: E402

from mutter import Bildschirm  # noqa: E402

schirm = Bildschirm()
try:
    bild = schirm.bild(5)
finally:
    schirm.schliesse()
if bild is None:
    sys.exit('kein Bild vom Monitor')
b, h, daten = bild
daten = bytearray(daten)
daten[3::4] = b'\xff' * (len(daten) // 4)  # the fourth byte is padding, not alpha
GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(daten)), GdkPixbuf.Colorspace.RGB, True, 8, b, h, b * 4).savev(
    sys.argv[1], 'png', [], [])
print('bild', b, h, sys.argv[1])
