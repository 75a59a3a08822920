#!/usr/bin/python3
"""Independent readers of the collector's export formats, for the exporter tests.

  read_metrics.py records MODULE_DIR FILE...   record files: prints one line per report,
                                                exits 1 at the first malformed record
  read_metrics.py lines FILE                    line protocol: prints one JSON list per line,
                                                exits 1 at the first malformed line

Record: 16-byte header (version u8 = 1, 3 reserved zero bytes, magic b'XRTM', payload length
u32 LE, checksum u32 LE = 0), then a serialized MetricsReportMsg.
Line: NAME SP NUMBER SP TIMESTAMP (SP KEY="VALUE")* LF, where VALUE escapes \\ and \" and
holds no control byte.
"""
import json
import re
import struct
import sys

HEADER = struct.Struct('<B3s4sII')


def walk(key, path, out):
    name = key.name.decode('latin-1') if key.HasField('name') else ''
    here = path + [name]
    if key.HasField('value'):
        v = key.value
        out.append({
            'path': '/'.join(here[1:]),
            'type': v.type if v.HasField('type') else None,
            'text': v.text.decode('latin-1') if v.HasField('text') else None,
            'timestamp': v.timestamp if v.HasField('timestamp') else None,
        })
    for sub in key.subkeys:
        walk(sub, here, out)


def read_records(module_dir, files):
    sys.path.insert(0, module_dir)
    from ostrim.kova import metrics_pb2
    for name in files:
        data = open(name, 'rb').read()
        offset = 0
        while offset < len(data):
            if len(data) - offset < HEADER.size:
                sys.exit('%s: partial header at %d' % (name, offset))
            version, reserved, magic, length, checksum = HEADER.unpack_from(data, offset)
            if version != 1 or reserved != b'\0\0\0' or magic != b'XRTM' or checksum != 0:
                sys.exit('%s: bad header at %d' % (name, offset))
            offset += HEADER.size
            if len(data) - offset < length:
                sys.exit('%s: partial payload at %d' % (name, offset))
            report = metrics_pb2.MetricsReportMsg()
            report.ParseFromString(data[offset:offset + length])
            offset += length
            values = []
            walk(report.root, [], values)
            tags = [[t.key.decode('latin-1'), t.value.decode('latin-1')] for t in report.tags]
            print(json.dumps({'file': name, 'tags': tags, 'values': values}))


LINE = re.compile(r'^([A-Za-z0-9_.\-]+) (\S+) ([0-9]+)((?: [A-Za-z0-9_.\-]+="(?:[^"\\\x00-\x1f\x7f]|\\.)*")*)\n$')
TAG = re.compile(r' ([A-Za-z0-9_.\-]+)="((?:[^"\\]|\\.)*)"')


def read_lines(name):
    text = open(name, 'rb').read().decode('latin-1')
    for line in text.splitlines(keepends=True):
        m = LINE.match(line)
        if not m:
            sys.exit('bad line: %r' % line)
        tags = [[k, re.sub(r'\\(.)', r'\1', v)] for k, v in TAG.findall(m.group(4))]
        print(json.dumps([m.group(1), float(m.group(2)), int(m.group(3)), tags]))


if __name__ == '__main__':
    if sys.argv[1] == 'records':
        read_records(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == 'lines':
        read_lines(sys.argv[2])
    else:
        sys.exit('usage: read_metrics.py records MODULE_DIR FILE... | lines FILE')
