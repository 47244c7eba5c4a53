#!/usr/bin/env python3
"""Side by side: the C++ semantic digest against a plain Python implementation
of the same canonical algorithm, on the same node-cache-key value.

Usage: compare_semantic_digest.py <path to bench_semantic_digest> [rounds]

The two sides are timed side by side: every round times the Python digest and
then the C++ one (the order alternating from round to round), so that a load
that comes and goes slows both alike, and the ratio of each round is taken
from its own pair. Prints each round's times and the median ratio over the
rounds (default 9) with its range; exits 1 when the digests differ.
"""
import hashlib
import json
import math
import statistics
import subprocess
import sys
import timeit


class Frozen(tuple):
    """A frozen mapping: sorted (key, value) pairs."""


def freeze(value):
    if isinstance(value, dict):
        return Frozen(sorted((k, freeze(v)) for k, v in value.items()))
    if isinstance(value, list):
        return tuple(freeze(v) for v in value)
    return value


def canonical(value):
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("Canonical numbers must be finite")
        return 0.0 if value == 0 else value
    if isinstance(value, Frozen):
        return {"type": "mapping", "value": [[k, canonical(v)] for k, v in value]}
    if isinstance(value, dict):
        return {"type": "mapping", "value": [[k, canonical(value[k])] for k in sorted(value)]}
    if isinstance(value, tuple):
        return {"type": "tuple", "value": [canonical(v) for v in value]}
    if isinstance(value, list):
        return {"type": "list", "value": [canonical(v) for v in value]}
    raise TypeError("Unsupported canonical value: " + type(value).__name__)


def semantic_digest(value):
    text = json.dumps(canonical(value), sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False, allow_nan=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def cache_key_value():
    params = {}
    for i in range(30):
        key = "param_%d" % i
        kind = i % 5
        if kind == 0:
            params[key] = "value text %d" % i
        elif kind == 1:
            params[key] = i * 7
        elif kind == 2:
            params[key] = i * 0.25
        elif kind == 3:
            params[key] = i % 2 == 0
        else:
            params[key] = [i, "x", None]
    upstream = tuple(chr(ord("a") + i) * 64 for i in range(4))
    return {"node_type": "image_resize", "params": freeze(params),
            "upstream": upstream, "version": 3}


CASES = (("BM_SemanticDigest", "frozen parameters (text reused)"),
         ("BM_SemanticDigestCold", "plain parameters (written every time)"))


def python_seconds(value, seconds=0.3):
    """Wall seconds per digest, the mean over about `seconds` of digests, as
    the C++ side measures (its real time over --benchmark_min_time)."""
    number = 1000
    while True:
        elapsed = timeit.timeit(lambda: semantic_digest(value), number=number)
        if elapsed >= seconds:
            return elapsed / number
        number = max(number * 2, int(number * seconds / max(elapsed, 1e-9) * 1.1))


def cpp_seconds(binary):
    """Seconds per digest of each C++ case, by benchmark name."""
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.3",
                          "--benchmark_filter=^(%s)$" % "|".join(name for name, _ in CASES)],
                         check=True, capture_output=True, text=True).stdout
    seconds = {}
    for result in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[result["time_unit"]]
        seconds[result["name"]] = result["real_time"] * scale
    return seconds


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 9
    value = cache_key_value()
    ours = subprocess.run([binary, "--print_digest"], check=True, capture_output=True, text=True).stdout.strip()
    if ours != semantic_digest(value):
        print("the digests differ: c++ %s, python %s" % (ours, semantic_digest(value)))
        return 1
    ratios = {name: [] for name, _ in CASES}
    for round_number in range(rounds):
        if round_number % 2 == 0:
            python = python_seconds(value)
            cpp = cpp_seconds(binary)
        else:
            cpp = cpp_seconds(binary)
            python = python_seconds(value)
        line = "round %d: python %.2f us" % (round_number + 1, python * 1e6)
        for name, _ in CASES:
            ratios[name].append(python / cpp[name])
            line += ", %s %.2f us (%.1f)" % (name, cpp[name] * 1e6, python / cpp[name])
        print(line)
    for name, label in CASES:
        values = ratios[name]
        print("c++ digest, %s: median ratio (python / c++) %.1f over %d rounds, range %.1f .. %.1f"
              % (label, statistics.median(values), rounds, min(values), max(values)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
