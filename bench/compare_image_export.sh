#!/usr/bin/env bash
# Side by side: our exports of a 4096 x 4096 picture against `vips copy` of the
# same picture to the same format and settings, in the same run.
#
#   bench/compare_image_export.sh [build folder]   (default: build)
#
# Our figure is the median of bench_image_export (the export includes embedding
# the workflow, the read-back check and the fsync). The vips figure is the
# median wall time of `vips copy` from the picture in vips' own uncompressed
# format (memory-mapped, so decoding costs nothing), process start included.
# Settings: PNG compression 6 (zlib's default) with vips' default row filter;
# JPEG quality 97 with 4:2:0 chroma subsampling (libjpeg's default, which ours
# uses); WebP quality 75, effort 4 (libwebp's defaults, which ours uses).
# Prints ratio = ours / vips: below 1 means we are faster.
set -euo pipefail

build=${1:-build}
bench="$build/bench/bench_image_export"
runs=${VIPS_RUNS:-3}
[ -x "$bench" ] || { echo "missing $bench: build the target bench_image_export first" >&2; exit 1; }
command -v vips >/dev/null || { echo "missing vips: run scripts/setup (package libvips-tools)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --write-input="$work/input.raw"
vips rawload "$work/input.raw" "$work/raw.v" 4096 4096 4
vips copy "$work/raw.v" "$work/input.v" --interpretation srgb
rm -f "$work/input.raw" "$work/raw.v"

"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/ours.json" >/dev/null

# Median wall time in milliseconds of `vips copy input.v <target>`.
vips_ms() {
  local target=$1 times=() start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    vips copy "$work/input.v" "$work/$target"
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

png_ms=$(vips_ms "out.png[compression=6]")
jpeg_ms=$(vips_ms "out.jpg[Q=97,subsample-mode=on]")
webp_ms=$(vips_ms "out.webp[Q=75,effort=4]")

python3 - "$work/ours.json" "$png_ms" "$jpeg_ms" "$webp_ms" <<'EOF'
import json
import sys

ours = {}
for entry in json.load(open(sys.argv[1]))["benchmarks"]:
    if entry.get("aggregate_name") == "median":
        ours[entry["run_name"].split("/")[0]] = entry["real_time"]
rows = [("PNG", "BM_ExportPng", float(sys.argv[2]), 1.5),
        ("JPEG q97", "BM_ExportJpeg97", float(sys.argv[3]), 1.0),
        ("WebP", "BM_ExportWebp", float(sys.argv[4]), 1.0)]
print(f"{'format':<10} {'ours ms':>9} {'vips ms':>9} {'ratio':>7}  target")
for name, key, vips, target in rows:
    mine = ours[key]
    ratio = mine / vips
    verdict = "ok" if ratio <= target else "SLOWER"
    print(f"{name:<10} {mine:9.0f} {vips:9.0f} {ratio:7.2f}  <= {target:.1f} {verdict}")
EOF
