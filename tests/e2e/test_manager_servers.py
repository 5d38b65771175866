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

from vrdesktop import start_openbox, start_xvfb
from vrmanager import RTSP_CFG, children
from vrtest import DIST_DIR, free_port, wait_for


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
        self.addCleanup(self.stop_all)
        self.procs.append(start_openbox(self.env, self.tmp))
        self.procs.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop_all(self):
        # Servers of a killed manager belong to nobody here any more.
        for _, pid in self.servers_running():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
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

    def prepare_resume(self, port):
        """Per-user files of a manager that ran the servers with autostart on."""
        cfg_dir = os.path.join(self.env["APPDATA"], "Kestrava")
        os.makedirs(cfg_dir, exist_ok=True)
        with open(os.path.join(cfg_dir, "vidrelay.cfg"), "w", newline="") as f:
            f.write(RTSP_CFG % port)
        with open(os.path.join(cfg_dir, "server_state.json"), "w") as f:
            f.write('{"servers_running": true}')
        autostart = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart")
        os.makedirs(autostart, exist_ok=True)
        with open(os.path.join(autostart, "Kestrava.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Kestrava\nExec=true\n")
        return cfg_dir

    def start_manager(self):
        manager = subprocess.Popen([os.path.join(self.dist, "launcher")], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(manager)
        return manager

    def child_folders(self, manager):
        # A child that is still being spawned shows the manager's own
        # folder until it has changed into its own.
        folders = []
        for p in children(manager.pid):
            try:
                folders.append(os.readlink("/proc/%d/cwd" % p))
            except OSError:
                pass
        return sorted(folders)

    def servers_running(self):
        """Live (not zombie) processes of this copy's two server programs."""
        programs = {os.path.join(self.dist, "kestrava-rtsp-server", "Vidrelay"),
                    os.path.join(self.dist, "Beaconvale")}
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
                with open("/proc/%s/stat" % entry) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if exe in programs and state not in ("Z", "X"):
                found.append((os.path.basename(exe), int(entry)))
        return sorted(found)

    def test_resume_then_exit_from_the_tray(self):
        port = free_port()
        cfg_dir = self.prepare_resume(port)
        manager = self.start_manager()
        expected = sorted([self.dist, os.path.join(self.dist, "kestrava-rtsp-server")])
        self.assertTrue(wait_for(lambda: self.child_folders(manager) == expected, timeout=60),
                        self.child_folders(manager))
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

        # Hidden to the tray: the icon docks in trayer. It docks at its
        # picture's size, and trayer moves it once the picture is fitted to
        # the bar: it is clicked only when its place has held still.
        icon = wait_for(lambda: self.xdotool("search", "--onlyvisible", "--class", "kestrava"), timeout=30)
        self.assertTrue(icon)
        icon = icon.split()[0]
        places = []

        def settled():
            places.append(self.xdotool("getwindowgeometry", "--shell", icon))
            return len(places) > 4 and len(set(places[-5:])) == 1
        self.assertTrue(wait_for(settled, timeout=30, interval=0.25), places[-5:])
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


    def test_killed_manager_leaves_no_second_copy(self):
        """A manager killed while its servers run: the next one, resuming,
        stops those first, so exactly one server of each kind runs."""
        cfg_dir = self.prepare_resume(free_port())
        first = self.start_manager()
        self.assertTrue(wait_for(lambda: len(self.servers_running()) == 2, timeout=60),
                        self.servers_running())
        old = self.servers_running()

        # A server runs a moment before its manager has written it down, and
        # a manager killed in that moment cannot know it: it is killed only
        # once both are on record.
        def recorded():
            try:
                with open(os.path.join(cfg_dir, "server_processes.json")) as f:
                    record = json.load(f)
            except (OSError, ValueError):
                return []
            return sorted(entry.get("pid") for entry in record.values() if isinstance(entry, dict))
        self.assertTrue(wait_for(lambda: recorded() == sorted(pid for _, pid in old), timeout=30),
                        (recorded(), old))
        first.kill()
        first.wait()
        self.assertEqual(self.servers_running(), old)

        second = self.start_manager()
        expected = sorted([self.dist, os.path.join(self.dist, "kestrava-rtsp-server")])
        self.assertTrue(wait_for(lambda: self.child_folders(second) == expected, timeout=60),
                        self.child_folders(second))
        now = self.servers_running()
        self.assertEqual([name for name, _ in now], ["Beaconvale", "Vidrelay"], now)
        self.assertFalse(set(old) & set(now), (old, now))
        self.assertEqual(sorted(children(second.pid)), sorted(pid for _, pid in now))

    def test_server_refusing_to_start_fails_the_start_at_once(self):
        """The RTSP port taken: the start fails within seconds with the error
        box, and no server is left running or said to run."""
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        self.prepare_resume(port)
        manager = self.start_manager()
        box = wait_for(lambda: self.xdotool("search", "--onlyvisible", "--classname", "__tk__messagebox"),
                       timeout=60)
        log_path = os.path.join(self.dist, "kestrava-rtsp-server", "vidrelay-1.log")
        self.assertTrue(box, (self.xdotool("search", "--onlyvisible", "--name", "."),
                              self.servers_running(),
                              open(log_path, errors="replace").read()[-2000:]
                              if os.path.exists(log_path) else "no log"))
        self.assertEqual(self.servers_running(), [])
        self.assertEqual(children(manager.pid), [])
        with open(log_path, errors="replace") as f:
            log = f.read()
        self.assertIn("[ERROR]", log)
        self.assertIn(str(port), log)


if __name__ == "__main__":
    unittest.main()
