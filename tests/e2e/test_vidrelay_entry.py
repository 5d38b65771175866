"""The streaming server's command line, start failures and console-event stop."""
import signal
import time
import unittest

import vrtest

USAGE = (b"Usage : vidrelay {option}\r\n\r\n"
         b"-c config\t\t\t\tspecify the configuration file\r\n"
         b"-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
         b"-l [window]\t\t\t\tlist available application window\r\n"
         b"-h \t\t\t\t\tprint this information\r\n\r\n")

START_FAILED = b"rtsp server start failed, view the log file (vidrelay-1.log) for details.\r\n"


def quiet_config(**extra):
    settings = dict(rtsp_port=vrtest.free_port(), rtsps_enable=0, rtsp_over_http=0,
                    rtsp_over_https=0, serverip="127.0.0.1", ipv6_enable=0,
                    udp_base_port=vrtest.free_udp_range(), log_enable=1, log_level=1)
    settings.update(extra)
    return vrtest.minimal_config(**settings)


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.folder = vrtest.ServerFolder()
        self.addCleanup(self.folder.cleanup)

    def test_usage_for_help_and_unknown_options(self):
        for args in (["-h"], ["-x"], ["-l", "nonsense"], ["-c"]):
            with self.subTest(args=args):
                code, out = self.folder.run(*args)
                self.assertEqual(out, USAGE)
                self.assertEqual(code, 255)  # main returns -1

    def test_missing_or_broken_config_fails_the_start(self):
        cases = [("missing.cfg", None), ("broken.cfg", "this is not xml"), ("empty.cfg", "")]
        for name, text in cases:
            with self.subTest(config=name):
                if text is not None:
                    self.folder.write(name, text)
                code, out = self.folder.run("-c", name)
                self.assertEqual(code, 1)
                self.assertIn(("Read config file %s failed!!!\r\n" % name).encode(), out)
                self.assertTrue(out.endswith(START_FAILED), out)
                self.assertIn("rtsp_start, read config file %s failed" % name, self.folder.log_text())

    def test_default_config_name_is_used_without_arguments(self):
        code, out = self.folder.run()
        self.assertEqual(code, 1)
        self.assertIn(b"Read config file vidrelay.cfg failed!!!\r\n", out)

    def test_ctrl_c_runs_the_orderly_stop(self):
        self.folder.write("vidrelay.cfg", quiet_config())
        self.folder.start()
        self.assertTrue(self.folder.wait_output("View the log file vidrelay-1.log for additional information."),
                        self.folder.output)
        self.assertIn(b"Quorbeline rtsp server V7.9\r\n", self.folder.output)
        code = self.folder.stop(signal.SIGINT)
        self.assertEqual(code, -signal.SIGINT)
        self.assertIn("sig_handler, CTRL+C", self.folder.log_text())

    def test_ctrl_c_during_the_start_waits_for_it(self):
        # Ctrl+C at moments through the start: before the signals are taken
        # the default action ends the process; once taken, the stop runs
        # only after the start has finished, never beside it.
        for delay in (0.0, 0.05, 0.3):
            with self.subTest(delay=delay):
                self.folder.write("vidrelay.cfg", quiet_config(rtsp_port=vrtest.free_port(),
                                                               udp_base_port=vrtest.free_udp_range()))
                self.folder.output = b""
                self.folder.start()
                time.sleep(delay)
                # The stop waits for the whole start, slow on a loaded machine.
                code = self.folder.stop(signal.SIGINT, timeout=120)
                self.assertEqual(code, -signal.SIGINT, self.folder.output)
                if "sig_handler, CTRL+C" in self.folder.log_text():
                    self.assertIn(b"View the log file", self.folder.output)

    def test_terminate_and_hangup_stop_too(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.folder.write("vidrelay.cfg", quiet_config())
                self.folder.start()
                self.assertTrue(self.folder.wait_output("View the log file"))
                self.assertEqual(self.folder.stop(sig), -sig)

    def test_log_disabled_writes_nothing_after_start(self):
        self.folder.write("vidrelay.cfg", quiet_config(log_enable=0))
        self.folder.start()
        self.assertTrue(self.folder.wait_output("View the log file"))
        self.folder.stop(signal.SIGINT)
        self.assertEqual(self.folder.log_text(), "")


if __name__ == "__main__":
    unittest.main()
