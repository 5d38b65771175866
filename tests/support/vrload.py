"""A busy machine on demand: one busy-loop process per core, for tests and
benchmarks that must hold up while every core is taken."""
import os
import subprocess
import sys

# Each loop ends by itself should its owner die without stopping it.
BUSY_LOOP = "import time\nend = time.monotonic() + %d\nwhile time.monotonic() < end:\n    pass\n"


def load_every_core(limit_s=900):
    """Starts the loops; returns their processes (give them to stop)."""
    return [subprocess.Popen([sys.executable, "-c", BUSY_LOOP % limit_s], stdin=subprocess.DEVNULL)
            for _ in range(os.cpu_count() or 1)]


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
