#!/usr/bin/python3
"""A Qt window (Wayland) with one text field that has the focus. It writes to standard output:
  bereit                 shown, the field has the focus
  text TEXT              the field's whole text after each change
  taste runter|hoch CODE the native scan code of a key (evdev + 8)"""
import signal
import sys

from PyQt5.QtCore import QEvent, QObject, Qt
from PyQt5.QtWidgets import QApplication, QLineEdit


def zeile(*teile):
    print(*teile, flush=True)


class Tasten(QObject):
    def eventFilter(self, o, e):
        if e.type() in (QEvent.KeyPress, QEvent.KeyRelease) and not e.isAutoRepeat():
            zeile('taste', 'runter' if e.type() == QEvent.KeyPress else 'hoch', e.nativeScanCode())
        if e.type() == QEvent.FocusIn and not zustand['bereit']:
            zustand['bereit'] = True
            zeile('bereit')
        return False


zustand = {'bereit': False}
app = QApplication(sys.argv)
feld = QLineEdit()
feld.setWindowTitle('Quenza-Qt-Testfenster')
filter_ = Tasten()
feld.installEventFilter(filter_)
feld.textChanged.connect(lambda t: zeile('text', t))
signal.signal(signal.SIGTERM, lambda *a: app.quit())
feld.setWindowState(Qt.WindowFullScreen)
feld.show()
feld.activateWindow()
feld.setFocus()
# Python's signal handlers run only between Qt's events: a timer gives them a chance.
from PyQt5.QtCore import QTimer  # noqa: E402
t = QTimer()
t.start(100)
t.timeout.connect(lambda: None)
sys.exit(app.exec_())
