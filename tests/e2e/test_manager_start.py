"""Запустить pressed in the installed manager as a user presses it, with the
real streaming server and the ONVIF stand-in: an RTSP port typed but not
saved reaches neither the address panel nor the ONVIF server's stream
addresses, which name the port the streaming server listens on; an ordinary
user whose program folder belongs to someone else sees why the start failed
in the window, not only on a terminal."""
import os
import pwd
import re
import socket
import unittest
import xml.dom.minidom

from vrmanager import RTSP_CFG, ManagerDesktop, children
from vrtest import free_port, wait_for


class StartTest(unittest.TestCase):
    def desktop(self, rtsp_port):
        d = ManagerDesktop(self, tray=False)
        cfg_dir = os.path.join(d.appdata, "Kestrava")
        os.makedirs(cfg_dir)
        with open(os.path.join(cfg_dir, "vidrelay.cfg"), "w", newline="") as f:
            f.write(RTSP_CFG % rtsp_port)
        # Runs before the desktop goes: the servers are the manager's children.
        self.addCleanup(self.stop_servers, d)
        return d

    def stop_servers(self, d):
        if d.manager is not None:
            for pid in children(d.manager.pid):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    def press_start(self, d):
        start = d.path_ending(".start_btn")
        d.scroll_into_view(start)
        d.click(start)

    def test_unsaved_port_is_neither_shown_nor_handed_out(self):
        saved, typed = free_port(), free_port()
        d = self.desktop(saved)
        d.start_manager()
        field = d.tk("::vrprobe::field {RTSP порт}")
        self.assertEqual(d.tk(field + " get"), str(saved))
        d.scroll_into_view(field)
        d.click_field(field)
        d.key("End", *["BackSpace"] * len(str(saved)))
        d.type(str(typed))
        self.assertTrue(wait_for(lambda: d.tk(field + " get") == str(typed), timeout=90))

        self.press_start(d)
        label = d.path_ending(".row_rtsp_main.url_val")
        shown = wait_for(lambda: d.tk(label + " cget -text").startswith("rtsp://") and
                         d.tk(label + " cget -text"), timeout=120)
        self.assertTrue(shown, "no address shown:\n" + d.log_text())
        m = re.fullmatch(r"rtsp://([0-9.]+):(\d+)/duzedirevo", shown)
        self.assertTrue(m, shown)
        self.assertEqual(int(m.group(2)), saved)
        # The address shown is the one served.
        socket.create_connection((m.group(1), saved), timeout=30).close()
        doc = xml.dom.minidom.parse(os.path.join(d.dist, "onvif.cfg"))
        uris = [n.firstChild.data for n in doc.getElementsByTagName("stream_uri")]
        self.assertTrue(uris)
        for uri in uris:
            self.assertIn("%s:%d/" % (m.group(1), saved), uri)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to start the manager as another user")
    def test_foreign_program_folder_shows_the_cause(self):
        d = self.desktop(free_port())
        nobody = pwd.getpwnam("nobody")
        # An ordinary user: the program folder is root's, readable but not
        # writable, and the server's copy left there by an earlier root run
        # is root's own; the per-user folders are the user's.
        os.chmod(d.tmp, 0o755)
        os.chmod(os.path.join(d.dist, "kestrava-rtsp-server", "vidrelay.cfg"), 0o600)
        home = os.path.join(d.tmp, "home")
        for sub in ("", "xdg", "run"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        d.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "xdg"),
                     XDG_RUNTIME_DIR=os.path.join(home, "run"))
        for top in (home, d.appdata):
            for folder, dirs, files in os.walk(top):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
        d.start_manager(wrap=["setpriv", "--reuid=%d" % nobody.pw_uid,
                              "--regid=%d" % nobody.pw_gid, "--clear-groups"])

        self.press_start(d)
        d.wait_shown("Ошибка")
        message = d.tk(".__tk__messagebox.msg cget -text")
        self.assertRegex(message, r"^RTSP сервер завершился при запуске \(код \d+\): \S")
        d.key("Escape")
        d.wait_gone("Ошибка")
        log = d.path_ending(".status_text")
        for name in ("onvif.cfg", "vidrelay.cfg"):
            line = "Не удалось скопировать %s в папку сервера: " % name
            at = d.tk("%s search -exact {%s} 1.0" % (log, line))
            self.assertTrue(at, d.log_text())
            self.assertIn("error", d.tk("%s tag names %s" % (log, at)).split())
            self.assertIn("Permission denied", d.tk("%s get {%s} {%s lineend}" % (log, at, at)))
        self.assertIn("Ошибка запуска: " + message, d.log_text())


if __name__ == "__main__":
    unittest.main()
