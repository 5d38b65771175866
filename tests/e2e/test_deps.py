"""The set-up's package step as an ordinary user, when packages are missing:
it queues on a lock file that root's earlier set-up left behind and installs
through sudo, and without sudo it stops with one line that names the
packages. dpkg-query answers that nothing is installed, and sudo only writes
down what it was asked to run: no package is installed. Needs root, to leave
the lock behind and to become nobody."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

DEPS = os.path.join(os.environ.get("VR_SOURCE_DIR", ""), "scripts", "deps.sh")

NOTHING_INSTALLED = "#!/bin/sh\nexit 1\n"
RECORDING_SUDO = '#!/bin/sh\necho "$*" >> "$SUDO_LOG"\n'


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class DepsAsOrdinaryUserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vrdeps")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        # A /tmp of its own: world-writable and sticky, with root's lock in it.
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        lock = os.path.join(self.tmp, "kestrava-deps.lock")
        open(lock, "w").close()
        os.chmod(lock, 0o644)
        # Only the tools the script uses, so that the machine's own sudo
        # (if any) is not found.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in ("bash", "flock", "id"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.tool("dpkg-query", NOTHING_INSTALLED)
        self.sudo_log = os.path.join(self.tmp, "sudo.log")

    def tool(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_as_nobody(self):
        env = {"PATH": self.bin, "TMPDIR": self.tmp, "SUDO_LOG": self.sudo_log}
        nobody = pwd.getpwnam("nobody")
        self.assertNotEqual(os.stat(os.path.join(self.tmp, "kestrava-deps.lock")).st_uid, nobody.pw_uid)
        return subprocess.run(["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "/bin/bash", DEPS], env=env, cwd=self.tmp, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)

    def test_lock_left_by_root_and_install_through_sudo(self):
        self.tool("sudo", RECORDING_SUDO)
        r = self.run_as_nobody()
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("deps: installing ", out)
        with open(self.sudo_log) as f:
            calls = f.read().splitlines()
        installs = [c for c in calls if c.startswith("apt-get") and " install " in c]
        self.assertEqual(len(installs), 1, calls)
        for package in ("cmake", "ffmpeg", "libcap2-bin"):
            self.assertIn(" %s" % package, installs[0])

    def test_without_sudo_one_line_names_the_packages(self):
        r = self.run_as_nobody()
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 1, out)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), 1, out)
        self.assertIn("needs root, and there is no sudo", lines[0])
        self.assertIn("run 'apt-get install build-essential cmake ", lines[0])
        self.assertFalse(os.path.exists(self.sudo_log))


if __name__ == "__main__":
    unittest.main()
