"""A small HTTP server of the test's own on the loopback, for what a real
storage's HTTP door cannot be made to show: it serves one folder with
ranges, answers Want-Digest with the digests the test gives it (in any
spelling), and counts the bytes of the run it sends."""
import http.server
import os
import re
import threading


class RangeServer:
    def __init__(self, folder):
        self.folder = folder
        self.digests = {}  # name -> Digest header value, or absent: none kept
        self.sent = 0
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _file(self):
                name = self.path.lstrip("/")
                path = os.path.join(server.folder, name)
                if "/" in name or not os.path.isfile(path):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None, None
                return name, path

            def do_HEAD(self):
                name, path = self._file()
                if path is None:
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(os.path.getsize(path)))
                if self.headers.get("Want-Digest") and name in server.digests:
                    self.send_header("Digest", server.digests[name])
                self.end_headers()

            def do_GET(self):
                name, path = self._file()
                if path is None:
                    return
                size = os.path.getsize(path)
                found = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
                first, last = (int(found.group(1)), min(int(found.group(2)), size - 1)) if found else (0, size - 1)
                with open(path, "rb") as f:
                    f.seek(first)
                    body = f.read(last - first + 1)
                self.send_response(206 if found else 200)
                if found:
                    self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                with server.lock:
                    server.sent += len(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
