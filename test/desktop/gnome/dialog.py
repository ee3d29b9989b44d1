#!/usr/bin/python3
"""Answers xdg-desktop-portal-gnome 43's share dialog as a person would: watches the monitor until
the dialog shows, then clicks it through mutter's own remote-desktop API.
  dialog.py zulassen|ablehnen|sehen rd|sc [SEKUNDEN]
  rd ("Remote desktop"): zulassen turns on "Allow remote interaction" and clicks "Share"
  sc ("Screen Share"):   zulassen picks the monitor's row and clicks "Share"
  ablehnen clicks "Cancel"
  sehen only waits until the dialog shows
Prints what it did; exit 1 when no dialog showed within SEKUNDEN (30). The dialog is centred and
its layout is xdp-gnome 43's: the positions below are offsets from the monitor's centre."""
import sys
import time

from mutter import Bildschirm

antwort, art = sys.argv[1], sys.argv[2]
frist = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
if antwort not in ('zulassen', 'ablehnen', 'sehen') or art not in ('rd', 'sc'):
    sys.exit(__doc__)

TEILEN, ABBRECHEN = (212, -128), (-210, -128)
SCHALTER, ZEILE = (189, 72), (0, 26)
BLAU, BLAU_AUS, GRAU = (53, 132, 228), (144, 183, 231), (217, 217, 217)


def nahe(a, b, toleranz=24):
    return all(abs(x - y) <= toleranz for x, y in zip(a, b))


schirm = Bildschirm()
bild = schirm.bild()
if bild is None:
    sys.exit('kein Bild vom Monitor')
mx, my = bild[0] // 2, bild[1] // 2


def punkt(versatz, dx=0, dy=0):
    return mx + versatz[0] + dx, my + versatz[1] + dy


def farbe(bild, versatz, dx=0, dy=0):
    return Bildschirm.pixel(bild, *punkt(versatz, dx, dy))


def teilen_farbe(bild):
    # Inside the button but beside its label, on both ends.
    a, b = farbe(bild, TEILEN, -34, -10), farbe(bild, TEILEN, 36, 12)
    return a if nahe(a, b, 4) else None


def dialog_da(bild):
    knopf = teilen_farbe(bild)
    return (knopf is not None and (nahe(knopf, BLAU) or nahe(knopf, BLAU_AUS))
            and nahe(farbe(bild, ABBRECHEN, -35, -10), GRAU) and nahe(farbe(bild, ABBRECHEN, 35, 12), GRAU))


def warte(bedingung, sekunden):
    ende = time.monotonic() + sekunden
    while time.monotonic() < ende:
        b = schirm.bild(1)
        if b is not None and bedingung(b):
            return True
        time.sleep(0.1)
    return False


t0 = time.monotonic()
try:
    if not warte(dialog_da, frist):
        print('kein Dialog nach %.0f s' % frist, flush=True)
        sys.exit(1)
    if antwort == 'sehen':
        print('Dialog nach %.1f s (%s)' % (time.monotonic() - t0, art), flush=True)
        sys.exit(0)
    time.sleep(0.3)  # the dialog may still be mapping
    if antwort == 'ablehnen':
        schirm.klick(*punkt(ABBRECHEN))
    else:
        if art == 'rd':
            for _ in range(3):
                schirm.klick(*punkt(SCHALTER))
                # The switch's track turns blue when it is on.
                if warte(lambda b: nahe(farbe(b, SCHALTER, -16, 0), BLAU, 40), 2):
                    break
            else:
                sys.exit('der Schalter "Allow remote interaction" ging nicht an')
        else:
            schirm.klick(*punkt(ZEILE))
            if not warte(lambda b: teilen_farbe(b) is not None and nahe(teilen_farbe(b), BLAU), 3):
                sys.exit('"Share" wurde nicht klickbar')
        schirm.klick(*punkt(TEILEN))
    if not warte(lambda b: not dialog_da(b), 5):
        sys.exit('der Dialog blieb offen')
    print('%s nach %.1f s (%s)' % ('zugelassen' if antwort == 'zulassen' else 'abgelehnt', time.monotonic() - t0, art),
          flush=True)
finally:
    schirm.schliesse()
