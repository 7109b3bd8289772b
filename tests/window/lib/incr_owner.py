#!/usr/bin/python3
"""Holds the display's clipboard as xclip does, sending a large copy in pieces, until its input closes.

    incr_owner.py [--announce N] [--forever | --stall-after N | --die-after N] TARGET FILE

Offers TARGETS and TARGET. A copy larger than a quarter of the display's largest request is
sent by the incremental transfer, in pieces of that size, as xclip sends it: each requestor
window has one transfer (its other requests meanwhile are not answered), and any property of
that window deleted asks for the next piece. Prints "owned" once it holds
the clipboard, "asked" for each request of its copy, "sent N" when a requestor took all N bytes, "dropped after N" when a requestor's
window went away mid-transfer, and "stuck after N" when a transfer was still waiting on its
requestor as the input closed. Plain Xlib through ctypes: no toolkit.

The hostile owners a reader meets: --announce N names N bytes as the transfer's size (the copy's
own size otherwise); --forever sends the copy over and over, never the empty piece that ends a
transfer; --stall-after N stops answering once N bytes went; --die-after N exits at once after N
bytes, its transfer unfinished.
"""
import ctypes
import os
import select
import sys

X = ctypes.CDLL("libX11.so.6")
Atom = Window = Time = ctypes.c_ulong


class SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", Window), ("requestor", Window),
                ("selection", Atom), ("target", Atom), ("property", Atom), ("time", Time)]


class SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", Window), ("selection", Atom),
                ("target", Atom), ("property", Atom), ("time", Time)]


class PropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("atom", Atom), ("time", Time),
                ("state", ctypes.c_int)]


class DestroyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", Window), ("window", Window)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("request", SelectionRequest), ("notify", SelectionNotify),
                ("property", PropertyEvent), ("destroy", DestroyEvent), ("pad", ctypes.c_long * 24)]


DESTROY_NOTIFY, PROPERTY_NOTIFY, SELECTION_CLEAR, SELECTION_REQUEST, SELECTION_NOTIFY = 17, 28, 29, 30, 31
PROPERTY_DELETE = 1
STRUCTURE_NOTIFY_MASK = 1 << 17
PROPERTY_CHANGE_MASK = 1 << 22
XA_ATOM = 4

X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = Window
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XCreateSimpleWindow.restype = Window
X.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
X.XInternAtom.restype = Atom
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XSetSelectionOwner.argtypes = [ctypes.c_void_p, Atom, Window, Time]
X.XGetSelectionOwner.restype = Window
X.XGetSelectionOwner.argtypes = [ctypes.c_void_p, Atom]
X.XChangeProperty.argtypes = [ctypes.c_void_p, Window, Atom, Atom, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p, ctypes.c_int]
X.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
X.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
X.XPending.argtypes = [ctypes.c_void_p]
X.XFlush.argtypes = [ctypes.c_void_p]
X.XConnectionNumber.argtypes = [ctypes.c_void_p]
X.XExtendedMaxRequestSize.restype = ctypes.c_long
X.XExtendedMaxRequestSize.argtypes = [ctypes.c_void_p]
X.XMaxRequestSize.restype = ctypes.c_long
X.XMaxRequestSize.argtypes = [ctypes.c_void_p]
# A requestor gone mid-transfer makes the server answer BadWindow: note it, do not exit.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
X.XSetErrorHandler(ERROR_HANDLER)

args = sys.argv[1:]
options = {}
while args and args[0].startswith("--"):
    name = args.pop(0)[2:]
    options[name] = True if name == "forever" else int(args.pop(0))
target_name, path = args
with open(path, "rb") as f:
    data = f.read()
display = X.XOpenDisplay(None)
if not display:
    sys.exit("no display")
window = X.XCreateSimpleWindow(display, X.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
clipboard = X.XInternAtom(display, b"CLIPBOARD", 0)
targets = X.XInternAtom(display, b"TARGETS", 0)
incr = X.XInternAtom(display, b"INCR", 0)
target = X.XInternAtom(display, target_name.encode(), 0)
chunk = (X.XExtendedMaxRequestSize(display) or X.XMaxRequestSize(display)) // 4
X.XSetSelectionOwner(display, clipboard, window, 0)
if X.XGetSelectionOwner(display, clipboard) != window:
    sys.exit("the clipboard could not be taken")
print("owned", flush=True)

transfers = {}  # requestor window -> [property, bytes sent] while a copy goes to it in pieces


def notify(request, prop):
    answer = Event()
    answer.notify.type = SELECTION_NOTIFY
    answer.notify.requestor = request.requestor
    answer.notify.selection = request.selection
    answer.notify.target = request.target
    answer.notify.property = prop
    answer.notify.time = request.time
    X.XSendEvent(display, request.requestor, 0, 0, ctypes.byref(answer))


def on_request(request):
    prop = request.property or request.target
    if request.target == target:
        print("asked", flush=True)
    if request.target == targets:
        atoms = (Atom * 2)(targets, target)
        X.XChangeProperty(display, request.requestor, prop, XA_ATOM, 32, 0, atoms, 2)
    elif request.target != target:
        prop = 0
    elif len(data) <= chunk:
        X.XChangeProperty(display, request.requestor, prop, target, 8, 0, data, len(data))
    else:
        size = (ctypes.c_long * 1)(options.get("announce", len(data)))
        X.XChangeProperty(display, request.requestor, prop, incr, 32, 0, size, 1)
        X.XSelectInput(display, request.requestor, PROPERTY_CHANGE_MASK | STRUCTURE_NOTIFY_MASK)
        transfers[request.requestor] = [prop, 0]
    notify(request, prop)


# As xclip: any property of the requestor's window deleted asks for the next piece.
def on_deleted(event):
    prop, sent = transfers[event.window]
    if sent >= options.get("stall-after", sent + 1):
        return
    if sent >= options.get("die-after", sent + 1):
        print(f"died after {sent}", flush=True)
        os._exit(0)
    at = sent % len(data) if options.get("forever") else sent
    piece = data[at:at + chunk]
    X.XChangeProperty(display, event.window, prop, target, 8, 0, piece, len(piece))
    if piece:
        transfers[event.window][1] += len(piece)
        return
    del transfers[event.window]
    print(f"sent {sent}", flush=True)


event = Event()
connection = X.XConnectionNumber(display)
while True:
    X.XFlush(display)
    if not X.XPending(display):
        ready, _, _ = select.select([connection, 0], [], [])
        if 0 in ready and not os.read(0, 4096):
            break
        continue
    X.XNextEvent(display, ctypes.byref(event))
    if event.type == SELECTION_REQUEST and event.request.requestor not in transfers:
        on_request(event.request)
    elif event.type == PROPERTY_NOTIFY and event.property.state == PROPERTY_DELETE and event.property.window in transfers:
        on_deleted(event.property)
    elif event.type == DESTROY_NOTIFY and event.destroy.window in transfers:
        print(f"dropped after {transfers.pop(event.destroy.window)[1]}", flush=True)
    elif event.type == SELECTION_CLEAR:
        break
for prop, sent in transfers.values():
    print(f"stuck after {sent}", flush=True)
