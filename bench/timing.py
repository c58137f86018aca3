"""What the paired benchmarks share: one run of a program, timed."""
import os
import sys
import time


def run(argv):
    """Runs argv (a path, no shell) and returns its wall time in ns; exits on a failure."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)}: status {status}")
    return elapsed
