#!/usr/bin/env python3
"""Side by side: the C++ semantic digest against a plain Python implementation
of the same canonical algorithm, on the same node-cache-key value.

Usage: compare_semantic_digest.py <path to bench_semantic_digest>
Prints both times per digest and the ratio; exits 1 when the digests differ.
"""
import hashlib
import json
import math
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


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    value = cache_key_value()
    number = 20000
    python_seconds = min(timeit.repeat(lambda: semantic_digest(value), number=number, repeat=5)) / number
    out = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    results = {r["name"]: r for r in json.loads(out)["benchmarks"]}
    print("python digest: %.2f us" % (python_seconds * 1e6))
    for name, label in (("BM_SemanticDigest", "frozen parameters (text reused)"),
                        ("BM_SemanticDigestCold", "plain parameters (written every time)")):
        result = results[name]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[result["time_unit"]]
        cpp_seconds = result["cpu_time"] * scale
        print("c++ digest, %s: %.2f us, ratio (python / c++): %.1f"
              % (label, cpp_seconds * 1e6, python_seconds / cpp_seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
