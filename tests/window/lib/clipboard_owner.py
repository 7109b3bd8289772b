#!/usr/bin/python3
"""Holds the display's clipboard as another program's copy would, until its standard input closes.

    clipboard_owner.py TARGET=FILE [TARGET=FILE ...]   each target offered with the file's bytes
    clipboard_owner.py --picture FILE                  the picture as GTK offers one (every image
                                                       format it writes, converted on request)

Offering "text/plain" also offers the X text targets with the same UTF-8 bytes. Prints "owned"
once it holds the clipboard. Run by /usr/bin/python3 (Debian's PyGObject) under the test display.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

TEXT_ALIASES = ("UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING")

args = sys.argv[1:]
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if args[:1] == ["--picture"]:
    clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(args[1]))
else:
    offers = {}
    for arg in args:
        target, _, path = arg.partition("=")
        with open(path, "rb") as f:
            offers[target] = f.read()
    if "text/plain" in offers:
        for alias in TEXT_ALIASES:
            offers.setdefault(alias, offers["text/plain"])
    owner = Gtk.Invisible()
    for info, target in enumerate(offers):
        Gtk.selection_add_target(owner, Gdk.SELECTION_CLIPBOARD, Gdk.Atom.intern(target, False), info)

    def answer(_widget, data, _info, _time):
        data.set(data.get_target(), 8, offers.get(data.get_target().name(), b""))

    owner.connect("selection-get", answer)
    if not Gtk.selection_owner_set(owner, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME):
        sys.exit("the clipboard could not be taken")

print("owned", flush=True)
# Gone with the test: its end closes this input.
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  lambda *_: Gtk.main_quit() or False)
Gtk.main()
