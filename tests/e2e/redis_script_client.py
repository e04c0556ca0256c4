#!/usr/bin/env python3
"""A scripted Redis client with exactly known traffic, for the report's tests.

  redis_script_client.py PORT OUT.json

Sends the script below to 127.0.0.1:PORT over one connection, one command
at a time, reads each reply whole and writes OUT.json: a list of
{"command": [words...], "reply_bytes": n} in the order sent.
"""
import json
import socket
import sys


def resp(words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        b = w.encode("latin-1") if isinstance(w, str) else w
        out += b"$%d\r\n%s\r\n" % (len(b), b)
    return out


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed the connection")
        self.buf += chunk

    def _line(self, pos):
        while True:
            end = self.buf.find(b"\r\n", pos)
            if end >= 0:
                return end
            self._fill()

    def _skip(self, pos):
        """The end position of the reply that starts at pos."""
        end = self._line(pos)
        kind, head = self.buf[pos:pos + 1], self.buf[pos + 1:end]
        pos = end + 2
        if kind in (b"+", b"-", b":", b"_", b",", b"#", b"("):
            return pos
        if kind in (b"$", b"!", b"="):
            n = int(head)
            if n < 0:
                return pos
            while len(self.buf) < pos + n + 2:
                self._fill()
            return pos + n + 2
        if kind in (b"*", b"~", b">", b"%", b"|"):
            n = int(head)
            if kind in (b"%", b"|"):
                n *= 2
            for _ in range(max(n, 0)):
                pos = self._skip(pos)
            return pos
        raise ValueError("unexpected reply type %r" % kind)

    def reply(self):
        end = self._skip(0)
        data, self.buf = self.buf[:end], self.buf[end:]
        return data


def script():
    """The commands, with the keys each one touches known in advance."""
    cmds = []
    cmds += [["GET", "hot:a"]] * 37
    cmds += [["SET", "hot:b", "v" * 10]] * 13
    cmds += [["MGET", "hot:a", "hot:b", "cold:c"]] * 5
    cmds += [["DEL", "hot:b", "cold:c"]] * 2
    cmds += [["INCR", "counter"]] * 20
    cmds += [["HSET", "h", "f", "v"]] * 3
    for i in range(4):
        cmds.append(["LPUSH", "l", "x" * (100 * (i + 1))])
        cmds.append(["LRANGE", "l", "0", "-1"])
    cmds += [["SET", "big", "y" * 20000], ["GET", "big"]]
    cmds += [["SET", "key with spaces", "1"], ["GET", "key with spaces"]]
    cmds += [["EXISTS", "hot:a", "hot:b", "nope"]]
    return cmds


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port))
    reader = Reader(sock)
    log = []
    for words in script():
        sock.sendall(resp(words))
        log.append({"command": words, "reply_bytes": len(reader.reply())})
    sock.close()
    with open(out, "w") as f:
        json.dump(log, f)


if __name__ == "__main__":
    main()
