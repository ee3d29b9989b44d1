#!/usr/bin/env python3
"""Layer check: the portable modules see none of the desktop's, the stack's or the network's headers.

Every translation unit of a checked folder (from the build's compile_commands.json) is preprocessed
with its own command and -M, which lists every header it really reads, however deep; a forbidden one
fails the check. Where a folder is marked so, its compile commands must not even name a forbidden
include folder (a library that passes its include folders on to everything linked with it).

  schichten.py BUILD_DIR SOURCE_DIR [--datei FILE --wie SOURCE]
--datei checks FILE with the compile command of SOURCE (the check's own test).
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

# (folder under the source root, subfolders not checked, include folders checked as well)
ORDNER = [
    ("src/basis", [], True),
    ("src/sitzung", [], True),
    ("src/plattform", ["linux"], True),
]

# Known findings, per file and library; each with its reason. One that no longer occurs is reported
# so that it can go.
AUSNAHMEN = {
    # the key tables are written in X keysym numbers: the definition headers only, no library
    ("src/plattform/tasten.cpp", "X11"),
}

# What a forbidden header's path contains, by the library it belongs to.
VERBOTEN = {
    "X11": ["/X11/"],
    "GTK": ["/gtk-3.0/", "/gdk-pixbuf-2.0/", "/webkitgtk-", "/atk-1.0/", "/pango-1.0/", "/cairo/"],
    "GLib": ["/glib-2.0/", "/gio-unix-2.0/"],
    "libwebrtc": ["/tg_owt/"],
    "PipeWire": ["/pipewire-0.3/", "/spa-0.2/"],
    "curl": ["/curl/"],
}


def verboten(pfad):
    p = os.path.normpath(pfad) + ("/" if os.path.isdir(pfad) else "")
    for bibliothek, muster in VERBOTEN.items():
        if any(m in p for m in muster):
            return bibliothek
    return None


def ordner_von(quelle, wurzel):
    rel = os.path.relpath(os.path.realpath(quelle), os.path.realpath(wurzel))
    for ordner, ausgenommen, mit_pfaden in ORDNER:
        if rel.startswith(ordner + "/"):
            rest = rel[len(ordner) + 1:]
            if any(rest.startswith(a + "/") for a in ausgenommen):
                return None
            return ordner, mit_pfaden
    return None


def argumente(eintrag):
    if "arguments" in eintrag:
        args = list(eintrag["arguments"])
    else:
        args = shlex.split(eintrag["command"])
    if os.path.basename(args[0]) in ("ccache", "sccache"):
        args = args[1:]
    return args


def include_ordner(args):
    ordner = []
    for i, a in enumerate(args):
        for schalter in ("-I", "-isystem", "-iquote", "-idirafter"):
            if a == schalter and i + 1 < len(args):
                ordner.append(args[i + 1])
            elif a.startswith(schalter) and len(a) > len(schalter) and schalter == "-I":
                ordner.append(a[2:])
    return ordner


def abhaengigkeiten(args, original, quelle, verzeichnis):
    """Every file `quelle` reads under the command of `original`, from the compiler's -M output."""
    neu = []
    ueberspringe = False
    for a in args:
        if ueberspringe:
            ueberspringe = False
            continue
        if a in ("-o", "-MT", "-MF", "-MQ"):
            ueberspringe = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == original:
            continue
        neu.append(a)
    neu += ["-M", quelle]
    r = subprocess.run(neu, cwd=verzeichnis, capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    teile = r.stdout.replace("\\\n", " ").split()
    # the first word is the rule's target ("x.o:")
    return [t for t in teile[1:] if t != "\\"], None


def pruefe(eintrag, mit_pfaden, quelle=None):
    quelle = quelle or eintrag["file"]
    args = argumente(eintrag)
    befunde = []
    if mit_pfaden:
        for o in include_ordner(args):
            if b := verboten(o):
                befunde.append(f"{quelle}: {b}: include folder {o} on its command line")
    dateien, fehler = abhaengigkeiten(args, eintrag["file"], quelle, eintrag["directory"])
    if dateien is None:
        befunde.append(f"{quelle}: could not be preprocessed: {fehler}")
        return befunde
    gelesen = {}
    for d in dateien:
        if b := verboten(d):
            gelesen.setdefault(b, []).append(d)
    for b, liste in sorted(gelesen.items()):
        befunde.append(f"{quelle}: {b}: reads {liste[0]}" +
                       (f" and {len(liste) - 1} more of its headers" if len(liste) > 1 else ""))
    return befunde


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("quellen")
    ap.add_argument("--datei")
    ap.add_argument("--wie")
    a = ap.parse_args()
    with open(os.path.join(a.build, "compile_commands.json")) as f:
        eintraege = json.load(f)

    auftraege = []
    if a.datei:
        wie = os.path.realpath(os.path.join(a.quellen, a.wie))
        passend = [e for e in eintraege if os.path.realpath(e["file"]) == wie]
        if not passend:
            print(f"no compile command for {a.wie}")
            return 2
        auftraege.append((passend[0], True, os.path.realpath(a.datei)))
    else:
        for e in eintraege:
            o = ordner_von(e["file"], a.quellen)
            if o:
                auftraege.append((e, o[1], None))
    if not auftraege:
        print("no translation unit to check")
        return 2

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        ergebnisse = list(pool.map(lambda t: pruefe(t[0], t[1], t[2]), auftraege))
    wurzel = os.path.realpath(a.quellen)
    befunde, erwartet = [], set()
    for b in sorted({b for r in ergebnisse for b in r}):
        datei, bibliothek = b.split(": ")[:2]
        schluessel = (os.path.relpath(datei, wurzel), bibliothek)
        if not a.datei and schluessel in AUSNAHMEN:
            erwartet.add(schluessel)
        else:
            befunde.append(b)
    for b in befunde:
        print(b)
    if not a.datei:
        for datei, bibliothek in sorted(AUSNAHMEN - erwartet):
            print(f"note: the exception for {datei} ({bibliothek}) is no longer needed")
    print(f"{len(auftraege)} translation units checked, {len(befunde)} findings")
    return 1 if befunde else 0


if __name__ == "__main__":
    sys.exit(main())
