"""An XRootD server of the test's own on the loopback: root:// and, through
its HTTP protocol, http://, serving a folder the test fills, with adler32
and crc32c kept. Run as an unprivileged user (nobody, where the test runs
as root, which xrootd refuses), on free ports, stopped whatever happens.
Where it cannot be started the test fails under CI (CI=true) and is
skipped elsewhere."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

# How long a start may take on a loaded machine; the server is ready long before.
START_BOUND = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def unavailable(reason):
    """Fails where CI runs, skips elsewhere."""
    if os.environ.get("CI") == "true":
        pytest.fail("the storage server cannot be started: " + reason)
    pytest.skip("the storage server cannot be started: " + reason)


class Storage:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="oxelcheck-storage-")
        os.chmod(self.folder, 0o755)
        self.data = os.path.join(self.folder, "data")
        os.mkdir(self.data)
        self.process = None
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")

    def own(self, path):
        """Makes `path` the server's, where it runs as another user."""
        if self.user is not None:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)

    def put(self, name, data):
        path = os.path.join(self.data, name)
        with open(path, "wb") as f:
            f.write(data)
        self.own(path)
        return path

    def start(self):
        xrootd = shutil.which("xrootd")
        if xrootd is None:
            unavailable("xrootd is not installed (apt-get install xrootd-server)")
        for _ in range(5):
            self.port, self.http_port = free_port(), free_port()
            if self.port == self.http_port:
                continue
            config = os.path.join(self.folder, "xrootd.cfg")
            with open(config, "w") as f:
                f.write(
                    "all.export /\n"
                    f"oss.localroot {self.data}\n"
                    f"all.adminpath {self.folder}/admin\n"
                    f"all.pidpath {self.folder}\n"
                    f"xrd.port {self.port}\n"
                    "xrd.network nodnr\n"
                    "xrootd.chksum adler32 crc32c\n"
                    f"xrd.protocol XrdHttp:{self.http_port} libXrdHttp-5.so\n"
                    "http.listingdeny yes\n")
            for path in (self.folder, self.data, config):
                self.own(path)
            command = [xrootd, "-c", config, "-l", os.path.join(self.folder, "log"), "-n", "t"]
            # Killed with the test's process, however that ends.
            wrapper = ["setpriv", "--pdeathsig", "KILL"]
            if self.user is not None:
                wrapper += [f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups"]
            command = wrapper + command
            out = open(os.path.join(self.folder, "out"), "wb")
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, cwd=self.folder)
            out.close()
            until = time.monotonic() + START_BOUND
            while time.monotonic() < until and self.process.poll() is None:
                if _answers(self.port) and _answers(self.http_port):
                    return self
                time.sleep(0.05)
            self.stop()
        with open(os.path.join(self.folder, "out"), "rb") as f:
            said = f.read().decode(errors="replace")
        unavailable("xrootd did not start: " + said[-500:])

    def root(self, name):
        return f"root://127.0.0.1:{self.port}//{name}"

    def http(self, name):
        return f"http://127.0.0.1:{self.http_port}/{name}"

    def pause(self):
        os.kill(self.process.pid, signal.SIGSTOP)

    def kill(self):
        """Ends the server at once, as a crash does."""
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.kill()
            self.process.wait(timeout=START_BOUND)

    def stop(self):
        self.kill()
        self.process = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
