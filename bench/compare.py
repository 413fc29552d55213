#!/usr/bin/python3
"""Every figure of `make bench` for two optimised build trees, before and
after a change, in one run, and one Markdown table of them.

    bench/compare.py BEFORE_BUILD AFTER_BUILD      (run it under the bench lock)

Each part measures both builds in rounds, the builds' order swapped every
round, so that a slower spell of a shared machine falls on both alike; a
figure is the median over the rounds, and a ratio against a peer is the
median of the ratios taken within each round.

  encoder  each tree's own bench/rec/rec_log_bench (Google Benchmark), pinned
           to CPU: MiB/s of 4096-byte packets of ASCII, mixed UTF-8, random
  lib      each tree's own bench/lib/lib_esc_bench, pinned to CPU: the
           escaping and validation rates as fractions of memcpy's
  rec      rec-prog/bench.py's harness: vesk-rec against the bare relay
           (script -q -c), cat of TEXT_MB of text and RANDOM_MB of random
           bytes under one outer pseudo-terminal; peak RSS
  play     play/record.sh and play/timed.sh: vesk-play --goto=end of PLAY_MB
           of text against scriptreplay -m 0, asciinema cat and ttyplay -n,
           each playing its own recording (vesk-play both builds', made by the
           before build's recorder); peak RSS
  server   server/ab.sh with nginx as the peer: GET, durable POST and
           LOCK+UNLOCK against nginx on the same cores, then the resident
           memory held by IDLE idle keep-alive connections

The recorder and player parts run pinned to CPUS, the server's as ab.sh
pins it (SERVER_CPUS, WRK_CPUS). The environment sets ROUNDS (5),
SERVER_ROUNDS (5), CPU (5), CPUS (4-7), TEXT_MB (50), RANDOM_MB (30),
PLAY_MB (200), DURATION (5s), IDLE (10000) and PARTS (all of
encoder,lib,rec,play,server). Each measurement is logged on standard error;
the table goes to standard output.
"""

import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SERVER_ROUNDS = int(os.environ.get("SERVER_ROUNDS", "5"))
CPU = os.environ.get("CPU", "5")
CPUS = os.environ.get("CPUS", "4-7")
PARTS = os.environ.get("PARTS", "encoder,lib,rec,play,server").split(",")
SIDES = ("before", "after")


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def cpu_set(text):
    """The cores of a taskset-style list such as "4-7" or "0,2-3"."""
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def orders(rounds):
    """Round numbers with the order of the two builds in that round."""
    for n in range(rounds):
        yield n + 1, SIDES if n % 2 == 0 else SIDES[::-1]


class Table:
    """Rows of the result: a figure, its two values and their ratio."""

    def __init__(self):
        self.rows = []

    def add(self, figure, before, after, digits=2, detail=None):
        """Adds a figure measured on both sides; detail(side) may add words."""
        cells = []
        for side, value in zip(SIDES, (before, after)):
            cell = "%.*f" % (digits, value)
            if detail:
                cell += " (%s)" % detail(side)
            cells.append(cell)
        ratio = "%.2f" % (after / before) if before else "-"
        self.rows.append("| %s | %s | %s | %s |" % (figure, cells[0], cells[1], ratio))

    def print(self):
        print("An after/before above 1 is better, except in the rows marked (lower is better).")
        print()
        print("| figure | before | after | after/before |")
        print("|---|---|---|---|")
        for row in self.rows:
            print(row)


