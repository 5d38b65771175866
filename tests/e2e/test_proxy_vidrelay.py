"""A relay of our own Vidrelay: the desktop of an upstream server that asks
for Digest login, pulled plain and as SRTP over TCP and UDP; a wrong SRTP
key gives no frames and no crash."""
import re
import unittest

import vrdesktop
import vrtest
import vrupstream

W, H = 320, 240
USER, PASSWORD = "viewer", "s3cret"


def spoil_key(data):
    """Another key of the same length in every a=crypto line."""
    def swap(m):
        key = m.group(1)
        return b"inline:" + bytes(ord("A") if c != ord("A") else ord("B") for c in key)
    return re.sub(rb"inline:([A-Za-z0-9+/=]+)", swap, data)


class VidrelayUpstreamTest(vrdesktop.DesktopTestCase):
    def test_digest_plain_and_srtp(self):
        up, up_port = vrtest.start_server(
            self, need_auth=1, udp_base_port=vrtest.free_udp_range(owner=self), log_level=2,
            user="<username>%s</username><password>%s</password>" % (USER, PASSWORD),
            output="<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                   "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        src = "rtsp://127.0.0.1:%d/duzedirevo" % up_port
        fwd = vrupstream.Forwarder(up_port, rewrite=spoil_key)
        self.addCleanup(fwd.close)
        relay, port = vrtest.start_server(self, proxy=vrupstream.proxies_setting(
            vrupstream.proxy_xml("plain", src, user=USER, password=PASSWORD),
            vrupstream.proxy_xml("srtp_tcp", src + "?srtp=1", user=USER, password=PASSWORD),
            vrupstream.proxy_xml("srtp_udp", src + "?srtp=1", "UDP", user=USER, password=PASSWORD),
            vrupstream.proxy_xml("wrongkey", "rtsp://127.0.0.1:%d/duzedirevo?srtp=1" % fwd.port, "UDP",
                                 user=USER, password=PASSWORD)))
        for name in ("plain", "srtp_tcp", "srtp_udp"):
            with self.subTest(name=name):
                url = "rtsp://127.0.0.1:%d/%s" % (port, name)
                streams = vrupstream.probe(url)
                self.assertEqual([(s.get("codec_name"), s.get("width"), s.get("height")) for s in streams],
                                 [("h264", str(W), str(H))], relay.log_text()[-3000:])
                code, text = vrupstream.decode(url, seconds=2)
                self.assertEqual(code, 0, text)
        # The spoiled key: the upstream session is set up, no frame decrypts.
        code, text = vrupstream.decode("rtsp://127.0.0.1:%d/wrongkey" % port, seconds=1, timeout=25,
                                       extra=("-rw_timeout", "8000000"))
        self.assertNotEqual(code, 0, text)
        self.assertGreaterEqual(fwd.requests("PLAY"), 1)
        self.assertIsNone(relay.proc.poll())
        self.assertNotIn("inline:", relay.log_text().replace("inline:***", ""))
        self.assertNotIn(PASSWORD, relay.log_text())


if __name__ == "__main__":
    unittest.main()
