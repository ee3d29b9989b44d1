#!/usr/bin/python3
"""A full-screen Wayland test window in four known colours (top left red, top right green,
bottom left blue, bottom right yellow). It writes one line per input event to standard output:
  bereit BREITE HOEHE             shown full-screen, input from now on is logged
  zeiger X Y                      pointer position in the window (= monitor, it is full-screen)
  knopf N runter|hoch             button N (1 left, 2 middle, 3 right)
  rad DX DY                       wheel (smooth scrolling: the deltas; steps: -1/1)
  taste runter|hoch CODE NAME     key: the evdev code (hardware code - 8) and the keysym's name
  zeichen TEXT                    the text a key press typed (or an input method committed)
  fokus ja|nein
  ablage TEXT | ablage-leer       what the clipboard held, after "ablage-lies" on standard input
  ablage gesetzt                  after "ablage-setze TEXT" on standard input
fenster.py [--titel T]"""
import argparse
import sys
import threading

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

FARBEN = ['#ff0000', '#00ff00', '#0000ff', '#ffff00']

ap = argparse.ArgumentParser()
ap.add_argument('--titel', default='Quenza-Testfenster')
argumente = ap.parse_args()


def zeile(*teile):
    print(*teile, flush=True)


fenster = Gtk.Window(title=argumente.titel)
# Plain coloured boxes (CSS): no cairo bindings needed.
css = Gtk.CssProvider()
css.load_from_data(''.join('.q%d { background-color: %s; }' % (i, f) for i, f in enumerate(FARBEN)).encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
raster = Gtk.Grid(row_homogeneous=True, column_homogeneous=True)
for i in range(4):
    feld = Gtk.Box(hexpand=True, vexpand=True)
    feld.get_style_context().add_class('q%d' % i)
    raster.attach(feld, i % 2, i // 2, 1, 1)
fenster.add(raster)
fenster.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
                   | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK
                   | Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.KEY_PRESS_MASK
                   | Gdk.EventMask.KEY_RELEASE_MASK | Gdk.EventMask.FOCUS_CHANGE_MASK
                   | Gdk.EventMask.ENTER_NOTIFY_MASK)
zustand = {'bereit': False}


def gemalt(uhr):
    # After the first painting of the full-screen window: a picture check can start now. (Focus
    # may come later: a headless seat has no keyboard until the first injected key.)
    monitor = fenster.get_display().get_monitor_at_window(fenster.get_window()).get_geometry()
    if (not zustand['bereit'] and fenster.get_mapped() and fenster.get_allocated_width() >= monitor.width
            and fenster.get_allocated_height() >= monitor.height):
        zustand['bereit'] = True
        zeile('bereit', fenster.get_allocated_width(), fenster.get_allocated_height())


def bewegung(w, e):
    zeile('zeiger', int(round(e.x)), int(round(e.y)))
    return True


def knopf(w, e):
    if e.type == Gdk.EventType.BUTTON_PRESS:
        zeile('knopf', e.button, 'runter')
    elif e.type == Gdk.EventType.BUTTON_RELEASE:
        zeile('knopf', e.button, 'hoch')
    return True


def rad(w, e):
    ok, dx, dy = e.get_scroll_deltas()
    if ok:
        zeile('rad', '%g' % dx, '%g' % dy)
    else:
        schritte = {Gdk.ScrollDirection.UP: (0, -1), Gdk.ScrollDirection.DOWN: (0, 1),
                    Gdk.ScrollDirection.LEFT: (-1, 0), Gdk.ScrollDirection.RIGHT: (1, 0)}
        dx, dy = schritte.get(e.direction, (0, 0))
        zeile('rad', dx, dy)
    return True


im = Gtk.IMMulticontext()
im.connect('commit', lambda c, text: zeile('zeichen', text))


def taste(w, e):
    runter = e.type == Gdk.EventType.KEY_PRESS
    zeile('taste', 'runter' if runter else 'hoch', e.hardware_keycode - 8, Gdk.keyval_name(e.keyval))
    if im.filter_keypress(e):
        return True
    if runter:
        z = Gdk.keyval_to_unicode(e.keyval)
        if z >= 0x20 and z != 0x7f:
            zeile('zeichen', chr(z))
    return True


def fokus(w, e):
    if e.in_:
        im.focus_in()
        w.queue_draw()
    else:
        im.focus_out()
    zeile('fokus', 'ja' if e.in_ else 'nein')
    return False


fenster.connect('motion-notify-event', bewegung)
fenster.connect('enter-notify-event', bewegung)
fenster.connect('button-press-event', knopf)
fenster.connect('button-release-event', knopf)
fenster.connect('scroll-event', rad)
fenster.connect('key-press-event', taste)
fenster.connect('key-release-event', taste)
fenster.connect('focus-in-event', fokus)
fenster.connect('focus-out-event', fokus)
fenster.connect('notify::is-active', lambda *a: fenster.queue_draw())
fenster.connect('destroy', Gtk.main_quit)


def verwirklicht(w):
    im.set_client_window(w.get_window())
    w.get_frame_clock().connect('after-paint', gemalt)


fenster.connect('realize', verwirklicht)

# The clipboard, by commands on standard input (text in UTF-8, one line each).
ablage = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def befehl(z):
    if z.startswith('ablage-setze '):
        ablage.set_text(z[len('ablage-setze '):], -1)
        zeile('ablage', 'gesetzt')
    elif z == 'ablage-lies':
        ablage.request_text(lambda c, text: zeile('ablage', text) if text else zeile('ablage-leer'))
    return False


def leser():
    for z in sys.stdin:
        GLib.idle_add(befehl, z.rstrip('\n'))


threading.Thread(target=leser, daemon=True).start()
fenster.fullscreen()
fenster.show_all()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: Gtk.main_quit() or False)
Gtk.main()
sys.exit(0)
