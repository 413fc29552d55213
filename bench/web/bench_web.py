#!/usr/bin/python3
"""The measurements of bench/web/run.sh; see there."""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "web"))
os.environ["VESK_BUILD_DIR"] = BUILD
os.environ["VESK_SOURCE_DIR"] = SOURCE
import webtest  # noqa: E402

GB = float(os.environ.get("BENCH_WEB_GB", "2"))
SEEK_MB = float(os.environ.get("BENCH_WEB_SEEK_MB", "200"))
RECORDINGS = 1000
FILES = 10
PAYLOAD = 6000


def line_text(n):
    return "line %08d: the quick brown fox jumps over the lazy dog 0123456789\r\n" % n


def message(rec, host, user, msg_id, pos, start, texts, step):
    timing = "=80x24" + "".join((">%d" if i == 0 else "+%d>%%d" % step) % len(t)
                                for i, t in enumerate(texts))
    return ('{"ver":"2.3","host":"%s","rec":"%s","user":"%s","term":"xterm","session":1,'
            '"id":%d,"pos":%d,"time":%.3f,"timing":"%s","in_txt":"","in_bin":[],'
            '"out_txt":%s,"out_bin":[]}\n'
            % (host, rec, user, msg_id, pos, start + pos / 1000.0, timing,
               json.dumps("".join(texts))))


def lines_per_message():
    return PAYLOAD // (len(line_text(0)) + 8)


def write_many(dirname, total_bytes):
    """RECORDINGS recordings of equal size over FILES files, interleaved by
    message within each file, 10 ms between lines."""
    per_rec = total_bytes / RECORDINGS
    per_msg = lines_per_message()
    msg_bytes = len(message("r%04d" % 0, "host-00", "user-00", 1, 0, 0.0,
                            [line_text(0)] * per_msg, 10))
    msgs = max(1, int(per_rec / msg_bytes))
    per_file = RECORDINGS // FILES
    for f in range(FILES):
        with open(os.path.join(dirname, "vesk-%02d.log" % f), "w") as out:
            recs = list(range(f * per_file, (f + 1) * per_file))
            for m in range(msgs):
                for r in recs:
                    first = m * per_msg
                    texts = [line_text(first + i) for i in range(per_msg)]
                    out.write(message("r%04d" % r, "host-%02d" % (r % 50),
                                      "user-%02d" % (r % 7), m + 1, first * 10,
                                      1766000000.0 + r * 60, texts, 10))


def write_one(path, rec, total_bytes):
    """One recording of total_bytes of output, a line every millisecond."""
    per_msg = lines_per_message()
    n, msg_id = 0, 1
    written = 0
    with open(path, "w") as out:
        while written < total_bytes:
            texts = [line_text(n + i) for i in range(per_msg)]
            out.write(message(rec, "big-host", "root", msg_id, n, 1767000000.0, texts, 1))
            written += sum(len(t) for t in texts)
            n += per_msg
            msg_id += 1
    return n  # lines, one per ms


