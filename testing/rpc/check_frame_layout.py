"""Runs the C++ frame writer, decodes every frame with frame_decoder and compares it with the
writer's manifest; runs protoc --decode_raw over the parts of the frames marked for it.

usage: check_frame_layout.py <writer> <generated python dir> <protoc> <scratch dir>
Exit 0 when every frame agrees, 1 with one line per difference otherwise.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frame_decoder as fd  # noqa: E402

PATH_RE = re.compile(r"^(\w+)(?:\[(\d+)\])?$")


def walk(root, path):
    """(present, value) of a manifest path in the parsed parts; absent when a level is missing."""
    msg = root
    segments = path.split(".")[1:]
    for i, seg in enumerate(segments):
        name, index = PATH_RE.match(seg).groups()
        field = getattr(msg, name)
        last = i == len(segments) - 1
        if index is not None:
            index = int(index)
            if index >= len(field):
                return False, None
            value = field[index]
        else:
            if msg.DESCRIPTOR.fields_by_name[name].message_type is not None or last:
                if not msg.HasField(name):
                    return False, None
            value = field
        if last:
            return True, value
        msg = value
    return False, None


def build_expected(pb, fields):
    sc, fr = pb.StreamControlMsg(), pb.FrameMsg()
    for f in fields:
        root = sc if f["path"].startswith("stream_control.") else fr
        segments = f["path"].split(".")[1:]
        msg = root
        for i, seg in enumerate(segments):
            name, index = PATH_RE.match(seg).groups()
            last = i == len(segments) - 1
            value = bytes.fromhex(f["value"]) if f["kind"] == "bytes" else f["value"]
            if last:
                if index is not None:
                    getattr(msg, name).append(value)
                else:
                    setattr(msg, name, value)
            elif index is not None:
                rep = getattr(msg, name)
                msg = rep[int(index)] if int(index) < len(rep) else rep.add()
            else:
                msg = getattr(msg, name)
    return sc, fr


def decode_raw_lines(protoc, data):
    out = subprocess.run([protoc, "--decode_raw"], input=data, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True)
    return out.stdout.decode("utf-8", "backslashreplace")


def field_number_path(descriptor, path):
    """The field numbers along a manifest path, e.g. frame.rpc_control.call_id -> [3, 1]."""
    numbers = []
    d = descriptor
    for seg in path.split(".")[1:]:
        name, _ = PATH_RE.match(seg).groups()
        field = d.fields_by_name[name]
        numbers.append(field.number)
        d = field.message_type
    return numbers


def check_decode_raw(protoc, pb, raw, descriptor, fields, problems, where):
    """Every scalar of the manifest shows in protoc's raw decoding under its field number."""
    text = decode_raw_lines(protoc, raw) if raw else ""
    for f in fields:
        if f["kind"] == "bytes" or "[" in f["path"].split(".")[-1]:
            continue  # raw decoding may print bytes as groups; repeated numbers are packed
        numbers = field_number_path(descriptor, f["path"])
        value = f["value"]
        if f["kind"] == "bool":
            value = 1 if value else 0
        if isinstance(value, int) and value < 0:
            value += 1 << 64
        if not re.search(r"(^|\n)\s*%d: %d\n" % (numbers[-1], value), text):
            problems.append("%s: decode_raw lacks %s = %s (field %s)" % (where, f["path"], value, numbers))


def main():
    writer, pydir, protoc, scratch = sys.argv[1:5]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    subprocess.run([writer, scratch], check=True)
    fd.set_module_path(pydir)
    pb = fd.rpc_pb2()
    manifest = json.load(open(os.path.join(scratch, "manifest.json")))
    problems = []
    for entry in manifest["frames"]:
        where = entry["name"]
        data = open(os.path.join(scratch, entry["file"]), "rb").read()
        try:
            f = fd.decode_frame(data)
        except fd.FrameError as e:
            problems.append("%s: %s" % (where, e))
            continue
        if data[0] != entry["first_byte"]:
            problems.append("%s: first byte 0x%02x" % (where, data[0]))
        if f.format != entry["format"]:
            problems.append("%s: format %d, expected %d" % (where, f.format, entry["format"]))
        if f.version != entry["version"] or f.flags not in (0, 8 if f.format == fd.FORMAT_TENTATIVE else 0):
            problems.append("%s: version %d flags %x" % (where, f.version, f.flags))
        if f.format == fd.FORMAT_VERSION2 and data[1:4] != b"\0\0\0":
            problems.append("%s: version-2 flags set" % where)
        if str(f.stream_id) != entry["stream_id"]:
            problems.append("%s: stream id %s" % (where, f.stream_id))
        for part, size in (("stream_control", "stream_control_size"), ("frame", "frame_size"),
                           ("payload", "payload_size")):
            if len(getattr(f, part)) != entry[size]:
                problems.append("%s: %s is %d bytes, expected %d" % (where, part, len(getattr(f, part)), entry[size]))
            if f.format != fd.FORMAT_VERSION2 and getattr(f, size) != entry[size]:
                problems.append("%s: header %s %d" % (where, size, getattr(f, size)))
        if hashlib.sha1(f.payload).hexdigest() != entry["payload_sha1"]:
            problems.append("%s: payload digest differs" % where)
        if [t for t, _ in f.chunks] != entry["chunks"]:
            problems.append("%s: chunk order %s, expected %s" % (where, [t for t, _ in f.chunks], entry["chunks"]))
        if f.format == fd.FORMAT_VERSION2 and sum(8 + s for _, s in f.chunks) != f.total_size:
            problems.append("%s: chunks do not fill the body" % where)
        sc, fr, traces = fd.parse_parts(f)
        points = [[p.point for p in t.trace] for t in traces]
        if points != entry["traces"]:
            problems.append("%s: traces %s, expected %s" % (where, points, entry["traces"]))
        for t in traces:
            for p in t.trace:
                if not p.HasField("timestamp") or not 0 <= p.timestamp.nanos < 10**9 or p.timestamp.seconds < 10**9:
                    problems.append("%s: implausible trace time %s" % (where, p))
        for fl in entry["fields"]:
            root = sc if fl["path"].startswith("stream_control.") else fr
            present, value = walk(root, fl["path"])
            expected = bytes.fromhex(fl["value"]) if fl["kind"] == "bytes" else fl["value"]
            if not present or value != expected:
                problems.append("%s: %s is %r (present %s), expected %r" % (where, fl["path"], value, present, expected))
        exp_sc, exp_fr = build_expected(pb, entry["fields"])
        if exp_sc != sc or exp_fr != fr:
            problems.append("%s: parts differ from the manifest as a whole" % where)
        if entry["decode_raw"]:
            sc_fields = [x for x in entry["fields"] if x["path"].startswith("stream_control.")]
            fr_fields = [x for x in entry["fields"] if x["path"].startswith("frame.")]
            check_decode_raw(protoc, pb, f.stream_control, pb.StreamControlMsg.DESCRIPTOR, sc_fields, problems, where)
            check_decode_raw(protoc, pb, f.frame, pb.FrameMsg.DESCRIPTOR, fr_fields, problems, where)
    # The frames back to back decode as one stream.
    stream = b"".join(open(os.path.join(scratch, e["file"]), "rb").read() for e in manifest["frames"])
    if len(fd.decode_stream(stream)) != len(manifest["frames"]):
        problems.append("stream decoding lost frames")
    for p in problems:
        print(p)
    print("%d frames checked, %d differences" % (len(manifest["frames"]), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
