#!/usr/bin/env python3
"""The camera page's web server for scripts/read-with-browser, on 127.0.0.1 only (a secure
context for getUserMedia): serves the page at / and saves what the page POSTs to
/report/<name> into OUTPUT_FOLDER/<name>. Writes the port it listens on to PORT_FILE.

    server.py PAGE OUTPUT_FOLDER PORT_FILE
"""
import http.server
import os
import re
import sys

page_path, out_dir, port_file = sys.argv[1:4]
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")  # no folders, no dot files
LIMIT = 64 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/":
            self.send_error(404)
            return
        with open(page_path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        name = self.path[len("/report/"):] if self.path.startswith("/report/") else ""
        length = int(self.headers.get("Content-Length") or -1)
        if not NAME.match(name) or not 0 <= length <= LIMIT:
            self.send_error(400)
            return
        data = self.rfile.read(length)
        tmp = os.path.join(out_dir, "." + name + ".part")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(out_dir, name))  # whole files only
        self.send_response(204)
        self.end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("server: " + fmt % args + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".part", port_file)
server.serve_forever()