def gbench(binary):
    """One run of a Google Benchmark program pinned to CPU: name -> result."""
    out = subprocess.run(["taskset", "-c", CPU, binary, "--benchmark_format=json",
                          "--benchmark_min_time=0.3"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def gbench_rounds(builds, program):
    """Rounds of one Google Benchmark program: side -> list of runs."""
    runs = {side: [] for side in SIDES}
    for n, order in orders(ROUNDS):
        for side in order:
            runs[side].append(gbench(os.path.join(builds[side], program)))
            log("%s round %d %s done" % (os.path.basename(program), n, side))
    return runs


def part_encoder(builds, table):
    runs = gbench_rounds(builds, "bench/rec/rec_log_bench")
    for name, label in (("BM_sink_ascii", "ASCII"), ("BM_sink_mixed_utf8", "mixed UTF-8"),
                        ("BM_sink_random", "random bytes")):
        rate = {side: statistics.median(r[name]["bytes_per_second"] / 2**20
                                        for r in runs[side]) for side in SIDES}
        allocs = {side: max(r[name].get("allocs_per_packet", 0) for r in runs[side])
                  for side in SIDES}
        log("encoder %s MiB/s: %s" % (label, {s: [round(r[name]["bytes_per_second"] / 2**20)
                                                 for r in runs[s]] for s in SIDES}))
        table.add("encoder, %s, MiB/s (4096-byte packets, payload 2048)" % label,
                  rate["before"], rate["after"], 0,
                  lambda side: "%g allocations a packet" % allocs[side])


def part_lib(builds, table):
    runs = gbench_rounds(builds, "bench/lib/lib_esc_bench")
    for op, label in (("BM_json_esc_buf", "vesk_json_esc_buf"),
                      ("BM_utf8_buf_is_valid", "vesk_utf8_buf_is_valid")):
        for arg, kind in enumerate(("printable ASCII", "ASCII lines with CR LF", "mixed UTF-8")):
            name = "%s/%d" % (op, arg)

            def fraction(run):
                return run[name]["bytes_per_second"] / run["BM_memcpy/%d" % arg]["bytes_per_second"]

            share = {side: statistics.median(fraction(r) for r in runs[side]) for side in SIDES}
            gbs = {side: statistics.median(r[name]["bytes_per_second"] / 1e9 for r in runs[side])
                   for side in SIDES}
            log("lib %s %s of memcpy: %s" % (label, kind, {s: [round(fraction(r), 4)
                                                              for r in runs[s]] for s in SIDES}))
            table.add("lib %s, 4 KiB %s, rate against memcpy" % (label, kind),
                      share["before"], share["after"], 3, lambda side: "%.2f GB/s" % gbs[side])


def load_rec_harness():
    found = importlib.util.spec_from_file_location("rec_bench",
                                                   os.path.join(HERE, "rec-prog", "bench.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def part_rec(builds, table, work):
    harness = load_rec_harness()
    bare_argv = harness.TOOLS[0][1]
    recorder = {side: os.path.join(builds[side], "rec-prog", ".libs", "vesk-rec") for side in SIDES}
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "LC_ALL": "C.UTF-8",
           "HOME": work, "SHELL": "/bin/sh"}
    out = os.path.join(work, "out")
    timing = os.path.join(work, "time")
    inputs = []
    for mb, kind, make in ((int(os.environ.get("TEXT_MB", "50")), "text", harness.make_text),
                           (int(os.environ.get("RANDOM_MB", "30")), "random bytes",
                            harness.make_random)):
        path = os.path.join(work, kind.split()[0])
        make(path, mb << 20)
        inputs.append(("%d MB of %s" % (mb, kind), path))
    for label, path in inputs:
        cmd = "cat " + path
        ratios = {side: [] for side in SIDES}
        walls = {side: [] for side in SIDES}
        rss = {side: [] for side in SIDES}
        for n, order in orders(ROUNDS):
            bare = harness.run_under_pty(bare_argv(cmd, out), timing, env)[0]
            for side in order:
                argv = [recorder[side], "-o", out + ".log", "--", "sh", "-c", cmd]
                wall, _, peak, _ = harness.run_under_pty(argv, timing, env)
                os.unlink(out + ".log")
                ratios[side].append(wall / bare)
                walls[side].append(wall)
                rss[side].append(peak / 1024)
            log("rec %s round %d: bare relay %.2f s, %s" % (
                label, n, bare, ", ".join("%s %.2f s" % (s, walls[s][-1]) for s in SIDES)))
        med = {side: statistics.median(ratios[side]) for side in SIDES}
        table.add("vesk-rec wall time against the bare relay, cat of %s (lower is better)" % label,
                  med["before"], med["after"], 2,
                  lambda side: "%.2f s" % statistics.median(walls[side]))
        if label.endswith("text"):
            peak = {side: statistics.median(rss[side]) for side in SIDES}
            table.add("vesk-rec peak RSS MB, cat of %s (lower is better)" % label,
                      peak["before"], peak["after"], 1)


def part_play(builds, table, work):
    mb = os.environ.get("PLAY_MB", "200")
    player = {side: os.path.join(builds[side], "play", ".libs", "vesk-play") for side in SIDES}
    subprocess.run([os.path.join(HERE, "play", "record.sh"), work,
                    os.path.join(builds["before"], "rec-prog", ".libs", "vesk-rec"), mb],
                   check=True)

    def timed(name, vesk_play=""):
        out = subprocess.run([os.path.join(HERE, "play", "timed.sh"), work, name, vesk_play],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        return float(out[1]), int(out[2]) / 1024

    peers = (("scriptreplay", "scriptreplay -m 0"), ("asciinema-cat", "asciinema cat"),
             ("ttyplay", "ttyplay -n"))
    ratios = {(peer, side): [] for peer, _ in peers for side in SIDES}
    walls = {side: [] for side in SIDES}
    rss = {side: [] for side in SIDES}
    for n, order in orders(ROUNDS):
        peer_wall = {peer: timed(peer)[0] for peer, _ in peers}
        for side in order:
            wall, peak = timed("vesk-play", player[side])
            walls[side].append(wall)
            rss[side].append(peak)
            for peer, _ in peers:
                ratios[(peer, side)].append(peer_wall[peer] / wall)
        log("play round %d: %s, %s" % (n, ", ".join("%s %.2f s" % p for p in peer_wall.items()),
                                       ", ".join("%s %.2f s" % (s, walls[s][-1]) for s in SIDES)))
    for peer, label in peers:
        med = {side: statistics.median(ratios[(peer, side)]) for side in SIDES}
        table.add("vesk-play --goto=end of %s MB of text, faster than %s by" % (mb, label),
                  med["before"], med["after"], 2,
                  lambda side: "%.2f s" % statistics.median(walls[side]))
    peak = {side: statistics.median(rss[side]) for side in SIDES}
    table.add("vesk-play peak RSS MB of that playback (lower is better)",
              peak["before"], peak["after"], 1)


ROUND_LINE = re.compile(r"round (\d+) (\S+): GET 1 KiB ([\d.]+)/s, POST 1 KiB ([\d.]+)/s, "
                        r"LOCK\+UNLOCK ([\d.]+) req/s")
IDLE_LINE = re.compile(r"idle (\S+): (\d+) idle (?:HTTPS? )?connections: "
                       r"RSS ([\d.]+) MiB \(before ([\d.]+) MiB\)")


def part_server(builds, table):
    idle = os.environ.get("IDLE", "10000")
    env = dict(os.environ, PEER="nginx", IDLE=idle)
    argv = [os.path.join(HERE, "server", "ab.sh")]
    argv += [os.path.join(builds[side], "server", "mossgate") for side in SIDES]
    argv.append(str(SERVER_ROUNDS))
    lines = []
    with subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True) as ab:
        for line in ab.stdout:
            log(line.rstrip())
            lines.append(line)
    if ab.returncode != 0:
        sys.exit("%s failed with status %d" % (argv[0], ab.returncode))
    out = "".join(lines)
    rates = {}
    for m in ROUND_LINE.finditer(out):
        rates[(int(m[1]), m[2])] = tuple(float(m[i]) for i in (3, 4, 5))
    missing = [(n, side) for n in range(1, SERVER_ROUNDS + 1) for side in ("nginx", "a", "b")
               if (n, side) not in rates]
    if missing:
        sys.exit("%s measured no rates for %s" % (argv[0], missing))
    side_of = {"before": "a", "after": "b"}
    loads = ("GET of a 1 KiB state (wrk -t4 -c64), against nginx static",
             "durable POST of 1 KiB (wrk -t4 -c64), against nginx WebDAV PUT",
             "LOCK+UNLOCK pairs (wrk -t4 -c4), against nginx dav_ext")
    for i, label in enumerate(loads):
        med = {}
        rate = {}
        for side in SIDES:
            own = [rates[(n, side_of[side])][i] for n in range(1, SERVER_ROUNDS + 1)]
            peer = [rates[(n, "nginx")][i] for n in range(1, SERVER_ROUNDS + 1)]
            med[side] = statistics.median(a / b for a, b in zip(own, peer))
            rate[side] = statistics.median(own)
        unit = "pairs/s" if label.startswith("LOCK") else "req/s"
        share = 2 if label.startswith("LOCK") else 1
        table.add("mossgate %s" % label, med["before"], med["after"], 2,
                  lambda side: "%.0f %s" % (rate[side] / share, unit))
    held = {}
    for m in IDLE_LINE.finditer(out):
        side = "before" if m[1] == "a" else "after"
        held[side] = (float(m[3]) - float(m[4]), float(m[3]))
    if len(held) == 2:
        table.add("mossgate RSS MiB held by %s idle keep-alive connections "
                  "(lower is better)" % idle,
                  held["before"][0], held["after"][0], 1,
                  lambda side: "%.1f MiB in all" % held[side][1])


def source_of(build):
    """The commit of the tree a build directory was configured from."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                src = line.split("=", 1)[1].strip()
                break
        else:
            return "unknown tree"
    commit = subprocess.run(["git", "-C", src, "log", "-1", "--format=%h %cd", "--date=iso"],
                            capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", src, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return "%s at %s%s" % (src, commit or "?", " with changes" if dirty else "")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: %s BEFORE_BUILD AFTER_BUILD" % sys.argv[0])
    builds = dict(zip(SIDES, (os.path.abspath(b) for b in sys.argv[1:3])))
    started = time.time()
    log("before: %s" % source_of(builds["before"]))
    log("after:  %s" % source_of(builds["after"]))
    load_at_start = os.getloadavg()[0]
    log("load average at start: %.1f" % load_at_start)
    table = Table()
    everywhere = os.sched_getaffinity(0)
    work = tempfile.mkdtemp(prefix="vesk-compare.")
    try:
        for part in PARTS:
            log("== %s (%.0f s in)" % (part, time.time() - started))
            if part in ("rec", "play"):
                os.sched_setaffinity(0, cpu_set(CPUS))
            try:
                if part == "encoder":
                    part_encoder(builds, table)
                elif part == "lib":
                    part_lib(builds, table)
                elif part == "rec":
                    part_rec(builds, table, work)
                elif part == "play":
                    part_play(builds, table, work)
                elif part == "server":
                    part_server(builds, table)
                else:
                    sys.exit("no part %s" % part)
            finally:
                os.sched_setaffinity(0, everywhere)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("before: %s" % source_of(builds["before"]))
    print("after: %s" % source_of(builds["after"]))
    print("%s, %d rounds (server %d), load average %.1f at the start and %.1f at the end, "
          "%.0f s in all" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), ROUNDS,
                             SERVER_ROUNDS, load_at_start, os.getloadavg()[0],
                             time.time() - started))
    print()
    table.print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
