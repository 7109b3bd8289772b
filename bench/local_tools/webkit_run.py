#!/usr/bin/python3
"""Runs one script in a WebKitGTK view (the engine of the desktop shell) and prints its answer.

    webkit_run.py URL SCRIPT_FILE [TIMEOUT_SECONDS]

Loads URL in a 1280 x 800 window, waits until the page has dropped its `booting` class, then
calls the async function body in SCRIPT_FILE and prints what it resolves to as JSON on stdout
(exit 0), or the error on stderr (exit 1). Runs under Xvfb (xvfb-run).
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

URL, SCRIPT = sys.argv[1], open(sys.argv[2], encoding="utf-8").read()
LIMIT = float(sys.argv[3]) if len(sys.argv) > 3 else 300.0
state = {"code": 1, "out": None}

settings = WebKit2.Settings()
settings.set_enable_webgl(True)
settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
settings.set_enable_write_console_messages_to_stdout(False)
view = WebKit2.WebView.new_with_settings(settings)
window = Gtk.Window()
window.set_default_size(1280, 800)
window.add(view)
window.show_all()


def finish(code, out):
    state["code"], state["out"] = code, out
    Gtk.main_quit()


def ran(view_, result):
    try:
        value = view_.call_async_javascript_function_finish(result)
        finish(0, value.to_json(0) if value is not None else "null")
    except GLib.Error as error:
        finish(1, error.message)


def run_script():
    view.call_async_javascript_function(SCRIPT, -1, None, None, None, None, ran)
    return False


def poll_ready():
    def answered(view_, result):
        try:
            ready = view_.evaluate_javascript_finish(result).to_boolean()
        except GLib.Error:
            ready = False
        GLib.timeout_add(200, run_script if ready else poll_ready)
    view.evaluate_javascript("!document.documentElement.classList.contains('booting')", -1, None, None, None, answered)
    return False


def loaded(view_, event):
    if event == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(200, poll_ready)


view.connect("load-changed", loaded)
GLib.timeout_add_seconds(int(LIMIT), lambda: finish(1, "time limit reached") or False)
view.load_uri(URL)
Gtk.main()
if state["code"] == 0:
    print(state["out"])
else:
    print(state["out"], file=sys.stderr)
sys.exit(state["code"])
