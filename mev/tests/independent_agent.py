#!/usr/bin/python3
"""An independent health agent for the link test, written from the frame layout alone.

Listens on 127.0.0.1:1236, reads "MEVCLIENT" frames (9-byte magic, big-endian 32-bit payload
length, serialized ostrim.kova.mev.MevClientV2Msg), acks every acked frame by echoing its
sequence and time stamp in a "MEVSERVER" frame, and after the client's first event
registration pushes one notification of each remote type. When the client sends "stop" and
closes, it writes what it saw and did as JSON to the record file and exits.

Usage: independent_agent.py <generated python dir> <proto dir> <record file> <ready file>
"""
import json
import socket
import struct
import subprocess
import sys

sys.path.insert(0, sys.argv[1])
from ostrim.kova import mev_pb2  # noqa: E402

PROTO_DIR, RECORD, READY = sys.argv[2], sys.argv[3], sys.argv[4]
CLIENT_MAGIC = b"MEVCLIENT"
SERVER_MAGIC = b"MEVSERVER"
VERTICAL = b"pyvert"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def write_frame(conn, msg):
    payload = msg.SerializeToString()
    conn.sendall(SERVER_MAGIC + struct.pack(">I", len(payload)) + payload)


def describe_undecodable(payload):
    out = subprocess.run(["protoc", "--decode=ostrim.kova.mev.MevClientV2Msg", "-I", PROTO_DIR,
                          "ostrim/kova/mev.proto"], input=payload, capture_output=True)
    print("undecodable frame:", out.stdout.decode(errors="replace"), out.stderr.decode(errors="replace"))


def pushes():
    out = []
    for wire in (7, 8, 9, 10, 11):
        n = mev_pb2.MevServerNotifyMsg(type=wire, timestamp=1700000000000 + wire)
        if wire == 9:
            entry = n.profile_detail.entries.add()
            entry.name, entry.enabled, entry.value = b"cpu", True, 42
        elif wire == 10:
            n.fullsync_result_detail.vertical = VERTICAL
            n.fullsync_result_detail.first, n.fullsync_result_detail.second = 3, 4
        elif wire == 11:
            n.collect_request.notification_id = b"req-1"
            n.collect_request.metric_set_names.append(b"set-a")
        out.append(n)
    return out


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 1236))
    listener.listen(1)
    listener.settimeout(60)
    open(READY, "w").close()
    conn, _ = listener.accept()
    conn.settimeout(60)
    record = {"frames": [], "pushed": [], "undecodable": 0}
    pushed = False
    while True:
        header = read_exact(conn, 13)
        if header is None:
            break
        if header[:9] != CLIENT_MAGIC:
            record["bad_magic"] = header[:9].hex()
            break
        (length,) = struct.unpack(">I", header[9:13])
        payload = read_exact(conn, length)
        if payload is None:
            break
        msg = mev_pb2.MevClientV2Msg()
        try:
            msg.ParseFromString(payload)
        except Exception:  # noqa: BLE001 - any decode error is reported the same way
            record["undecodable"] += 1
            describe_undecodable(payload)
            continue
        body = msg.WhichOneof("body")
        acked = body in ("event", "collected_metric") or (body == "metric" and msg.metric.options.with_ack)
        entry = {"sequence": msg.sequence, "timestamp": msg.timestamp, "body": body, "acked": acked,
                 "process": msg.process_name.decode(errors="replace")}
        if body == "metric":
            entry["key"] = msg.metric.key.decode(errors="replace")
            if msg.metric.HasField("type"):
                entry["type"] = msg.metric.type
        elif body == "event":
            entry["action"] = msg.event.action
            entry["events"] = list(msg.event.events)
        record["frames"].append(entry)
        if acked:
            ack = mev_pb2.MevServerV2Msg()
            ack.ack.sequence, ack.ack.timestamp = msg.sequence, msg.timestamp
            write_frame(conn, ack)
        if body == "event" and not pushed and msg.event.events:
            pushed = True
            for n in pushes():
                frame = mev_pb2.MevServerV2Msg()
                frame.notifications.append(n)
                write_frame(conn, frame)
                record["pushed"].append(n.type)
    with open(RECORD, "w") as f:
        json.dump(record, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
