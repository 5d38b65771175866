"""An ordinary user's server listens on a port below 1024 once the set-up has
granted the program CAP_NET_BIND_SERVICE, and still loads the capture
library beside it (the capability puts the loader in its secure mode);
without the grant the start fails. Needs root, to grant and to become
nobody."""
import os
import pwd
import random
import shutil
import socket
import subprocess
import unittest

import vrdesktop
import vrplay
import vrtest

GRANT = os.path.join(os.environ.get("VR_SOURCE_DIR", ""), "scripts", "grant_low_ports.sh")
SETCAP = shutil.which("setcap") or "/usr/sbin/setcap"


def free_low_port():
    while True:
        port = random.randrange(600, 1024)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SETCAP), "needs root and setcap")
class LowPortsTest(vrdesktop.DesktopTestCase):
    def program_folder(self):
        """A folder nobody may write its log in, holding a copy of the
        program and of the capture library: (folder, program)."""
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        nobody = pwd.getpwnam("nobody")
        os.chown(folder.path, nobody.pw_uid, nobody.pw_gid)
        for name in ("Vidrelay", "libframewick.so"):
            shutil.copy2(os.path.join(vrtest.SERVER_DIR, name), os.path.join(folder.path, name))
        port = free_low_port()
        folder.write("vidrelay.cfg", vrtest.minimal_config(
            serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
            rtsp_over_https=0, log_enable=1, log_level=1, metadata=0, udp_base_port=vrtest.free_udp_range(owner=self)))
        folder.program = "setpriv"
        folder.port = port
        return folder, os.path.join(folder.path, "Vidrelay")

    def start_as_nobody(self, folder, program):
        folder.start("--reuid=nobody", "--regid=nogroup", "--clear-groups", program)
        self.addCleanup(folder.stop)

    def test_granted_program_listens_and_loads_the_capture_library(self):
        folder, program = self.program_folder()
        r = subprocess.run([GRANT, program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        caps = subprocess.run([SETCAP.replace("setcap", "getcap"), program], stdout=subprocess.PIPE,
                              timeout=60).stdout
        self.assertIn(b"cap_net_bind_service", caps)

        self.start_as_nobody(folder, program)
        self.assertTrue(folder.wait_output("View the log file", 90), vrtest.log_tail(folder))
        with open("/proc/%d/status" % folder.proc.pid) as f:
            self.assertIn("Uid:\t%d" % pwd.getpwnam("nobody").pw_uid, f.read())
        video = vrplay.probe("rtsp://127.0.0.1:%d/duzedirevo" % folder.port)
        self.assertEqual(video and video[0], "h264", vrtest.log_tail(folder))

        # The library is loaded while the desktop plays.
        player = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                   "rtsp://127.0.0.1:%d/duzedirevo" % folder.port, "-t", "60", "-f", "null", "-"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (player.kill(), player.wait()))
        library = os.path.join(folder.path, "libframewick.so")

        def loaded():
            with open("/proc/%d/maps" % folder.proc.pid) as f:
                return library in f.read()
        self.assertTrue(vrtest.wait_for(loaded, 60), vrtest.log_tail(folder))

    def test_without_the_grant_the_start_fails(self):
        folder, program = self.program_folder()
        self.start_as_nobody(folder, program)
        self.assertTrue(vrtest.wait_for(lambda: folder.proc.poll() is not None, 90), vrtest.log_tail(folder))
        self.assertEqual(folder.proc.returncode, 1, vrtest.log_tail(folder))
        self.assertNotIn(b"View the log file", folder.read_output())


if __name__ == "__main__":
    unittest.main()
