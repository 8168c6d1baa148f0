#!/usr/bin/env python3
"""The Windows update tests' HTTPS server on 127.0.0.1: serves a folder's files (open-ended byte ranges
answered with 206) under a certificate of an authority made for the run, and follows per-path rules
that the test writes into the folder's ".rules" (one line each: PATH ACTION [ARG]):
  status CODE   answer CODE with the whole file
  whole         ignore the range and answer 200 with the whole file
  cut N         send the headers for the whole answer, then N body bytes, then close
  stall         send the headers, then nothing until the client gives up
Every request is appended to ".seen" as "PATH RANGE" (RANGE "-" when none was asked for).
Usage: https_test_server.py FOLDER CERT KEY PORTFILE"""
import http.server
import os
import socket
import ssl
import sys
import threading
import time

root, cert, key, port_file = sys.argv[1:5]
lock = threading.Lock()


def rules():
    out = {}
    try:
        with open(os.path.join(root, ".rules")) as f:
            for line in f:
                words = line.split()
                if len(words) >= 2:
                    out[words[0]] = words[1:]
    except OSError:
        pass
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        asked = self.headers.get("Range")
        with lock:
            with open(os.path.join(root, ".seen"), "a") as f:
                f.write("%s %s\n" % (path, asked[6:] if asked and asked.startswith("bytes=") else "-"))
        rule = rules().get(path, [])
        local = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if ".." in path or not local.startswith(root) or not os.path.isfile(local):
            return self.answer(404, b"missing")
        with open(local, "rb") as f:
            body = f.read()
        if rule and rule[0] == "status":
            return self.answer(int(rule[1]), body)
        start = 0
        if asked and asked.startswith("bytes=") and asked.endswith("-") and not (rule and rule[0] == "whole"):
            start = int(asked[6:-1])
            if start >= len(body):
                return self.answer(416, b"")
            return self.answer(206, body[start:], rule, "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        return self.answer(200, body, rule)

    def answer(self, code, body, rule=(), content_range=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        if content_range:
            self.send_header("Content-Range", content_range)
        self.end_headers()
        if rule and rule[0] == "stall":
            time.sleep(3600)
        if rule and rule[0] == "cut":
            self.wfile.write(body[: int(rule[1])])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, stopped transfers) are part of the tests


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
