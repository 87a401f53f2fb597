"""bench/python: a 64 MiB stored file read by the C library (c_reader, a C program linked
to libvrel) and through vrel.FileSystem.open(key).readinto(buffer), interleaved (C then
Python, Python then C, ...), and read() beside them; medians of the pairwise ratios.
usage: bench_read.py C_READER KEY LENGTH PAIRS (OSS_* set, VREL_LIBRARY optional)"""
import statistics
import subprocess
import sys
import time

import vrel


def main(c_reader, key, length, pairs):
    length, pairs = int(length), int(pairs)
    c = subprocess.Popen([c_reader, key, str(length)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def c_read():
        c.stdin.write("go\n")
        c.stdin.flush()
        return float(c.stdout.readline())

    with vrel.FileSystem() as fs:
        buffer = bytearray(length)

        def py_readinto():
            start = time.perf_counter()
            with fs.open(key) as file:
                got = file.readinto(buffer)
            seconds = time.perf_counter() - start
            assert got == length, got
            return seconds

        def py_read():
            start = time.perf_counter()
            with fs.open(key) as file:
                data = file.read()
            seconds = time.perf_counter() - start
            assert len(data) == length
            return seconds

        def one_copy():
            start = time.perf_counter()
            bytes(buffer)
            return time.perf_counter() - start

        for warm in (c_read, py_readinto, py_read):   # connections made, buffers touched
            warm()
        rows = []
        for pair in range(pairs):
            if pair % 2 == 0:
                c_s, into_s = c_read(), py_readinto()
            else:
                into_s, c_s = py_readinto(), c_read()
            read_s, copy_s = py_read(), one_copy()
            rows.append((c_s, into_s, read_s, copy_s))
            print(f"pair {pair + 1}: C {c_s * 1e3:.1f} ms, readinto {into_s * 1e3:.1f} ms, "
                  f"read() {read_s * 1e3:.1f} ms, one copy {copy_s * 1e3:.1f} ms")
    c.stdin.close()
    c.wait()
    into_ratios = [into_s / c_s for c_s, into_s, _, _ in rows]
    read_ratios = [read_s / (into_s + copy_s) for _, into_s, read_s, copy_s in rows]
    median = statistics.median
    print(f"medians: C {median(r[0] for r in rows) * 1e3:.1f} ms, readinto {median(r[1] for r in rows) * 1e3:.1f} ms, "
          f"read() {median(r[2] for r in rows) * 1e3:.1f} ms, one copy {median(r[3] for r in rows) * 1e3:.1f} ms; "
          f"readinto/C spread {min(into_ratios):.3f}..{max(into_ratios):.3f}")
    # One "ratio NAME VALUE TARGET" line per target, as the other benchmarks print them.
    for name, value, target in (("python_readinto_over_c", median(into_ratios), 1.10),
                                ("python_read_over_readinto_and_one_copy", median(read_ratios), 1.10)):
        print(f"ratio {name} {value:.3f} {target:.2f}{'' if value <= target else '  MISSED'}")


if __name__ == "__main__":
    main(*sys.argv[1:])
