#!/usr/bin/env python3
# The uTP3 side of a program that listens or connects over uTP3
# (qm-transport-cat, or the agent itself), as a remote end sees it on
# loopback: each check builds the packets itself with struct and compares
# what comes back byte by byte. Prints "ok <check>" or "FAIL <check>: why".
#
#   utp3-check.py <check> <program> <work folder> [--agent] [--sanitized]
#
# With --agent the program is the agent: it is started on a sync.conf of the
# work folder with its peer port as the listening port. --sanitized: the
# program is a sanitizer build (memory is given back more slowly).
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

C_DATA, C_FIN, C_RESET, C_ACK, C_SYN, C_SYNACK = 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4
C_SACK_LAST = 0xC8


class Fail(Exception):
    pass


def expect(condition, why):
    if not condition:
        raise Fail(why)


def header(kind, cid, seq, w8=0, w10=0, w12=0):
    return struct.pack('<BBHIHHI', kind, 0, cid, seq, w8, w10, w12)


def parse(data):
    kind, _, cid, seq, w8, w10, w12 = struct.unpack('<BBHIHHI', data[:16])
    return kind, cid, seq, w8, w10, w12


def free_udp_port(host='127.0.0.1', count=1):
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    for _ in range(200):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((host, 0))
        port = s.getsockname()[1]
        s.close()
        if port + count > 65000:
            continue
        ok = True
        for i in range(1, count):
            t = socket.socket(family, socket.SOCK_DGRAM)
            try:
                t.bind((host, port + i))
            except OSError:
                ok = False
            t.close()
        if ok:
            return port
    raise Fail('no free port')


