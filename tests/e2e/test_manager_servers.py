"""The installed manager with the real streaming server and the ONVIF stand-in:
resumed at start-up it starts both in their folders on freshly addressed
copies and hides to the tray of a real tray host; the tray menu's exit stops
both, writes the run state and ends the manager with code 0."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from vrmanager import start_xvfb
from vrtest import DIST_DIR, free_port, wait_for

RTSP_CFG = """<?xml version='1.0' encoding='utf-8'?>\r
<config>\r
    <serverip></serverip>\r
    <rtsp_port>%d</rtsp_port>\r
    <rtsps_enable>0</rtsps_enable>\r
    <rtsp_over_http>0</rtsp_over_http>\r
    <rtsp_over_https>0</rtsp_over_https>\r
    <need_auth>0</need_auth>\r
    <log_enable>1</log_enable>\r
    <user>\r
        <username>admin</username>\r
        <password />\r
    </user>\r
    <output>\r
        <url>duzedirevo</url>\r
        <video>\r
            <codec>H264</codec>\r
        </video>\r
    </output>\r
</config>\r
"""


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class ManagerServersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mgre2e")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dist = os.path.join(self.tmp, "dist")
        shutil.copytree(DIST_DIR, self.dist, symlinks=True)
        self.procs = []
        xvfb, display = start_xvfb(1280, 1024)
        self.procs.append(xvfb)
        self.env = dict(os.environ, DISPLAY=display,
                        APPDATA=os.path.join(self.tmp, "appdata"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg"),
                        XDG_RUNTIME_DIR=self.tmp, HOME=self.tmp, KESTRAVA_PROBE_ADDRESS="127.0.0.1")
        # A sanitizer build: fontconfig's caches, kept by Tk for the life of
        # the process, are not the manager's leaks.
        supp = os.path.join(self.tmp, "lsan.supp")
        with open(supp, "w") as f:
            f.write("leak:libfontconfig.so\n")
        self.env["LSAN_OPTIONS"] = "suppressions=" + supp
        for cmd in (["openbox", "--sm-disable"], ["trayer", "--edge", "top", "--align", "right"]):
            self.procs.append(subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for p in reversed(self.procs):
            # A manager that did not get to stop its servers leaves them behind.
            for kid in children(p.pid):
                try:
                    os.kill(kid, 9)
                except OSError:
                    pass
            if p.poll() is None:
                p.kill()
                p.wait()

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True,
                              text=True).stdout.strip()

    def test_resume_then_exit_from_the_tray(self):
        port = free_port()
        cfg_dir = os.path.join(self.env["APPDATA"], "Kestrava")
        os.makedirs(cfg_dir)
        with open(os.path.join(cfg_dir, "vidrelay.cfg"), "w", newline="") as f:
            f.write(RTSP_CFG % port)
        with open(os.path.join(cfg_dir, "server_state.json"), "w") as f:
            f.write('{"servers_running": true}')
        autostart = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart")
        os.makedirs(autostart)
        with open(os.path.join(autostart, "Kestrava.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Kestrava\nExec=true\n")

        manager = subprocess.Popen([os.path.join(self.dist, "launcher")], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(manager)
        expected = sorted([self.dist, os.path.join(self.dist, "kestrava-rtsp-server")])

        def child_folders():
            # A child that is still being spawned shows the manager's own
            # folder until it has changed into its own.
            folders = []
            for p in children(manager.pid):
                try:
                    folders.append(os.readlink("/proc/%d/cwd" % p))
                except OSError:
                    pass
            return sorted(folders)

        self.assertTrue(wait_for(lambda: child_folders() == expected, timeout=60), child_folders())
        kids = children(manager.pid)

        server_cfg = open(os.path.join(self.dist, "kestrava-rtsp-server", "vidrelay.cfg")).read()
        address = server_cfg.split("<serverip>")[1].split("</serverip>")[0]
        self.assertTrue(address)
        onvif_cfg = open(os.path.join(self.dist, "onvif.cfg")).read()
        self.assertIn("<server_ip>%s</server_ip>" % address, onvif_cfg)
        self.assertIn("rtsp://%s:%d/duzedirevo_sub" % (address, port), onvif_cfg)

        def rtsp_answers():
            try:
                with socket.create_connection((address, port), timeout=2) as s:
                    s.sendall(b"OPTIONS rtsp://%s:%d/duzedirevo RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                              % (address.encode(), port))
                    return s.recv(1024).startswith(b"RTSP/1.0 200")
            except OSError:
                return False
        self.assertTrue(wait_for(rtsp_answers, timeout=30))

        # Hidden to the tray: the icon docks in trayer.
        icon = wait_for(lambda: self.xdotool("search", "--class", "kestrava"), timeout=30)
        self.assertTrue(icon)
        icon = icon.split()[0]
        self.assertEqual(self.xdotool("search", "--onlyvisible", "--name", "Kestrava 2.0"), "")

        # The menu's last item, "Выход": no password is set.
        self.xdotool("mousemove", "--window", icon, "4", "4", "click", "3")
        menu = wait_for(lambda: self.xdotool("search", "--onlyvisible", "--class", "Menu"), timeout=20)
        self.assertTrue(menu)
        menu = menu.split()[0]
        geometry = self.xdotool("getwindowgeometry", "--shell", menu)
        height = int(dict(l.split("=") for l in geometry.splitlines())["HEIGHT"])
        # Four items of equal height: the last one is near the bottom edge.
        self.xdotool("mousemove", "--window", menu, "20", str(height - 6), "click", "1")
        code = manager.wait(timeout=60)
        self.assertEqual(code, 0, manager.stdout.read().decode(errors="replace")[-3000:])
        for p in kids:
            self.assertFalse(os.path.exists("/proc/%d" % p))
        with open(os.path.join(cfg_dir, "server_state.json")) as f:
            self.assertEqual(json.load(f), {"servers_running": False})


if __name__ == "__main__":
    unittest.main()
