#!/usr/bin/python3
"""Writes the seed corpus of the agent-frame fuzz target: acks, each push type, bad input.

Usage: make_corpus.py <generated python dir> <corpus dir>
"""
import struct, sys
sys.path.insert(0, sys.argv[1])
from ostrim.kova import mev_pb2
out = sys.argv[2].rstrip('/') + '/'
def frame(msg, magic=b'MEVSERVER'):
    p = msg.SerializeToString()
    return magic + struct.pack('>I', len(p)) + p
def write(name, data):
    open(out + name, 'wb').write(data)
ack = mev_pb2.MevServerV2Msg(); ack.ack.sequence = 2; ack.ack.timestamp = 1000
write('ack', frame(ack))
bad = mev_pb2.MevServerV2Msg(); bad.ack.sequence = 2; bad.ack.timestamp = 999
n = bad.notifications.add(); n.type = 9; n.timestamp = 5
write('ack_mismatch_with_push', frame(bad))
for wire in (1, 7, 8, 9, 10, 11, 0, 3, 99):
    m = mev_pb2.MevServerV2Msg(); n = m.notifications.add(); n.type = wire; n.timestamp = 1000 + wire
    if wire == 9:
        e = n.profile_detail.entries.add(); e.name = b'cpu'; e.enabled = True; e.value = 7
    if wire == 10:
        n.fullsync_result_detail.vertical = b'A'; n.fullsync_result_detail.first = 1
    if wire == 11:
        n.collect_request.notification_id = b'r'; n.collect_request.metric_set_names.append(b's')
    write('push_%d' % wire, frame(m))
both = mev_pb2.MevServerV2Msg(); both.ack.sequence = 1; both.ack.timestamp = 1000
both.notifications.add().type = 7
write('ack_and_push_then_ack', frame(both) + frame(ack))
write('bad_magic_last_byte', b'MEVSERVEx' + struct.pack('>I', 1) + b'z')
write('bad_magic_lower', b'mevserver' + struct.pack('>I', 1) + b'z')
write('short_magic', b'MEVSE')
write('length_zero', b'MEVSERVER' + struct.pack('>I', 0))
write('length_501', b'MEVSERVER' + struct.pack('>I', 501) + b'x' * 501)
write('length_500', b'MEVSERVER' + struct.pack('>I', 500) + b'\x12' + b'\x00' * 499)
write('length_max', b'MEVSERVER' + b'\xff\xff\xff\xff')
write('cut_payload', b'MEVSERVER' + struct.pack('>I', 100) + b'x' * 40)
write('cut_length', b'MEVSERVER\x00\x00')
write('unparsable', b'MEVSERVER' + struct.pack('>I', 4) + b'\xff\xff\xff\xff')
