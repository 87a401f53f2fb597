"""bench/python: small objects read by 8 threads of one process, each with a file system
of its own, against 8 processes doing the same, interleaved; the median of the ratios of
their aggregate rates (threads / processes). Each of the 8 reads its own OBJECTS objects
of 1 KiB, ROUNDS times over, per run.
usage: bench_threads.py RUNS OBJECTS ROUNDS (OSS_* set, VREL_LIBRARY optional)
       bench_threads.py --worker INDEX OBJECTS ROUNDS   (one of the 8 processes)"""
import statistics
import subprocess
import sys
import threading
import time

import vrel

WORKERS = 8


def keys(index, objects):
    return [f"small/{index}/{number}" for number in range(objects)]


def read_all(fs, names, rounds):
    for _ in range(rounds):
        for name in names:
            assert len(fs.read_bytes(name)) == 1024


def worker(index, objects, rounds):
    """A process of the process run: ready, then reads when told to, then says done."""
    with vrel.FileSystem() as fs:
        names = keys(int(index), int(objects))
        read_all(fs, names, 1)   # connection made
        print("ready", flush=True)
        sys.stdin.readline()
        read_all(fs, names, int(rounds))
        print("done", flush=True)


def threads_run(systems, objects, rounds):
    threads = [threading.Thread(target=read_all, args=(fs, keys(i, objects), rounds)) for i, fs in enumerate(systems)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return WORKERS * objects * rounds / (time.perf_counter() - start)


def processes_run(objects, rounds):
    workers = [subprocess.Popen([sys.executable, __file__, "--worker", str(i), str(objects), str(rounds)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for i in range(WORKERS)]
    for process in workers:
        assert process.stdout.readline() == "ready\n"
    start = time.perf_counter()
    for process in workers:
        process.stdin.write("go\n")
        process.stdin.flush()
    for process in workers:
        assert process.stdout.readline() == "done\n"
    seconds = time.perf_counter() - start
    for process in workers:
        process.stdin.close()
        assert process.wait() == 0
    return WORKERS * objects * rounds / seconds


def main(runs, objects, rounds):
    runs, objects, rounds = int(runs), int(objects), int(rounds)
    systems = [vrel.FileSystem() for _ in range(WORKERS)]
    for index, fs in enumerate(systems):
        for name in keys(index, objects):
            fs.write_bytes(name, bytes(1024))
    threads_run(systems, objects, 1)   # connections made
    ratios = []
    for run in range(runs):
        if run % 2 == 0:
            threads, processes = threads_run(systems, objects, rounds), processes_run(objects, rounds)
        else:
            processes, threads = processes_run(objects, rounds), threads_run(systems, objects, rounds)
        ratios.append(threads / processes)
        print(f"run {run + 1}: 8 threads {threads:.0f} reads/s, 8 processes {processes:.0f} reads/s, "
              f"ratio {threads / processes:.3f}")
    for fs in systems:
        fs.close()
    print(f"threads / processes, median of {runs} runs: {statistics.median(ratios):.3f} "
          f"(spread {min(ratios):.3f} to {max(ratios):.3f}; target at least 0.9)")


if __name__ == "__main__":
    if sys.argv[1] == "--worker":
        worker(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
