"""The same engine-down scan in Python: every process's command line is read, and a python
process running main.py of the folder would be the engine. Prints the median in ms."""
import os
import statistics
import sys
import time

folder, scans = sys.argv[1], int(sys.argv[2])


def scan():
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if not args or b"python" not in os.path.basename(args[0]):
            continue
        try:
            cwd = os.readlink(f"/proc/{name}/cwd")
        except OSError:
            continue
        if any(a.endswith(b"main.py") for a in args) and cwd == folder:
            found.append(int(name))
    return found


times = []
for _ in range(scans):
    t0 = time.perf_counter()
    scan()
    times.append((time.perf_counter() - t0) * 1000)
print(f"{statistics.median(times):.3f}")
