#!/usr/bin/env python3
"""The sampled mode's error against the exact mode, on one host run exact and
then sampled at several intervals and seeds (address randomisation off, so
that the two runs' stacks match).

  python3 bench/sampling_error.py HOST [--intervals 65536,524288,4194304] [--seeds 20]

HOST is run as HOST REPORT (tests/tracking/sampling_host.cpp does so). For each
site holding at least --least bytes in the exact run, prints per interval the
mean error of the estimate over the seeds (its bias) and the spread (standard
deviation), with the expected 1/sqrt(samples) spread beside it."""
import argparse
import math
import os
import re
import statistics
import subprocess
import tempfile

SITE = re.compile(r"^alloc .*currentTotalSize=(-?\d+) .* (\S*)$")


def sites(host, env):
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.txt")
        full = dict(os.environ)
        full.update(env)
        subprocess.run(["setarch", "-R", host, report], env=full, check=True,
                       stdout=subprocess.DEVNULL)
        found = {}
        with open(report) as f:
            for line in f:
                m = SITE.match(line.rstrip("\n"))
                if m:
                    found[m.group(2)] = int(m.group(1))
        return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--intervals", default="65536,524288,4194304")
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--least", type=int, default=1 << 20)
    args = parser.parse_args()
    exact = sites(args.host, {})
    big = sorted((b, s) for s, b in exact.items() if b >= args.least)
    print("| site, exact bytes | interval | mean error | spread | expected spread |")
    print("|---:|---:|---:|---:|---:|")
    for interval in (int(i) for i in args.intervals.split(",")):
        runs = [sites(args.host, {"MEMORYDLL_SAMPLE_BYTES": str(interval),
                                  "MEMORYDLL_SAMPLE_SEED": str(seed + 1)})
                for seed in range(args.seeds)]
        for bytes_, stack in big:
            errors = [(r.get(stack, 0) - bytes_) / bytes_ for r in runs]
            expected = 1 / math.sqrt(bytes_ / interval)
            print(f"| {bytes_} | {interval} | {statistics.mean(errors):+.1%} | "
                  f"{statistics.pstdev(errors):.1%} | {expected:.1%} |")


if __name__ == "__main__":
    main()
