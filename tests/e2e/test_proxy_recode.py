"""A proxy whose <output> asks for another codec, size or audio format
decodes the upstream and encodes it again: ffprobe sees the output's codecs
and size on the relayed stream, ffmpeg -xerror decodes it; an output equal
to the upstream's format passes the stream through untouched."""
import unittest

import vrtest
import vrupstream


def output(video=None, audio=None):
    """An <output> block: video (codec, width, height), audio (codec, rate,
    channels); a zero leaves the upstream's value."""
    text = "<output>"
    if video:
        text += "<video><codec>%s</codec><width>%d</width><height>%d</height></video>" % video
    if audio:
        text += "<audio><codec>%s</codec><samplerate>%d</samplerate><channels>%d</channels></audio>" % audio
    return text + "</output>"


# suffix -> (mount, output block, expected ffprobe streams)
CASES = {
    # Smaller H.265 picture, G.711 mu-law audio from AAC.
    "h265small": ("h264aac", output(("H265", 160, 120), ("G711U", 8000, 1)),
                  [("hevc", "160", "120", None, None), ("pcm_mulaw", None, None, "8000", "1")]),
    # JPEG pictures to H.264 at the upstream's size, A-law to AAC.
    "jpeg2h264": ("jpegpcma", output(("H264", 0, 0), ("AAC", 16000, 1)),
                  [("h264", "320", "240", None, None), ("aac", None, None, "16000", "1")]),
    # A larger picture in the same codec; the audio block names only a codec.
    "h265big": ("h265pcmu", output(("H265", 640, 480), ("G711A", 0, 0)),
                [("hevc", "640", "480", None, None), ("pcm_alaw", None, None, "8000", "1")]),
    # The upstream's own format: passed through.
    "same": ("h264", output(("H264", 0, 0)), [("h264", "320", "240", None, None)]),
}


class RecodeTest(unittest.TestCase):
    def test_outputs_are_reencoded(self):
        gst = vrupstream.GstServer().start()
        self.addCleanup(gst.stop)
        folder, port = vrupstream.relay(
            self, *[vrupstream.proxy_xml(suffix, gst.url(mount)) + block
                    for suffix, (mount, block, _) in CASES.items()])
        for suffix, (_, _, expect) in CASES.items():
            with self.subTest(suffix=suffix):
                url = "rtsp://127.0.0.1:%d/%s" % (port, suffix)
                # Each proxy connects and opens its coders on its own time: on a
                # busy machine the larger re-encodings are ready later.
                streams = vrtest.wait_for(lambda: vrupstream.probe(url), 90, interval=1) or []
                got = [(s.get("codec_name"), s.get("width"), s.get("height"), s.get("sample_rate"),
                        s.get("channels")) for s in streams]
                self.assertEqual(got, expect, folder.log_text()[-3000:])
                code, text = vrupstream.decode(url, seconds=3)
                self.assertEqual(code, 0, text + folder.log_text()[-3000:])
        log = folder.log_text()
        for failure in ("decoder failed", "encoder failed", "decoder init failed", "encoder init failed"):
            self.assertNotIn(failure, log)
        self.assertIsNone(folder.proc.poll())


if __name__ == "__main__":
    unittest.main()
