"""A private PulseAudio daemon for tests: its own socket, HOME and runtime
folder, null sinks and sine sources as the test asks, and helpers to play a
tone into a sink and to look at the server's state. Clients reach it through
the environment from env()."""
import os
import shutil
import subprocess
import tempfile
import time

import vrtest


class PulseDaemon:
    """sinks: {name: description}; sources: {name: (description, frequency Hz)}."""

    def __init__(self, sinks=None, sources=None, rate=48000):
        self.sinks = dict(sinks if sinks is not None else {"vr_speaker": "Test Speakers"})
        self.sources = dict(sources if sources is not None else {"vr_mic": ("Test Microphone", 440)})
        self.rate = rate
        self.dir = None
        self.proc = None
        self.players = []

    @property
    def server(self):
        return "unix:" + os.path.join(self.dir, "native")

    def env(self, base=None):
        """The environment of a client of this daemon."""
        e = dict(os.environ if base is None else base)
        e.update(PULSE_SERVER=self.server, HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                 PULSE_RUNTIME_PATH=os.path.join(self.dir, "pulse"))
        return e

    def start(self):
        """Starts the daemon; after kill() it starts again on the same socket,
        as a restarted sound server would."""
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="vrpulse")
            os.chmod(self.dir, 0o700)
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--log-target=stderr", "--use-pid-file=no", "--system=no",
                "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % os.path.join(self.dir, "native")]
        for name, desc in self.sinks.items():
            args += ["-L", "module-null-sink sink_name=%s rate=%d sink_properties=%s"
                     % (name, self.rate, description(desc))]
        for name, (desc, hz) in self.sources.items():
            args += ["-L", "module-sine-source source_name=%s rate=%d frequency=%d source_properties=%s"
                     % (name, self.rate, hz, description(desc))]
        self.log = open(os.path.join(self.dir, "daemon.log"), "ab")
        self.proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        if not vrtest.wait_for(lambda: self.proc.poll() is not None or self.ready(), 30, 0.1) \
                or self.proc.poll() is not None:
            text = self.daemon_log()
            self.stop()
            raise RuntimeError("pulseaudio did not start: " + text)
        return self

    def ready(self):
        """The server answers and every sink and source asked for exists."""
        code, sinks = self.pactl("list", "short", "sinks")
        code2, sources = self.pactl("list", "short", "sources")
        if code != 0 or code2 != 0:
            return False
        names = {l.split("\t")[1] for l in (sinks + sources).splitlines() if "\t" in l}
        return set(self.sinks) <= names and set(self.sources) <= names

    def daemon_log(self):
        try:
            with open(os.path.join(self.dir, "daemon.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=30)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def source_outputs(self):
        """Record streams open on the server (one line each)."""
        code, out = self.pactl("list", "short", "source-outputs")
        return [l for l in out.splitlines() if l.strip()] if code == 0 else []

    def play_tone(self, sink, hz):
        """Feeds a sine tone into sink until stop(); returns the player."""
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=%d:sample_rate=%d" % (hz, self.rate), "-ac", "2",
                              "-f", "pulse", "-device", sink, "tone"],
                             env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.players.append(p)
        return p

    def kill(self):
        """Ends the daemon at once, as a crash would; its folder stays for
        start()."""
        self.proc.kill()
        self.proc.wait()
        self.proc = None
        self.log.close()

    def stop(self):
        for p in self.players:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.players = []
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
            self.log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def description(text):
    """A device.description property list as a module argument value."""
    return "'device.description=\"%s\"'" % text.replace("'", "").replace('"', "")


