"""Runs a command and writes its peak resident size, in bytes, to a file:
peak_rss.py OUT CMD...

A child forked from a large process (pytest after many tests) starts with
that process's peak in ru_maxrss; forked from this small one, the figure is
the command's own. Termination signals go on to the command, and its exit
status (or signal) is this program's."""
import os
import signal
import sys

out, cmd = sys.argv[1], sys.argv[2:]
pid = os.fork()
if pid == 0:
    os.execvp(cmd[0], cmd)
for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda n, _: os.kill(pid, n))
_, status, usage = os.wait4(pid, 0)
with open(out, "w") as f:
    f.write(str(usage.ru_maxrss * 1024))
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.waitstatus_to_exitcode(status))
