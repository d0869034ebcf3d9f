"""Process memory for the benchmarks: peak RSS growth of a call, native allocations included.

A helper module, imported by the benchmark scripts (running it measures nothing).
"""
import ctypes
import gc
import resource
import time


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM), 0 where it is missing."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Resets the process's peak RSS (VmHWM) to its current RSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def rss_kib_from_here():
    """The resident size now in KiB, with the peak reset to it, so a later peak counts from here."""
    gc.collect()
    reset_peak()
    return status_kib("VmRSS")


def peak_rss_kib():
    """The peak resident size in KiB since the last reset (the process maximum where no reset)."""
    return status_kib("VmHWM") or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measured(fn, repeat=1, min_seconds=0.0):
    """(result of the last run, best seconds, peak RSS growth in bytes of the first run).

    Runs fn `repeat` times, and more while the runs together have taken less than `min_seconds`:
    the best of a few runs of a short call still swings with the machine.
    `measured.cpu` holds the process CPU seconds (all threads) of the best run: on a busy machine
    wall time says little about a kernel that spreads over threads."""
    best, growth, result, spent, k = float("inf"), 0, None, 0.0, 0
    while k < repeat or spent < min_seconds:
        result = None
        gc.collect()
        can_reset = reset_peak()
        before = status_kib("VmRSS")
        start, cpu = time.perf_counter(), time.process_time()
        result = fn()
        elapsed = time.perf_counter() - start
        spent += elapsed
        if elapsed < best:
            best, measured.cpu = elapsed, time.process_time() - cpu
        if k == 0:
            growth = max(0, (status_kib("VmHWM") if can_reset else status_kib("VmRSS")) - before) * 1024
        k += 1
    return result, best, growth


def measured_trimmed(fn, repeat=3):
    """measured() after handing freed memory back to the system, so that one side does not grow
    into pages the other side left behind."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    return measured(fn, repeat)
