#!/usr/bin/env python3
"""A filesystem that stops answering, as a network share whose server is
gone: a small FUSE daemon on the kernel's /dev/fuse (needs root), one folder
of files kept in memory.

usage: stalled_fuse.py MOUNTPOINT STATE_FILE STALL_AFTER [--plain-renames]
                       [--stall-unread] [--rate=BYTES_PER_SECOND [--write-cache]]
                       [--slow-look=SECONDS]
Mounts itself on MOUNTPOINT and serves it. Once STALL_AFTER bytes were
written to its files (never when it is negative), it takes the next write
request from the kernel and
stops itself (SIGSTOP) without answering it: the writer then waits in the
kernel, where no signal ends it. On SIGCONT it answers and serves on (it
stalls once). With --stall-unread it stops itself instead once it has
answered the write that reached STALL_AFTER, before it reads another
request, as a server that is gone: the writer's next request waits unread
in the kernel, where SIGKILL ends it (as on a network share).
On SIGUSR1 it says "armed", and the next request it reads, whatever it
is (a look at a folder, a lookup), it takes and stops itself (SIGSTOP)
without answering: its caller waits in the kernel, where no signal ends it
(SIGKILL neither), as on a network share whose server took the request
and is gone. On SIGCONT it answers and serves on.
STATE_FILE says what it did, one word and the figures, replaced at every
change: "mounted", "armed", "stalled", "serving"; then "files: NAME SIZE ...".
With --plain-renames it knows no rename with flags (no-replace, exchange),
as many network filesystems: the kernel then refuses them.
With --rate it takes data steadily at that rate and no faster, as a slow
share: each write is answered once the rate allows it; with --write-cache
too, as a share with a write cache, each write is answered at once and
drained at that rate behind the writer's back, and a sync (fsync,
fdatasync) is answered once everything written before it is drained.
With --slow-look each look at its root folder (a stat of the mount, also
through a link) is answered after SECONDS, as a share that answers slowly.
It ends when the mount goes (umount).
"""
import ctypes
import errno
import os
import signal
import struct
import sys
import time

MOUNT, STATE, STALL_AFTER = sys.argv[1], sys.argv[2], int(sys.argv[3])
PLAIN_RENAMES = "--plain-renames" in sys.argv[4:]
STALL_UNREAD = "--stall-unread" in sys.argv[4:]
RATE = next((int(a.split("=", 1)[1]) for a in sys.argv[4:] if a.startswith("--rate=")), 0)
WRITE_CACHE = "--write-cache" in sys.argv[4:]
SLOW_LOOK = next((float(a.split("=", 1)[1]) for a in sys.argv[4:] if a.startswith("--slow-look=")), 0.0)

# Operation codes of the kernel's FUSE protocol.
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
UNLINK, RENAME, OPEN, READ, WRITE, STATFS, RELEASE = 10, 12, 14, 15, 16, 17, 18
FSYNC, FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR = 20, 25, 26, 27, 28, 29
CREATE, INTERRUPT, DESTROY, BATCH_FORGET, RENAME2 = 35, 36, 38, 42, 45
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
FOLDER_MODE, FILE_MODE = 0o040755, 0o100600


class Node:
    def __init__(self, ino, mode):
        self.ino, self.mode, self.data = ino, mode, bytearray()


root = Node(1, FOLDER_MODE)
files = {}  # name -> Node
next_ino = [2]
written = [0]
stalled = [False]
hang_next = [False]  # SIGUSR1: the next request read is taken and not answered
drained_at = [0.0]  # when the data taken so far has passed the rate (monotonic time)
now = int(time.time())


def state(word):
    text = word + "\nfiles: " + " ".join("%s %d" % (n, len(f.data)) for n, f in sorted(files.items())) + "\n"
    with open(STATE + ".tmp", "w") as f:
        f.write(text)
    os.replace(STATE + ".tmp", STATE)


def attr(node):
    size = len(node.data)
    return ATTR.pack(node.ino, size, (size + 511) // 512, now, now, now, 0, 0, 0, node.mode,
                     2 if node is root else 1, 0, 0, 0, 4096, 0)


def entry(node):
    return struct.pack("<QQQQII", node.ino, 0, 0, 0, 0, 0) + attr(node)


def node_of(nodeid):
    if nodeid == 1:
        return root
    for node in files.values():
        if node.ino == nodeid:
            return node
    return None


def name_at(payload, offset=0):
    return payload[offset:payload.index(b"\0", offset)].decode()


def wait_until(moment):
    while True:
        left = moment - time.monotonic()
        if left <= 0:
            return
        time.sleep(left)


