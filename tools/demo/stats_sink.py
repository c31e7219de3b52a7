#!/usr/bin/env python3
"""The demo's statistics server: records the body of every POST in a file, one line each,
and acknowledges it. With --show FILE it prints the events recorded there instead.

    stats_sink.py PORT FILE      serve on 127.0.0.1:PORT until killed
    stats_sink.py --show FILE    print code, sequence, session and file name of each event
"""
import http.server
import json
import sys
import urllib.parse


def decode(body):
    text = body[5:] if body.startswith("data=") else body
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "_":
            out += b" "
        elif c == "%" and i + 2 < len(text) + 1:
            out.append(int(text[i + 1:i + 3], 16))
            i += 2
        else:
            out += c.encode()
        i += 1
    return out.decode("utf-8", "replace")


def show(path):
    try:
        lines = open(path, encoding="ascii").read().splitlines()
    except FileNotFoundError:
        lines = []
    count = 0
    for line in lines:
        for event in json.loads(decode(line)):
            if event is None:
                print("  (an event left out)")
                continue
            info = json.loads(event["info"])
            count += 1
            print("  #%-3s %s  session %s  machine %s  %s" % (
                info.get("Sequence"), event["code"], info.get("Sessionid"), info.get("MachId"),
                info.get("Filename") or info.get("Errormsg") or ""))
    print("demo: the statistics server received %d events in %d batches" % (count, len(lines)))


class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("ascii", "replace")
        with open(self.server.record, "a", encoding="ascii") as f:
            f.write(body.strip() + "\n")
        reply = b'{"error":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    if sys.argv[1] == "--show":
        show(sys.argv[2])
    else:
        server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Sink)
        server.record = sys.argv[2]
        server.serve_forever()
