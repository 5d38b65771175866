"""Relays pulled through HTTP infrastructure: our own Vidrelay relayed over
http:// and https:// tunnels and ws:// and wss:// WebSocket (Digest login
inside, TLS verified against the test certificate), GStreamer's tunnel over
http://, and GStreamer behind a WebSocket bridge that cuts every answer and
packet across frames, pings, and closes the first connection (the proxy
reconnects). ffprobe sees the upstream's codecs and size, ffmpeg -xerror
decodes."""
import os
import unittest

import vrdesktop
import vrtest
import vrupstream
import ws_bridge

W, H = 320, 240
USER, PASSWORD = "viewer", "s3cret"
CERT = os.path.join(vrtest.SERVER_DIR, "cert.pem")


def describe(folder, extra=""):
    """Tail of the relay's log and whether it runs, for failure messages."""
    alive = folder.proc is not None and folder.proc.poll() is None
    return "%s\nrelay alive: %s\n%s" % (extra, alive, folder.log_text()[-3000:])


class CarrierTest(unittest.TestCase):
    def check_relay(self, folder, url, expect):
        streams = vrupstream.probe(url)
        got = [(s.get("codec_name"), s.get("width"), s.get("height")) for s in streams]
        self.assertEqual(got[:len(expect)], expect, describe(folder, url))
        code, text = vrupstream.decode(url, seconds=2)
        self.assertEqual(code, 0, describe(folder, url + "\n" + text))

    def test_vidrelay_over_tunnels_and_websocket(self):
        desktop = vrdesktop.Desktop(W, H).start()
        self.addCleanup(desktop.stop)
        saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = desktop.display
        try:
            http_port, https_port = vrtest.free_port(), vrtest.free_port()
            up, _ = vrtest.start_server(
                self, certs=True, need_auth=1, log_level=2, rtsp_over_http=1, http_port=http_port,
                rtsp_over_https=1, https_port=https_port, https_cert="cert.pem", https_key="key.pem",
                user="<username>%s</username><password>%s</password>" % (USER, PASSWORD),
                output="<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                       "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        finally:
            if saved is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = saved
        sources = {
            "tunnel": "http://127.0.0.1:%d/duzedirevo" % http_port,
            "websocket": "ws://127.0.0.1:%d/duzedirevo" % http_port,
            "tunnel_tls": "https://localhost:%d/duzedirevo" % https_port,
            "websocket_tls": "wss://localhost:%d/duzedirevo" % https_port,
        }
        folder, port = vrupstream.relay(self, *[vrupstream.proxy_xml(k, v, user=USER, password=PASSWORD)
                                     for k, v in sources.items()], env={"SSL_CERT_FILE": CERT})
        for name in sources:
            with self.subTest(name=name):
                self.check_relay(folder, "rtsp://127.0.0.1:%d/%s" % (port, name), [("h264", str(W), str(H))])
        log = folder.log_text()
        self.assertNotIn(PASSWORD, log)
        # What went out: the tunnel's GET and POST, the upgrade.
        for line in ("Accept: application/x-rtsp-tunnelled", "Content-Type: application/x-rtsp-tunnelled",
                     "Sec-WebSocket-Protocol: rtsp.onvif.org"):
            self.assertIn(line, log)
        self.assertIsNone(up.proc.poll())

    def test_tls_carrier_needs_a_trusted_certificate(self):
        https_port = vrtest.free_port()
        vrtest.start_server(self, certs=True, rtsp_over_https=1, https_port=https_port, https_cert="cert.pem",
                            https_key="key.pem")
        folder, port = vrupstream.relay(
            self, vrupstream.proxy_xml("tls", "wss://localhost:%d/duzedirevo" % https_port),
            env={"SSL_CERT_FILE": "/nonexistent.pem"})
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/tls" % port, timeout=20), [])
        self.assertTrue(vrtest.wait_for(lambda: "SSL_connect failed" in folder.log_text(), 30),
                        describe(folder))

    def test_gstreamer_tunnel_and_websocket_bridge(self):
        gst = vrupstream.GstServer().start()
        self.addCleanup(gst.stop)
        bridge = ws_bridge.WsBridge(gst.port, cut=7, close_first_after=3)
        self.addCleanup(bridge.close)
        folder, port = vrupstream.relay(self, vrupstream.proxy_xml("tunnel", gst.url("h264aac", scheme="http")),
            vrupstream.proxy_xml("bridged", bridge.url("h264"), ondemand=0))
        self.check_relay(folder, "rtsp://127.0.0.1:%d/tunnel" % port, [("h264", "320", "240"), ("aac", None, None)])
        # The bridge closed the first connection after its PLAY: the proxy
        # connected again and plays through the cut frames.
        self.assertTrue(vrtest.wait_for(lambda: bridge.stats()["connections"] >= 2, 90),
                        describe(folder, str(bridge.stats())))
        self.check_relay(folder, "rtsp://127.0.0.1:%d/bridged" % port, [("h264", "320", "240")])
        stats = bridge.stats()
        self.assertGreaterEqual(stats["closed"], 1, stats)
        self.assertGreaterEqual(stats["pongs"], 2, stats)
        self.assertEqual(set(stats["protocols"]), {ws_bridge.SUBPROTOCOL}, stats)
        self.assertIn("recv close message", folder.log_text())


if __name__ == "__main__":
    unittest.main()
