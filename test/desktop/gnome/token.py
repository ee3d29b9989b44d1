#!/usr/bin/python3
"""Seeds a ScreenCast restore token for xdg-desktop-portal-gnome 43 in the permission store, so a
ScreenCast session started with it (restore_token, persist_mode 2) shows no dialog.
token.py UUID [MONITOR]   (MONITOR: mutter's match string of the virtual monitor by default)
A client asking for persist_mode 1 uses the entry up: seed a fresh token for each session."""
import sys

from gi.repository import Gio, GLib

token = sys.argv[1]
monitor = sys.argv[2] if len(sys.argv) > 2 else 'MetaVendor:MetaVirtualMonitor:0x00'
jetzt = GLib.get_real_time()
# xdp-gnome's restore data: ('GNOME', version 1, <(created, last used, [(stream, MONITOR=1, <match>)])>).
# Set() wraps it in its own variant once; a second wrapping makes the portal drop the entry.
innen = GLib.Variant('(xxa(uuv))', (jetzt, jetzt, [(0, 1, GLib.Variant('s', monitor))]))
daten = GLib.Variant('(suv)', ('GNOME', 1, innen))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
# '' is the app id of an unsandboxed program.
bus.call_sync('org.freedesktop.impl.portal.PermissionStore', '/org/freedesktop/impl/portal/PermissionStore',
              'org.freedesktop.impl.portal.PermissionStore', 'Set',
              GLib.Variant('(sbsa{sas}v)', ('screencast', True, token, {'': ['yes']}, daten)), None, 0, 5000, None)
print('token', token)
