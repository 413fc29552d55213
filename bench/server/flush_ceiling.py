"""Measures how many durable 1 KiB replacements per second the disk under a directory allows.

usage: flush_ceiling.py DIR [THREADS] [SECONDS]
Each thread loops: write a temporary file, fdatasync it, rename it over a state, fsync the
directory: the steps a durable POST takes, without any HTTP.
"""
import os
import sys
import threading
import time


def main():
    where = sys.argv[1]
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    data = b"p" * 1024
    counts = [0] * threads
    stop = time.monotonic() + seconds

    def run(n):
        target = os.path.join(where, "ceiling.tfstate")
        while time.monotonic() < stop:
            temp = f"{target}.{n}.{counts[n]}.tmp"
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.fdatasync(fd)
            os.close(fd)
            os.rename(temp, target)
            dfd = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(dfd)
            os.close(dfd)
            counts[n] += 1

    pool = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(f"{sum(counts) / seconds:.0f}")


if __name__ == "__main__":
    main()
