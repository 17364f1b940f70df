#!/usr/bin/env python3
"""A stand-in for the vendor's cloud API, over HTTPS on a loopback address, for dustel-setup's
tests. It checks every request as the cloud does, with its own signing written from the API's
description (hashlib and hmac, independent of the program's), and answers as the cloud does.

  cloud_stand_in.py --config FILE --address ADDRESS --cert CERT --key KEY

FILE is JSON:
  access_id, access_secret   the cloud project's
  devices                    the linked accounts' devices, as the cloud lists them
  page_size                  devices per page (the cloud's own choice, at most what was asked)
  expire_token_on_page       the devices page (1 for the first) on whose first request the
                             token expires: answered 1010 once, the next token is good again
  expire_every_token         every devices request is answered 1010
  fail                       {"on": "token" or "devices", "code": N, "msg": TEXT}: that call is
                             answered with the code
  clock_offset_ms            the stand-in's clock against this machine's
  clock_tolerance_ms         how far a request's t may be from the stand-in's clock (900000)

It prints "listening on PORT" once it serves, then one line per request:
  GET /v1.0/token?grant_type=1 token=- -> ok
  GET /v1.0/iot-01/associated-users/devices?size=50 token=tok1 -> 1010
and runs until it is killed.
"""
import argparse
import hashlib
import hmac
import json
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_PATH = "/v1.0/token"
DEVICES_PATH = "/v1.0/iot-01/associated-users/devices"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
# Answered when a request carries the Access Secret anywhere: the test sees it as a failure.
SECRET_SENT = 9999


class Cloud:
    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.tokens = 0
        self.token = None
        self.expired_pages = set()

    def now(self):
        return int(time.time() * 1000) + self.config.get("clock_offset_ms", 0)

    def refuse(self, code, msg):
        return {"success": False, "code": code, "msg": msg, "t": self.now()}

    def answer(self, result):
        return {"success": True, "result": result, "t": self.now()}

    def sign(self, token, t, path, query):
        signed_path = path
        if query:
            signed_path += "?" + "&".join(f"{k}={v}" for k, v in sorted(query.items()))
        to_sign = "\n".join(["GET", EMPTY_SHA256, "", signed_path])
        message = self.config["access_id"] + token + t + to_sign
        key = self.config["access_secret"].encode()
        return hmac.new(key, message.encode(), hashlib.sha256).hexdigest().upper()

    def handle(self, raw_path, headers):
        """(reply, what the log says of it)"""
        secret = self.config["access_secret"]
        if secret in raw_path or any(secret in v for v in headers.values()):
            return self.refuse(SECRET_SENT, "the Access Secret was sent"), str(SECRET_SENT)
        parsed = urllib.parse.urlsplit(raw_path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        token = headers.get("access_token", "")
        t = headers.get("t", "")
        with self.lock:
            if headers.get("client_id") != self.config["access_id"]:
                return self.refuse(2009, "clientId is invalid"), "2009"
            if headers.get("sign_method") != "HMAC-SHA256" or not re.fullmatch(r"\d{13}", t):
                return self.refuse(1001, "request header invalid"), "1001"
            tolerance = self.config.get("clock_tolerance_ms", 900_000)
            if abs(int(t) - self.now()) > tolerance:
                return self.refuse(1004, "sign invalid"), "1004 (clock)"
            if headers.get("sign") != self.sign(token, t, parsed.path, query):
                return self.refuse(1004, "sign invalid"), "1004"
            fail = self.config.get("fail")
            if parsed.path == TOKEN_PATH:
                if token or query != {"grant_type": "1"}:
                    return self.refuse(1100, "param is illegal"), "1100"
                if fail and fail["on"] == "token":
                    return self.refuse(fail["code"], fail["msg"]), str(fail["code"])
                self.tokens += 1
                self.token = f"tok{self.tokens}"
                return self.answer({"access_token": self.token, "refresh_token": "refresh",
                                    "expire_time": 7200, "uid": "project-uid"}), "ok"
            if parsed.path != DEVICES_PATH:
                return self.refuse(1108, "uri path invalid"), "1108"
            if token != self.token or self.config.get("expire_every_token"):
                return self.refuse(1010, "token invalid"), "1010"
            if query.get("size") != "50" or set(query) - {"size", "last_row_key"}:
                return self.refuse(1100, "param is illegal"), "1100"
            devices = self.config["devices"]
            size = self.config.get("page_size", 50)
            row = query.get("last_row_key", "")
            start = int(row[3:]) if row.startswith("ROW") else 0
            page = start // size + 1
            if self.config.get("expire_token_on_page") == page and page not in self.expired_pages:
                self.expired_pages.add(page)
                self.token = None
                return self.refuse(1010, "token invalid"), "1010"
            if fail and fail["on"] == "devices":
                return self.refuse(fail["code"], fail["msg"]), str(fail["code"])
            end = start + size
            result = {"devices": devices[start:end], "has_more": end < len(devices),
                      "last_row_key": f"ROW{end}" if end < len(devices) else "",
                      "total": len(devices)}
            return self.answer(result), "ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        cloud = Cloud(json.load(f))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            headers = {k.lower(): v for k, v in self.headers.items()}
            reply, said = cloud.handle(self.path, headers)
            print(f"GET {urllib.parse.unquote(self.path)} token={headers.get('access_token') or '-'}"
                  f" -> {said}", flush=True)
            body = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that refuses the certificate ends its handshake: that is the test's point.
            print(f"connection ended: {sys.exc_info()[1]}", flush=True)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server((args.address, 0), Handler)
    # The handshake happens in each connection's own thread, on its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