class Program:
    """The program under test, listening (or connecting) on loopback."""

    def __init__(self, path, folder, agent, args, name='peer', stdin=subprocess.DEVNULL,
                 asan=''):
        self.log = os.path.join(folder, name + '.log')
        self.err = open(os.path.join(folder, name + '.err'), 'ab')
        env = dict(os.environ)
        env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':detect_leaks=0' + asan
        if agent:
            storage = os.path.join(folder, name + '-storage')
            os.makedirs(storage, exist_ok=True)
            conf = os.path.join(folder, name + '.conf')
            port = args['port']
            with open(conf, 'w') as f:
                settings = ''.join(', "%s": %s' % kv for kv in args.get('settings', {}).items())
                f.write('{"management_server": {"host": "127.0.0.1:8443"}, '
                        '"listening_port": %d%s}' % (port, settings))
            env['HOME'] = folder
            env['QUORVEX_SYNC_DEBUG_LOG'] = 'FFFFFFFF'
            env.pop('QUORVEX_SYNC_NO_DAEMON', None)
            command = [path, '--nodaemon', '--storage', storage, '--log', self.log,
                       '--config', conf]
        else:
            command = [path] + args['argv'] + ['--log', self.log, '--log-mask', 'FFFFFFFF']
        self.process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL,
                                        stderr=self.err, env=env, cwd=folder)

    def text(self):
        try:
            with open(self.log, errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def wait_log(self, pattern, limit):
        deadline = time.time() + limit
        while time.time() < deadline:
            if re.search(pattern, self.text()):
                return True
            if self.process.poll() is not None:
                return bool(re.search(pattern, self.text()))
            time.sleep(0.05)
        return False

    def rss_kib(self):
        with open('/proc/%d/status' % self.process.pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()


def listener(ctx, extra=(), port=None, agent_settings=None, name='peer', asan=''):
    port = port or free_udp_port()
    if ctx['agent']:
        program = Program(ctx['program'], ctx['folder'], True,
                          {'port': port, 'settings': agent_settings or {}}, name, asan=asan)
        ready = r'uTP3: recv thread \d+ activated'
    else:
        argv = ['--listen', '127.0.0.1:%d' % port]
        for item in extra:
            argv += ['--set', item]
        program = Program(ctx['program'], ctx['folder'], False, {'argv': argv}, name, asan=asan)
        ready = r'UDP: binding UDP sockets'
    ctx['stop'].append(program)
    expect(program.wait_log(ready, 60), 'the program did not listen: ' + program.text()[-2000:])
    return program, port


class Peer:
    """A raw uTP3 end on a UDP socket of its own."""

    def __init__(self, host='127.0.0.1'):
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        self.s = socket.socket(family, socket.SOCK_DGRAM)
        self.s.bind((host, 0))

    def send(self, port, data, host='127.0.0.1'):
        self.s.sendto(data, (host, port))

    def receive(self, limit, skip_acks=False):
        """The next datagram within limit seconds (None when none came)."""
        deadline = time.time() + limit
        while True:
            left = deadline - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                data, _ = self.s.recvfrom(4096)
            except socket.timeout:
                return None
            if skip_acks and data[0] == C_ACK:
                continue
            return data

    def handshake(self, port, cid, seq, size=1400, host='127.0.0.1'):
        """SYN sent once a second until the SYN-ACK comes: its bytes."""
        for _ in range(20):
            self.send(port, header(C_SYN, cid, seq, size), host)
            self.last_syn = time.time()
            answer = self.receive(1.0, skip_acks=True)
            if answer is not None:
                return answer
        raise Fail('no SYN-ACK')


def check_syn_ack(ctx):
    _, port = listener(ctx)
    peer = Peer()
    answer = peer.handshake(port, 0x1234, 7)
    expect(len(answer) == 16, 'SYN-ACK of %d bytes: %s' % (len(answer), answer.hex()))
    expect(answer[:4] == bytes([C_SYNACK, 0, 0x34, 0x12]), 'SYN-ACK start ' + answer.hex())
    expect(answer[8:] == bytes.fromhex('7005000062030000'), 'SYN-ACK bytes 8-15 ' + answer.hex())
    # A data packet of an id nobody has draws the reset with that id.
    stray = Peer()
    stray.send(port, header(C_DATA, 0x4321, 1, 4) + b'abcd')
    reset = stray.receive(5, skip_acks=True)
    expect(reset == header(C_RESET, 0x4321, 0), 'answer to a stray data packet: %r' % reset)


def check_reset_after_syn(ctx):
    _, port = listener(ctx)
    peer = Peer()
    # The SYN that was answered opened the connection: repeats are ignored.
    peer.handshake(port, 0x2222, 100)
    start = peer.last_syn
    while True:
        data = peer.receive(10)
        expect(data is not None, 'no reset within 10 s')
        if data[0] == C_RESET:
            break
    elapsed = time.time() - start
    expect(data == header(C_RESET, 0x2222, 0), 'reset bytes ' + data.hex())
    expect(4.3 <= elapsed <= 5.8, 'reset %.2f s after the SYN' % elapsed)


def connect_raw(ctx, cid, seq):
    _, port = listener(ctx)
    peer = Peer()
    synack = peer.handshake(port, cid, seq)
    _, _, their_seq, size, _, _ = parse(synack)
    peer.send(port, header(C_SYNACK, cid, seq + 1, size))
    return peer, port


def data_packet(cid, seq, payload=b'0123456789abcdef'):
    return header(C_DATA, cid, seq, len(payload), 1, 0) + payload


def check_acks(ctx):
    cid, seq = 0x3333, 5000
    peer, port = connect_raw(ctx, cid, seq)
    # Acknowledgements of the handshake may come first: only those after the
    # data count.
    while peer.receive(0.5) is not None:
        pass
    peer.send(port, data_packet(cid, seq + 2))
    acks = []
    deadline = time.time() + 3
    while time.time() < deadline:
        data = peer.receive(deadline - time.time())
        if data is None:
            break
        if data[0] == C_ACK:
            acks.append((time.time(), data))
    expect(len(acks) >= 2, '%d acknowledgements' % len(acks))
    for _, ack in acks:
        kind, acid, low, w8, w10, high = parse(ack)
        expect(len(ack) == 64, 'acknowledgement of %d bytes' % len(ack))
        expect(acid == cid and w10 == 0x30 and high == seq + 2,
               'acknowledgement ' + ack[:16].hex())
    gap = acks[1][0] - acks[0][0]
    expect(0.2 <= gap <= 0.8, 'second acknowledgement %.2f s after the first' % gap)
    expect(len(acks) <= 3, '%d acknowledgements for one packet' % len(acks))


def check_sack_map(ctx):
    cid, seq = 0x4444, 9000
    peer, port = connect_raw(ctx, cid, seq)
    while peer.receive(0.5) is not None:
        pass
    peer.send(port, data_packet(cid, seq + 2))
    peer.send(port, data_packet(cid, seq + 5))
    deadline = time.time() + 3
    while time.time() < deadline:
        data = peer.receive(deadline - time.time())
        expect(data is not None, 'no 0xC8 acknowledgement')
        if data[0] != C_SACK_LAST:
            continue
        kind, acid, low, maplen, replen, high = parse(data)
        mapped = data[16 + replen:16 + replen + maplen]
        expect(acid == cid and high == seq + 5, 'acknowledgement ' + data[:16].hex())
        expect(mapped == bytes([1, 0x06]), 'loss map ' + mapped.hex())
        return


def check_multiport(ctx):
    base = free_udp_port(count=3)
    ports = [base, base + 1, base + 2]
    extra = ['net.utp3.multiport=true',
             'net.utp3.multiport.ports=%d;%d' % (ports[1], ports[2])]
    settings = {'net.utp3.multiport': 'true',
                'net.utp3.multiport.ports': '"%d;%d"' % (ports[1], ports[2])}
    listener(ctx, extra, base, settings)
    expected_list = struct.pack('<HHHH', ports[0], ports[1], ports[2], 0)
    for i, port in enumerate(ports):
        peer = Peer()
        answer = peer.handshake(port, 0x5550 + i, 1)
        expect(answer[10:12] == bytes([8, 0]), 'port list length ' + answer[:16].hex())
        expect(answer[16:] == expected_list, 'port list ' + answer[16:].hex())


def check_silent_port(ctx, host='127.0.0.1'):
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    silent = socket.socket(family, socket.SOCK_DGRAM)
    silent.bind((host, 0))
    port = silent.getsockname()[1]
    address = ('[%s]' % host if ':' in host else host) + ':%d' % port
    program = Program(ctx['program'], ctx['folder'], False,
                      {'argv': ['--connect', address]}, 'connector')
    ctx['stop'].append(program)
    start = time.time()
    syns = []
    reset = None
    while time.time() - start < 20 and reset is None:
        silent.settimeout(1)
        try:
            data, _ = silent.recvfrom(4096)
        except socket.timeout:
            continue
        if data[0] == C_SYN:
            syns.append(data)
        elif data[0] == C_RESET:
            reset = data
    expect(syns, 'no SYN came')
    size = '0x%02X%02X' % (syns[0][9], syns[0][8])
    wanted = (0xA0, 0x05) if ':' in host else (0xC0, 0x05)
    expect((syns[0][8], syns[0][9]) == wanted, 'SYN packet size ' + syns[0][:16].hex())
    expect(reset is not None and reset[2:4] == syns[0][2:4], 'no reset after the SYNs')
    try:
        program.process.wait(20)
    except subprocess.TimeoutExpired:
        raise Fail('the connector did not end')
    elapsed = time.time() - start
    with open(os.path.join(ctx['folder'], 'connector.err'), errors='replace') as f:
        err = f.read()
    expect('SE_NET_UTP3_ERROR' in err and 'timeout' in err, 'connector said: ' + err[-500:])
    expect(7.0 <= elapsed <= 12.0, 'the connect failed after %.1f s (%s)' % (elapsed, size))


def check_silent_port_ipv6(ctx):
    check_silent_port(ctx, '::1')


def check_stats(ctx):
    program, port = listener(ctx)
    sender = Program(ctx['program'], ctx['folder'], False,
                     {'argv': ['--connect', '127.0.0.1:%d' % port]}, 'sender',
                     stdin=subprocess.PIPE)
    ctx['stop'].append(sender)
    deadline = time.time() + 3.5
    chunk = b'x' * 65536
    try:
        while time.time() < deadline:
            sender.process.stdin.write(chunk)
            time.sleep(0.01)
    except BrokenPipeError:
        raise Fail('the sender ended')
    pattern = r'UDP: \[UTP3\]: sckts=\d+ recv=\{ u3pkts=\d+ unknown=\d+ \}'
    lines = re.findall(pattern, program.text())
    sender.process.stdin.close()
    expect(len(lines) >= 2, '%d statistics lines while data moved' % len(lines))


def check_syn_flood(ctx):
    # Freed memory goes back at once in a sanitizer build too.
    program, port = listener(ctx, asan=':quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_stack_use_after_return=0:'
                             'allocator_release_to_os_interval_ms=100')
    # The program's own connection first (qm-transport-cat keeps the first).
    first = Peer()
    synack = first.handshake(port, 0x6666, 1)
    first.send(port, header(C_SYNACK, 0x6666, 2, parse(synack)[3]))
    time.sleep(3)
    before = program.rss_kib()
    flood = Peer('127.0.0.2')
    for i in range(10000):
        flood.send(port, header(C_SYN, i & 0xFFFF, i, 1400))
    # A connection from another address completes meanwhile.
    peer = Peer()
    peer.handshake(port, 0x7777, 1)
    peak = before
    for _ in range(20):
        peak = max(peak, program.rss_kib())
        time.sleep(0.05)
    time.sleep(10)
    expect(program.process.poll() is None, 'the program ended')
    after = program.rss_kib()
    expect(peak - before <= 64 * 1024, 'VmRSS rose by %d KiB' % (peak - before))
    # A sanitizer's allocator keeps part of what was freed.
    settle = 32 if ctx['sanitized'] else 16
    expect(after - before <= settle * 1024,
           'VmRSS %d KiB above the start 10 s later' % (after - before))
    return 'VmRSS %d KiB, peak +%d KiB, 10 s later +%d KiB' % (before, peak - before,
                                                               after - before)


def check_kill(ctx, restart):
    receiver, port = listener(ctx, name='receiver')
    zero = open('/dev/zero', 'rb')
    sender = Program(ctx['program'], ctx['folder'], False,
                     {'argv': ['--connect', '127.0.0.1:%d' % port]}, 'sender', stdin=zero)
    ctx['stop'].append(sender)
    time.sleep(2)
    receiver.process.kill()
    receiver.process.wait()
    killed = time.time()
    if restart:
        listener(ctx, port=port, name='restarted')
    # The bounds leave room for a loaded machine: they tell the stack's own
    # time-out and reset from a sender that never ends.
    try:
        sender.process.wait(120)
    except subprocess.TimeoutExpired:
        raise Fail('the sender did not end')
    elapsed = time.time() - killed
    with open(os.path.join(ctx['folder'], 'sender.err'), errors='replace') as f:
        err = f.read()
    reason = 'connection reset by peer' if restart else 'timeout'
    expect('SE_NET_UTP3_ERROR' in err and reason in err, 'sender said: ' + err[-500:])
    expect(elapsed <= (30 if restart else 90), 'the sender ended %.1f s after the kill' % elapsed)


CHECKS = {
    'syn-ack': check_syn_ack,
    'reset-after-syn': check_reset_after_syn,
    'acks': check_acks,
    'sack-map': check_sack_map,
    'multiport': check_multiport,
    'silent-port': check_silent_port,
    'silent-port-ipv6': check_silent_port_ipv6,
    'stats': check_stats,
    'syn-flood': check_syn_flood,
    'kill-timeout': lambda ctx: check_kill(ctx, False),
    'kill-restart-reset': lambda ctx: check_kill(ctx, True),
}


def main():
    name, program, folder = sys.argv[1:4]
    ctx = {'program': program, 'folder': folder, 'agent': '--agent' in sys.argv[4:],
           'sanitized': '--sanitized' in sys.argv[4:], 'stop': []}
    try:
        detail = CHECKS[name](ctx)
        print('ok ' + name)
        if detail:
            print('  ' + detail)
        code = 0
    except Fail as failure:
        print('FAIL %s: %s' % (name, failure))
        code = 1
    finally:
        for started in ctx['stop']:
            started.stop()
    sys.exit(code)


main()
