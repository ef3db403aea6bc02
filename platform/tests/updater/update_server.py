#!/usr/bin/env python3
"""A small update server for tests, on 127.0.0.1 only.

    update_server.py <folder> <port>     (port 0: any free port)

Prints "port <n>" once it listens. Serves the files below <folder>; beside a file, a sibling
  <name>.status    answers that status code instead (the file need not exist),
  <name>.redirect  answers 302 to the address it holds,
  <name>.length    announces that Content-Length but sends only the file,
  <name>.unsized   sends the file without a Content-Length, closing the connection at the end,
  <name>.silent    accepts the request and never answers,
  <name>.endless   answers 200 without a Content-Length and sends zeros until the client goes away.
Every request's path is appended to <folder>/requests.log. Fails plainly when the port is taken.
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with self.server.log_lock:
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
        path = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(root):
            self.send_error(404)
            return
        if os.path.exists(path + ".silent"):
            time.sleep(3600)
            return
        if os.path.exists(path + ".status"):
            code = int(open(path + ".status").read().strip())
            body = b"status %d\n" % code
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if os.path.exists(path + ".endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            zeros = bytes(1 << 20)
            try:
                while True:
                    self.wfile.write(zeros)
            except (BrokenPipeError, ConnectionResetError):
                return
        if os.path.exists(path + ".redirect"):
            self.send_response(302)
            self.send_header("Location", open(path + ".redirect").read().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if os.path.exists(path + ".length"):
            self.send_header("Content-Length", open(path + ".length").read().strip())
        elif not os.path.exists(path + ".unsized"):
            self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return


def main():
    root = os.path.realpath(sys.argv[1])
    port = int(sys.argv[2])
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as error:
        print("update_server: cannot listen on 127.0.0.1:%d: %s" % (port, error), file=sys.stderr)
        sys.exit(2)
    server.daemon_threads = True
    server.root = root
    server.log_lock = threading.Lock()
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
