#!/usr/bin/python3
"""vesk-play --goto=end of one recording of 30,000 messages, read from the
Elasticsearch stand-in and from a file, in one hyperfine run.

    bench/play/es_paging.py BUILD_DIR        (an optimised build)

The recording goes into the stand-in's index "vesk" (the default result
window) and into an index "deep" created with the window raised to
1,000,000, as vesk-play(1) shows, and into a log file.  hyperfine times, in
one run and with output to /dev/null:

    file         vesk-play -i LOG -g end
    after        vesk-play -r es ... --es-size=1000 --es-paging=after -g end
    from-deep    the same with --es-paging=from on the index "deep"

and prints the index road's throughput as a share of the file road's.  With
BEFORE=OTHER_BUILD in the environment the same run also times that build's
player on the index road with "after" ("after-old"), so that a change to
the reader is measured against the build before it on the same server, the
same recording and the same spell of the machine.  Then
one more run of each index road gives the time per page, from the stand-in's
request log (the time between one request's arrival and the next's: the
server's answer plus the player's reading of the page), first pages against
last."""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "reading"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "play", "playback"))
from es_standin import StandIn  # noqa: E402
from playtest import recording  # noqa: E402

MESSAGES = 30000
PAGE = 1000
RUNS = int(os.environ.get("RUNS", "10"))


def server_share(es):
    """The stand-in's own time for the first and the last page of each
    paging, asked by a client that does nothing with the reply."""
    conn = http.client.HTTPConnection("127.0.0.1", es.port, timeout=60)

    def ms(method, path, body=None):
        times = []
        for _ in range(5):
            start = time.monotonic()
            conn.request(method, path, body, {"Content-Type": "application/json"})
            conn.getresponse().read()
            times.append(time.monotonic() - start)
        return statistics.median(times) * 1000

    def after(last):
        body = {"query": {"query_string": {"query": "rec:rec-1"}}, "sort": [{"id": "asc"}],
                "size": PAGE}
        if last:
            body["search_after"] = [last]
        return json.dumps(body)
    uri = "/deep/_search?q=rec%%3Arec-1&sort=id%%3Aasc&size=%d&from=%d"
    last = MESSAGES - PAGE
    print("play-es: the stand-in alone, per page: after first %.1f ms, last %.1f ms; "
          "from first %.1f ms, last %.1f ms"
          % (ms("POST", "/vesk/_search", after(0)), ms("POST", "/vesk/_search", after(last)),
             ms("GET", uri % (PAGE, 0)), ms("GET", uri % (PAGE, last))))


def main(build):
    player = os.path.join(build, "play", ".libs", "vesk-play")
    if not shutil.which("hyperfine"):
        print("play: hyperfine is missing; skipped", file=sys.stderr)
        return 0
    work = tempfile.mkdtemp(prefix="vesk-es-bench-%d-" % os.getpid())
    try:
        events = [(n, "line %05d caf\u00e9 \x1b[1m%d\x1b[0m\r\n" % (n, n % 7))
                  for n in range(MESSAGES)]
        lines = recording(events, per_message=1).splitlines()
        log = os.path.join(work, "rec.log")
        with open(log, "w") as f:
            f.write("\n".join(lines) + "\n")
        with StandIn(work, timeout=60) as es:
            status, reply = es.call("PUT", "/deep", {
                "settings": {"index": {"max_result_window": 1000000}},
                "mappings": es.call("GET", "/vesk/_mapping")[1]["vesk"]["mappings"]})
            assert status == 200, reply
            es.bulk(lines, refresh=True)
            es.bulk(lines, refresh=True, index="deep")
            url = "http://127.0.0.1:%d/%%s/_search" % es.port
            es_cmd = ("%s -r es --es-baseurl=%s --es-query=rec:rec-1 --es-size=%d "
                      "--es-paging=%%s -g end" % (player, url, PAGE))
            commands = [("file", "%s -i %s -g end" % (player, log)),
                        ("after", es_cmd % ("vesk", "after")),
                        ("from-deep", es_cmd % ("deep", "from"))]
            if os.environ.get("BEFORE"):
                old = os.path.join(os.path.abspath(os.environ["BEFORE"]), "play", ".libs",
                                   "vesk-play")
                commands.append(("after-old", es_cmd.replace(player, old, 1)
                                 % ("vesk", "after")))
            out = os.path.join(work, "hyperfine.json")
            args = ["hyperfine", "-N", "--warmup", "1", "--runs", str(RUNS), "--export-json",
                    out, "--style", "basic"]
            for name, cmd in commands:
                args += ["-n", name, cmd]
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
            with open(out) as f:
                results = {r["command"]: r for r in json.load(f)["results"]}
            size = os.path.getsize(log)
            print("play-es: %d messages (%.1f MB log, %d bytes shown per message), "
                  "pages of %d, %d runs" % (MESSAGES, size / 1e6, len(events[0][1].encode()),
                                            PAGE, RUNS))
            base = results["file"]["median"]
            for name, _ in commands:
                r = results[name]
                print("play-es: %-10s median %.3f s (min %.3f, max %.3f): %6.0f messages/s, "
                      "%.2f of the file road" % (name, r["median"], r["min"], r["max"],
                                                 MESSAGES / r["median"], base / r["median"]))
            for name, _ in commands[1:]:
                before = len(es.requests())
                with open(os.devnull, "w") as null:
                    subprocess.run(commands[[c[0] for c in commands].index(name)][1].split(),
                                   stdout=null, check=True)
                times = [r["time"] for r in es.requests()[before:]]
                pages = [b - a for a, b in zip(times, times[1:])]
                first, last = pages[:3], pages[-3:]
                print("play-es: %-10s time per page: first 3 %s ms, last 3 %s ms "
                      "(median of all %d: %.1f ms)"
                      % (name, "/".join("%.1f" % (p * 1000) for p in first),
                         "/".join("%.1f" % (p * 1000) for p in last), len(pages),
                         statistics.median(pages) * 1000))
            server_share(es)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: es_paging.py BUILD_DIR")
    sys.exit(main(os.path.abspath(sys.argv[1])))
