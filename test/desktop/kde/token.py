#!/usr/bin/python3
"""Seeds a ScreenCast restore token for xdg-desktop-portal-kde 5.27 in the permission store, so a
ScreenCast session started with it (restore_token, persist_mode 2) shows no chooser.
token.py UUID [AUSGANG]   (AUSGANG: the output's id, its position "XxY"; "0x0" by default)"""
import sys

from gi.repository import Gio, GLib
from PyQt5.QtCore import QByteArray, QDataStream, QIODevice

token = sys.argv[1]
ausgang = sys.argv[2] if len(sys.argv) > 2 else '0x0'
# xdp-kde's restore data: ('KDE', version 1, <ay: a QVariantMap in QDataStream form>).
nutzlast = QByteArray()
strom = QDataStream(nutzlast, QIODevice.WriteOnly)
strom.writeQVariantMap({'outputs': [ausgang], 'windows': []})
daten = GLib.Variant('(suv)', ('KDE', 1, GLib.Variant('ay', bytes(nutzlast))))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
# '' is the app id of an unsandboxed program.
bus.call_sync('org.freedesktop.impl.portal.PermissionStore', '/org/freedesktop/impl/portal/PermissionStore',
              'org.freedesktop.impl.portal.PermissionStore', 'Set',
              GLib.Variant('(sbsa{sas}v)', ('screencast', True, token, {'': ['yes']}, daten)), None, 0, 5000, None)
print('token', token)