def rss_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def get_times(port, path, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        conn.request("GET", path)
        res = conn.getresponse()
        body = res.read()
        times.append(time.perf_counter() - t0)
        assert res.status == 200, body
    conn.close()
    return times, body


def main():
    tmp = tempfile.mkdtemp(prefix="vesk-web-bench-%d-" % os.getpid())
    try:
        many = os.path.join(tmp, "many")
        os.mkdir(many)
        t0 = time.time()
        write_many(many, GB * 1e9)
        size = sum(os.path.getsize(os.path.join(many, n)) for n in os.listdir(many))
        print("web: wrote %.2f GB of logs, %d recordings, in %.0f s" % (
            size / 1e9, RECORDINGS, time.time() - t0))

        server = webtest.Server("-d", many, tmp=tmp)
        indexed = [l for l in server.stderr().splitlines() if l.startswith("Indexed")][0]
        print("web: " + indexed)
        port = int(server.url.rstrip("/").rsplit(":", 1)[1])
        times, body = get_times(port, "/api/recordings?size=50", 200)
        assert json.loads(body)["total"] == RECORDINGS, body[:200]
        ftimes, _ = get_times(port, "/api/recordings?host=host-07&user=user-00&size=50", 200)
        idx_ms = float(indexed.split(" in ")[2].split()[0])
        p50, p99 = statistics.median(times) * 1000, sorted(times)[int(len(times) * 0.99)] * 1000
        print("web: list of %d recordings, first page: p50 %.2f ms, p99 %.2f ms "
              "(filtered: p50 %.2f ms); one pass over the logs %.0f ms: %.0fx faster "
              "(target < 100 ms)" % (RECORDINGS, p50, p99, statistics.median(ftimes) * 1000,
                                     idx_ms, idx_ms / p50))
        print("web: server RSS with the index of %d recordings: %d kB" % (
            RECORDINGS, rss_kb(server.proc.pid, "VmRSS")))
        server.stop()
        shutil.rmtree(many)

        big = os.path.join(tmp, "big")
        os.mkdir(big)
        lines = write_one(os.path.join(big, "big.log"), "big-1", SEEK_MB * 1e6)
        write_one(os.path.join(big, "small.log"), "small-1", 2e6)
        print("web: wrote a recording of %.0f MB, %d lines, %d s" % (
            os.path.getsize(os.path.join(big, "big.log")) / 1e6, lines, lines // 1000))

        results = {}
        for mode, args in (("keyframes", []), ("from the start", ["--keyframe=0"])):
            server = webtest.Server("-d", big, *args, tmp=tmp)
            port = int(server.url.rstrip("/").rsplit(":", 1)[1])
            if mode == "keyframes":
                # Peak RSS while streaming whole recordings of 2 and 200 MB.
                for rec in ("small-1", "big-1"):
                    t0 = time.perf_counter()
                    _, body = get_times(port, "/api/recordings/%s/events" % rec, 1)
                    print("web: streamed %s (%.0f MB of events) in %.2f s; server peak RSS "
                          "%d kB" % (rec, len(body) / 1e6, time.perf_counter() - t0,
                                     rss_kb(server.proc.pid, "VmHWM")))
                    del body
                # The keyframes are built once the recording is first played.
                t0 = time.perf_counter()

                def built():
                    _, body = get_times(port, "/api/recordings/big-1/events?from=%d" %
                                        (lines - 10), 1)
                    return b'"k"' in body[:200]
                webtest.wait_for(built, timeout=600, what="keyframes")
                print("web: keyframes of big-1 built in %.1f s; server RSS %d kB" % (
                    time.perf_counter() - t0, rss_kb(server.proc.pid, "VmRSS")))
            targets = [int(lines * f) for f in (0.1, 0.5, 0.9, 0.999)]
            steps = [{"goto": server.url + "#/play/big-1"},
                     {"wait": "window.vesk.state() && window.vesk.state().t >= 0"},
                     {"press": "Space"}, {"wait": "window.vesk.state().paused"}]
            for i, t in enumerate(targets):
                steps += [
                    {"fill": "#c-goto", "text": "%d.%03d" % (t // 1000, t % 1000)},
                    {"read": "window.__t0 = performance.now()", "as": "_"},
                    {"click": "#c-go"},
                    {"wait": "window.vesk.state().t === %d && window.vesk.screen()"
                             ".includes('line %08d:')" % (t, t - 1), "timeout": 300000},
                    {"read": "performance.now() - window.__t0", "as": "seek%d" % i}]
            out = webtest.browser(steps, tmp)
            results[mode] = [out["seek%d" % i] / 1000 for i in range(len(targets))]
            print("web: seek in the browser (%s) to 10%%, 50%%, 90%%, 99.9%%: %s s" % (
                mode, ", ".join("%.2f" % s for s in results[mode])))
            server.stop()
        worst = max(results["keyframes"])
        print("web: seek from keyframes at most %.2f s (target < 1 s); from the start %.1f "
              "to %.1f s: %.0fx to %.0fx slower" % (
                  worst, min(results["from the start"]), max(results["from the start"]),
                  min(a / b for a, b in zip(results["from the start"], results["keyframes"])),
                  max(a / b for a, b in zip(results["from the start"], results["keyframes"]))))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
