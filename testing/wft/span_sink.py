#!/usr/bin/python3
"""Span sink for the workflow tracing tests: receives Jaeger spans and prints each batch.

UDP on 127.0.0.1:6832: every datagram is decoded as a compact-protocol "emitBatch" message.
HTTP on 127.0.0.1:14268: every POST body is decoded as a binary-protocol Batch; the answers
follow --statuses (comma-separated, the last one repeats; 0 closes the connection unanswered). Decoding uses Python code generated
from the Jaeger IDL (--gen-py). Prints "READY" once bound, then one line per batch:
"BATCH <json>". With --brief a batch lists only its span ids (for large runs). Exits when its
standard input closes.
"""
import argparse
import http.server
import json
import socket
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--gen-py", required=True)
parser.add_argument("--udp", action="store_true")
parser.add_argument("--http", action="store_true")
parser.add_argument("--statuses", default="202")
parser.add_argument("--brief", action="store_true")
args = parser.parse_args()
sys.path.insert(0, args.gen_py)

from thrift.protocol import TBinaryProtocol, TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from agent import Agent  # noqa: E402
from jaeger import ttypes  # noqa: E402

out_lock = threading.Lock()


def emit(record):
    with out_lock:
        sys.stdout.write("BATCH " + json.dumps(record, sort_keys=True) + "\n")
        sys.stdout.flush()


def tag(t):
    return {"key": t.key, "vType": t.vType, "vStr": t.vStr, "vDouble": t.vDouble,
            "vBool": t.vBool, "vLong": t.vLong}


def batch_json(batch):
    if args.brief:
        return {"span_ids": [s.spanId for s in batch.spans]}
    spans = []
    for s in batch.spans:
        spans.append({
            "traceIdLow": s.traceIdLow, "traceIdHigh": s.traceIdHigh, "spanId": s.spanId,
            "parentSpanId": s.parentSpanId, "operationName": s.operationName,
            "references": [{"refType": r.refType, "traceIdLow": r.traceIdLow,
                            "traceIdHigh": r.traceIdHigh, "spanId": r.spanId}
                           for r in (s.references or [])],
            "flags": s.flags, "startTime": s.startTime, "duration": s.duration,
            "tags": [tag(t) for t in (s.tags or [])],
            "logs": [{"timestamp": log.timestamp, "fields": [tag(f) for f in log.fields]}
                     for log in (s.logs or [])],
        })
    return {"process": {"serviceName": batch.process.serviceName,
                        "tags": [tag(t) for t in (batch.process.tags or [])]},
            "spans": spans}


def serve_udp(sock):
    while True:
        data = sock.recv(70000)
        record = {"transport": "udp", "size": len(data)}
        try:
            proto = TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(data))
            name, mtype, seqid = proto.readMessageBegin()
            call = Agent.emitBatch_args()
            call.read(proto)
            proto.readMessageEnd()
            record.update({"name": name, "type": mtype, "seqid": seqid, "batch": batch_json(call.batch)})
        except Exception as e:  # a datagram that does not decode is reported, not fatal
            record["error"] = repr(e)
        emit(record)


statuses = [int(s) for s in args.statuses.split(",")]
posts = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        status = statuses[min(posts[0], len(statuses) - 1)]
        posts[0] += 1
        record = {"transport": "http", "path": self.path, "status": status,
                  "content_type": self.headers.get("Content-Type"), "size": len(body)}
        try:
            batch = ttypes.Batch()
            batch.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(body)))
            record["batch"] = batch_json(batch)
        except Exception as e:
            record["error"] = repr(e)
        emit(record)
        if status == 0:  # scripted: close the connection without an answer
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *unused):
        pass


threads = []
if args.udp:
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    udp.bind(("127.0.0.1", 6832))
    threads.append(threading.Thread(target=serve_udp, args=(udp,), daemon=True))
if args.http:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 14268), Handler)
    threads.append(threading.Thread(target=server.serve_forever, daemon=True))
for t in threads:
    t.start()
with out_lock:
    sys.stdout.write("READY\n")
    sys.stdout.flush()
# Runs until stdin closes: the test holds it open, so a test that dies takes the sink with it.
sys.stdin.read()