def handle(opcode, nodeid, payload):
    """(error, reply payload) of one request."""
    node = node_of(nodeid)
    if opcode == INIT:
        major, minor = struct.unpack_from("<II", payload)
        return 0, struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), 0, 1 << 5, 16, 12, 128 * 1024, 1, 32, 0, 0)
    if opcode == LOOKUP:
        found = files.get(name_at(payload))
        return (0, entry(found)) if found else (-errno.ENOENT, b"")
    if node is None:
        return -errno.ENOENT, b""
    if opcode == GETATTR and node is root and SLOW_LOOK > 0:
        time.sleep(SLOW_LOOK)
    if opcode in (GETATTR, SETATTR):
        if opcode == SETATTR:
            valid, = struct.unpack_from("<I", payload)
            if valid & (1 << 3):  # the size
                size, = struct.unpack_from("<Q", payload, 16)
                del node.data[size:]
        return 0, struct.pack("<QII", 0, 0, 0) + attr(node)
    if opcode == CREATE:
        name = name_at(payload, 16)
        files[name] = Node(next_ino[0], FILE_MODE)
        next_ino[0] += 1
        state("serving")
        return 0, entry(files[name]) + struct.pack("<QII", 0, 0, 0)
    if opcode in (OPEN, OPENDIR):
        return 0, struct.pack("<QII", 0, 0, 0)
    if opcode == WRITE:
        offset, size = struct.unpack_from("<QI", payload, 8)
        data = payload[40:40 + size]
        node.data[offset:offset + len(data)] = data
        written[0] += len(data)
        if RATE > 0:
            drained_at[0] = max(drained_at[0], time.monotonic()) + len(data) / RATE
            if not WRITE_CACHE:
                wait_until(drained_at[0])
        return 0, struct.pack("<II", len(data), 0)
    if opcode == FSYNC and RATE > 0:
        wait_until(drained_at[0])
        return 0, b""
    if opcode == READ:
        offset, size = struct.unpack_from("<QI", payload, 8)
        return 0, bytes(node.data[offset:offset + size])
    if opcode in (FLUSH, RELEASE, FSYNC, RELEASEDIR):
        return 0, b""
    if opcode == UNLINK:
        gone = files.pop(name_at(payload), None)
        state("serving")
        return (0, b"") if gone else (-errno.ENOENT, b"")
    if opcode == RENAME2 and PLAIN_RENAMES:
        return -errno.ENOSYS, b""
    if opcode in (RENAME, RENAME2):
        start = 8 if opcode == RENAME else 16
        flags = struct.unpack_from("<I", payload, 8)[0] if opcode == RENAME2 else 0
        old = name_at(payload, start)
        new = name_at(payload, start + len(old.encode()) + 1)
        if old not in files or (flags & 2 and new not in files):
            return -errno.ENOENT, b""
        if flags & 1 and new in files:
            return -errno.EEXIST, b""
        if flags & 2:
            files[old], files[new] = files[new], files[old]
        else:
            files[new] = files.pop(old)
        state("serving")
        return 0, b""
    if opcode == READDIR:
        offset, = struct.unpack_from("<Q", payload, 8)
        out = b""
        for i, (name, f) in enumerate(sorted(files.items())):
            if i < offset:
                continue
            raw = name.encode()
            record = struct.pack("<QQII", f.ino, i + 1, len(raw), 8) + raw
            out += record + b"\0" * (-len(record) % 8)
        return 0, out
    if opcode == STATFS:
        return 0, struct.pack("<QQQQQIIII24x", 1 << 20, 1 << 19, 1 << 19, 1000, 900, 4096, 255, 4096, 0)
    return -errno.ENOSYS, b""


def main():
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other" % fd
    if libc.mount(b"stalled", MOUNT.encode(), b"fuse", 6, options.encode()) != 0:  # MS_NOSUID | MS_NODEV
        sys.exit("mount: " + os.strerror(ctypes.get_errno()))
    state("mounted")

    def arm(*_):
        hang_next[0] = True
        state("armed")
    signal.signal(signal.SIGUSR1, arm)
    while True:
        try:
            request = os.read(fd, 1 << 20)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            return  # ENODEV: unmounted
        length, opcode, unique, nodeid = IN_HEADER.unpack_from(request)[:4]
        payload = request[IN_HEADER.size:length]
        if opcode == WRITE and 0 <= STALL_AFTER <= written[0] and not stalled[0] and not STALL_UNREAD:
            stalled[0] = True
            state("stalled")
            os.kill(os.getpid(), signal.SIGSTOP)  # the request is taken and not answered
            state("serving")
        if hang_next[0] and opcode not in NO_REPLY and opcode != DESTROY:
            hang_next[0] = False
            state("stalled")
            os.kill(os.getpid(), signal.SIGSTOP)  # the request is taken and not answered
            state("serving")
        if opcode == DESTROY:
            return
        error, reply = handle(opcode, nodeid, payload)
        if opcode in NO_REPLY:
            continue
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(reply), error, unique) + reply)
        except OSError:
            pass  # the request was interrupted meanwhile
        if opcode == WRITE and 0 <= STALL_AFTER <= written[0] and not stalled[0] and STALL_UNREAD:
            stalled[0] = True
            state("stalled")
            os.kill(os.getpid(), signal.SIGSTOP)  # nothing more is read
            state("serving")


if __name__ == "__main__":
    main()
