"""vesk-rec against a bare pseudo-terminal relay and other terminal recorders.

Each recorder runs `cat FILE` under one outer pseudo-terminal made here,
whose master side is drained as fast as possible.  /usr/bin/time gives the
wall time, the CPU time (the recorder and cat) and the peak resident set of
the recorder's process tree.

usage: bench.py VESK_REC [TEXT_MB RANDOM_MB [RUNS [OTHER_VESK_REC]]]
With RUNS above 1 each figure is the median of that many runs, taken in
rounds of one run per tool.  OTHER_VESK_REC (another build, such as the one
before a change) runs in the same rounds right after VESK_REC.
"""

import os
import random
import select
import shutil
import sys
import tempfile

TOOLS = [
    ("bare relay (script -q -c CMD /dev/null)",
     lambda cmd, out: ["script", "-q", "-c", cmd, "/dev/null"]),
    ("vesk-rec (file writer)",
     lambda cmd, out: [VESK_REC, "-o", out + ".log", "--", "sh", "-c", cmd]),
    ("script --log-timing",
     lambda cmd, out: ["script", "-q", "--log-timing", out + ".timing", "-c", cmd, out]),
    ("ttyrec", lambda cmd, out: ["ttyrec", "-e", cmd, out + ".ttyrec"]),
    ("asciinema rec", lambda cmd, out: ["asciinema", "rec", "-q", "--overwrite", "-c", cmd,
                                        out + ".cast"]),
]


def make_text(path, size):
    rnd = random.Random(1)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 9)))
             for _ in range(4096)]
    line_block = []
    for _ in range(20000):
        line_block.append(" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 14))))
    block = ("\n".join(line_block) + "\n").encode()
    with open(path, "wb") as f:
        written = 0
        while written < size:
            part = block[:size - written]
            f.write(part)
            written += len(part)


def make_random(path, size):
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))


def run_under_pty(argv, timing_path, env):
    """Runs argv under /usr/bin/time on a new outer pseudo-terminal, drains it."""
    pid, fd = os.forkpty()
    if pid == 0:
        try:
            os.execvpe("/usr/bin/time", ["/usr/bin/time", "-f", "%e %U %S %M", "-o",
                                         timing_path] + argv, env)
        finally:
            os._exit(126)
    received = 0
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(fd, 1 << 17)
        except OSError:
            break
        if not chunk:
            break
        received += len(chunk)
    os.waitpid(pid, 0)
    os.close(fd)
    with open(timing_path) as f:
        last = f.read().strip().splitlines()[-1]
    wall, user, system, rss_kb = last.split()
    return float(wall), float(user) + float(system), int(rss_kb), received


def main():
    global VESK_REC
    VESK_REC = os.path.abspath(sys.argv[1])
    text_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    random_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    if len(sys.argv) > 5 and sys.argv[5]:
        other = os.path.abspath(sys.argv[5])
        TOOLS.insert(2, ("vesk-rec (file writer), " + other,
                         lambda cmd, out: [other, "-o", out + ".log", "--", "sh", "-c", cmd]))
    work = tempfile.mkdtemp(prefix="vesk-rec-bench.")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
           "LC_ALL": "C.UTF-8", "HOME": work, "SHELL": "/bin/sh",
           "ASCIINEMA_CONFIG_HOME": os.path.join(work, "asciinema")}
    try:
        inputs = []
        text = os.path.join(work, "text")
        make_text(text, text_mb << 20)
        inputs.append(("%d MB of text" % text_mb, text))
        rnd = os.path.join(work, "random")
        make_random(rnd, random_mb << 20)
        inputs.append(("%d MB of random bytes" % random_mb, rnd))

        print("| input | tool | wall s | CPU s | peak RSS MB | wall / bare relay |")
        print("|---|---|---|---|---|---|")
        out = os.path.join(work, "out")
        tools = [(name, make_argv) for name, make_argv in TOOLS
                 if shutil.which(make_argv("x", "x")[0]) is not None]
        for label, path in inputs:
            # Round by round, every tool once per round, so that a slower
            # spell of the machine falls on all of them alike.
            results = {name: [] for name, _ in tools}
            for _ in range(runs):
                for name, make_argv in tools:
                    results[name].append(run_under_pty(make_argv("cat " + path, out),
                                                       os.path.join(work, "time"), env))
                    for suffix in (".log", ".timing", "", ".ttyrec", ".cast"):
                        if os.path.exists(out + suffix):
                            os.unlink(out + suffix)
            bare = None
            for name, make_argv in TOOLS:
                if name not in results:
                    print("| %s | %s | not installed | | | |" % (label, name))
                    continue
                runs_of_tool = sorted(results[name])
                wall, cpu, rss, received = runs_of_tool[len(runs_of_tool) // 2]
                if bare is None:
                    bare = wall
                print("| %s | %s | %.2f | %.2f | %.1f | %.2f |" %
                      (label, name, wall, cpu, rss / 1024.0, wall / bare), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
