"""Runs end-to-end tests against a ThreadSanitizer build of the server and
fails when that server reported anything.

    vrtsan.py TEST...   (unittest names: modules, classes or methods)

VR_DIST_DIR names the ThreadSanitizer build's program folder. Each server
the tests start writes its reports into a file of its own in a private
folder (log_path), goes on after a report (halt_on_error=0) and keeps its
exit code (exitcode=0), so the tests see the server as it is and every
report is found here afterwards, whichever test started that server."""
import glob
import os
import subprocess
import sys
import tempfile

import vrtest

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")


def tsan_options(log_dir):
    options = ["halt_on_error=0", "exitcode=0", "second_deadlock_stack=1",
               "log_path=" + os.path.join(log_dir, "tsan"), "suppressions=" + SUPPRESSIONS]
    return " ".join(options + os.environ.get("TSAN_OPTIONS", "").split())


def reports(log_dir):
    """The texts of the report files that the servers wrote."""
    texts = []
    for path in sorted(glob.glob(os.path.join(log_dir, "tsan.*"))):
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if "ThreadSanitizer" in text:
            texts.append("--- %s\n%s" % (os.path.basename(path), text))
    return texts


def main(tests):
    with open(vrtest.VIDRELAY, "rb") as f:
        if b"__tsan_init" not in f.read():
            print("%s is not a ThreadSanitizer build" % vrtest.VIDRELAY)
            return 1
    with tempfile.TemporaryDirectory(prefix="vrtsan") as log_dir:
        env = dict(os.environ, TSAN_OPTIONS=tsan_options(log_dir))
        run = subprocess.run([sys.executable, "-m", "unittest", "-v", *tests], env=env, stdin=subprocess.DEVNULL)
        found = reports(log_dir)
    for text in found:
        print(text)
    print("ThreadSanitizer: %d report file(s) of the server" % len(found))
    return 1 if run.returncode != 0 or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
