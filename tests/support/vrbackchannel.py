"""Raw ONVIF back-channel senders for the tests and benchmarks: a G.711
µ-law tone cut into 20 ms RTP packets, sent at a chosen multiple of real
time, interleaved on the RTSP connection or as datagrams."""
import audioop
import math
import struct
import time

REQUIRE = "Require: www.onvif.org/ver20/backchannel\r\n"


def ulaw_tone(seconds, hz=440, rate=8000):
    n = int(rate * seconds)
    pcm = struct.pack("<%dh" % n, *(int(12000 * math.sin(2 * math.pi * hz * i / rate)) for i in range(n)))
    return audioop.lin2ulaw(pcm, 2)


def rtp_packets(payload, pt=0, per_packet=160):
    """RTP packets of per_packet bytes (20 ms of 8 kHz G.711 by default)."""
    seq, ts, ssrc = 1000, 5000, 0x1234ABCD
    for off in range(0, len(payload) - per_packet + 1, per_packet):
        yield struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, ts, ssrc) + payload[off:off + per_packet]
        seq += 1
        ts += per_packet


def paced(packets, speed=1.0, seconds_each=0.02):
    """Yields packets at speed times real time."""
    start = time.monotonic()
    for k, pkt in enumerate(packets):
        delay = start + k * seconds_each / speed - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        yield pkt


def interleaved(pkt, channel):
    return b"$" + bytes([channel]) + struct.pack("!H", len(pkt)) + pkt


def setup_tcp(player, channel=8):
    """SETUP of the back-channel track interleaved on channel and PLAY (the
    player described it with REQUIRE); the PLAY status."""
    status, h, _ = player.request("SETUP", player.url + "/audioback",
                                  "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (channel, channel + 1))
    if status != 200:
        return status
    player.session = h["session"].split(";")[0]
    return player.play()[0]
