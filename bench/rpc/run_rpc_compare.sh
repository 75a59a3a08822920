#!/usr/bin/env bash
# Runs both sides of the RPC comparison with the same loads in one run, alternating: kova, the
# reference, kova, the reference... (repetitions, default 3), and prints the ratios of the
# medians over the repetitions: unary p50 (target: kova at most 0.5x the reference), p99 beside
# it, CPU per call of both processes, Watch messages/s (target: kova at least 2x), and kova
# against the raw asio echo (target: p50 within 3x).
#   bench/rpc/run_rpc_compare.sh [build dir] [repetitions]     (default: build 3)
set -euo pipefail
build="${1:-build}"
repetitions="${2:-3}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
if [ ! -x "$build/bench/grpc_echo_bench" ]; then
  echo "grpc_echo_bench not built (libgrpc++-dev / protobuf-compiler-grpc missing)" >&2
fi
for r in $(seq "$repetitions"); do
  "$build/bench/rpc_echo_bench" --benchmark_format=json --benchmark_out="$out/kova-$r.json" >/dev/null
  if [ -x "$build/bench/grpc_echo_bench" ]; then
    "$build/bench/grpc_echo_bench" --benchmark_format=json --benchmark_out="$out/ref-$r.json" >/dev/null
  fi
done
/usr/bin/python3 - "$out" <<'PY'
import glob, json, statistics, sys

def medians(pattern):
    """Every run of the files matching pattern, by name: each figure the median over the runs."""
    runs = {}
    for path in sorted(glob.glob(pattern)):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred"):
                runs.setdefault(b["name"], []).append(b)
    return {name: {key: statistics.median([r[key] for r in rs if key in r]) for key in rs[0]
                   if isinstance(rs[0][key], (int, float))}
            for name, rs in runs.items()}

kova = medians(sys.argv[1] + "/kova-*.json")
ref = medians(sys.argv[1] + "/ref-*.json")
print(f"medians of {len(glob.glob(sys.argv[1] + '/kova-*.json'))} interleaved repetitions")
names = ["tcp", "unix", "tls"]
print("unary, one call in flight (us)")
print(f"{'transport':9} {'size':>5} {'kova p50':>9} {'ref p50':>8} {'ratio':>6} {'kova p99':>9} {'ref p99':>8} "
      f"{'kova cpu c/s':>13} {'ref cpu c/s':>12}")
for t in range(3):
    for size in (64, 1024):
        k = kova.get(f"KovaUnary/{t}/{size}/min_time:1.000/real_time")
        r = ref.get(f"GrpcUnary/{t}/{size}/min_time:1.000/real_time")
        if not k:
            continue
        ratio = f"{k['p50_us'] / r['p50_us']:.2f}" if r else "-"
        rp50 = f"{r['p50_us']:.1f}" if r else "-"
        rp99 = f"{r['p99_us']:.1f}" if r else "-"
        rcpu = f"{r['client_cpu_us']:.1f}/{r['server_cpu_us']:.1f}" if r else "-"
        print(f"{names[t]:9} {size:>5} {k['p50_us']:>9.1f} {rp50:>8} {ratio:>6} {k['p99_us']:>9.1f} {rp99:>8} "
              f"{k['client_cpu_us']:>6.1f}/{k['server_cpu_us']:<6.1f} {rcpu:>12}")
print("\nWatch, one stream (messages/s; ratio kova / reference)")
for t in range(3):
    for size in (64, 1024, 65536):
        r = ref.get(f"GrpcWatch/{t}/{size}/real_time")
        for flow in (0, 1):
            k = kova.get(f"KovaWatch/{t}/{size}/{flow}/real_time")
            if not k:
                continue
            kr = k["items_per_second"]
            rr = r["items_per_second"] if r else 0
            ratio = f"{kr / rr:.2f}" if rr else "-"
            print(f"{names[t]:5} {size:>6} B flow-control {'on ' if flow else 'off'} kova {kr:>10.0f} "
                  f"({k['bytes_per_second'] / 2**20:8.1f} MiB/s) ref {rr:>10.0f} ratio {ratio}")
print("\nkova unary against the raw asio echo of the same frame bytes (p50 us)")
for t, proto in ((0, "boost::asio::ip::tcp"), (1, "boost::asio::local::stream_protocol")):
    for size in (64, 1024):
        k = kova.get(f"KovaUnary/{t}/{size}/min_time:1.000/real_time")
        a = kova.get(f"RawAsioEcho<{proto}>/{size}/min_time:1.000/real_time")
        if k and a:
            print(f"{names[t]:5} {size:>5} kova {k['p50_us']:.1f} raw {a['p50_us']:.1f} ratio {k['p50_us'] / a['p50_us']:.2f}")
PY
