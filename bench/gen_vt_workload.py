#!/usr/bin/env python3
"""Writes the terminal-output workload of vt_throughput: about 50 MB of coloured log lines,
progress bars redrawn in place with CR and erase-line, and lines with wide characters.

usage: gen_vt_workload.py OUT [MEGABYTES]
"""
import random
import sys

LEVELS = [("INFO", "32"), ("WARN", "33"), ("ERROR", "1;31"), ("DEBUG", "2;37"), ("TRACE", "38;5;244")]
MODULES = ["core::runtime", "holder::link", "vt::relay", "api::dispatch", "remote::mirror", "files"]
WORDS = ("request handled terminal output bytes queued flushed session viewer status turn "
         "idle working done blocked snapshot restore history scrollback chunk frame credit").split()
WIDE = ["处理完成", "任务队列", "終了しました", "데이터", "🙂", "✅", "🚀", "全角テキスト"]


def log_line(rng, n):
    level, colour = rng.choice(LEVELS)
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 18)))
    if rng.random() < 0.15:
        words += " " + " ".join(rng.choice(WIDE) for _ in range(rng.randint(1, 4)))
    ts = "2026-12-16T04:%02d:%02d.%03dZ" % (n // 60000 % 60, n // 1000 % 60, n % 1000)
    line = "\x1b[2m%s\x1b[0m \x1b[%sm%-5s\x1b[0m \x1b[36m%s\x1b[0m: %s" % (ts, colour, level, rng.choice(MODULES), words)
    if rng.random() < 0.05:
        line += " \x1b[38;2;%d;%d;%dmrgb\x1b[0m" % (rng.randrange(256), rng.randrange(256), rng.randrange(256))
    return line + "\r\n"


def progress(rng):
    out = []
    width = 40
    for pct in range(0, 101, rng.choice([2, 5, 10])):
        filled = width * pct // 100
        bar = "\x1b[32m" + "█" * filled + "\x1b[0m" + "░" * (width - filled)
        out.append("\r\x1b[K%s %3d%% eta 00:%02d" % (bar, pct, (100 - pct) // 4))
    return "".join(out) + "\r\n"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    target = int(float(sys.argv[2]) * 1e6) if len(sys.argv) > 2 else 50_000_000
    rng = random.Random(7501)
    size = 0
    n = 0
    with open(sys.argv[1], "wb") as f:
        while size < target:
            chunk = []
            for _ in range(200):
                n += 1
                chunk.append(progress(rng) if rng.random() < 0.03 else log_line(rng, n))
            data = "".join(chunk).encode()
            f.write(data)
            size += len(data)


if __name__ == "__main__":
    main()
