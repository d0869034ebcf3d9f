"""Timing for the benchmarks: wall time of a call, best of several, and cases run each in a fresh
interpreter so that one case's memory and caches never carry into the next.

A helper module, imported by the benchmark scripts beside process_memory.py (running it measures
nothing).
"""
import argparse
import gc
import os
import subprocess
import sys
import time

from process_memory import measured


def timed(fn):
    """(result, wall seconds) of one call of fn."""
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def seconds(fn):
    """Wall seconds of one call of fn, whose result is dropped inside the time, as when the call
    stands alone as a statement."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_seconds(fn, repeat):
    """The best of `repeat` seconds(fn): the machine may be busy with other work."""
    return min(seconds(fn) for _ in range(repeat))


def load_average():
    """The system's load averages as /proc/loadavg gives them, for the header of a report."""
    with open("/proc/loadavg") as f:
        return f.read().strip()


def fresh_process_lines(script, case):
    """The lines that `script case` prints, run in a fresh interpreter."""
    out = subprocess.run([sys.executable, script, case], capture_output=True, text=True, check=True)
    return out.stdout.strip().splitlines()


def run_case_or_main(run_case, main):
    """Runs the case named on the command line (a fresh process started by fresh_process_lines),
    or the whole benchmark where none is named (options only)."""
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        run_case(sys.argv[1])
    else:
        main()


# A case's line as the fresh process prints it and the report shows it: seconds, CPU seconds, peak
# RSS growth and a detail the case returns (what it found, for comparing the two sides).
CASE_COLUMNS = f"{'case':<40}{'seconds':>9}{'CPU s':>8}{'peak RSS growth':>18}  detail"


def print_measured_case(fn, repeat=1, min_seconds=0.0):
    """In the fresh process: measures fn (process_memory.measured, at least `repeat` runs and
    `min_seconds` in all) and prints the line that measured_case reads back."""
    detail, seconds, growth = measured(fn, repeat, min_seconds)
    print(f"{seconds:.3f} {measured.cpu:.3f} {growth} {detail}")


def measured_case(script, case):
    """(seconds, CPU seconds, peak RSS growth in bytes, detail) of `script case`, run in a fresh
    process that reports through print_measured_case."""
    seconds, cpu, growth, detail = fresh_process_lines(script, case)[-1].split(" ", 3)
    return float(seconds), float(cpu), int(growth), detail


def case_row(case, seconds, cpu, growth, detail):
    """A row under CASE_COLUMNS."""
    return f"{case:<40}{seconds:>9.3f}{cpu:>8.3f}{growth / 2**20:>14.1f} MiB  {detail}"


def best_in_turn(calls, at_least, min_seconds=1.0):
    """Each named call's best (wall seconds, CPU seconds, result): the calls of `calls` (a dict)
    run in turn until each has run `at_least` times and for `min_seconds` in all. This machine runs
    tens of percent slower for stretches of a few seconds: taking the calls in turn lets such a
    stretch fall on all of them alike, and each call's best run is one of a fast stretch."""
    best = {name: (float("inf"), 0.0, None) for name in calls}
    spent = dict.fromkeys(calls, 0.0)
    rounds = 0
    while calls and (rounds < at_least or min(spent.values()) < min_seconds):
        for name, call in calls.items():
            gc.collect()
            start, cpu = time.perf_counter(), time.process_time()
            result = call()
            elapsed = time.perf_counter() - start
            spent[name] += elapsed
            if elapsed < best[name][0]:
                best[name] = (elapsed, time.process_time() - cpu, result)
        rounds += 1
    return best


def scan_forms_in_turn(call_of, forms, at_least, min_seconds=1.0):
    """In the fresh process of one case: `call_of(form)` makes each form's call. Each form's first
    call gives its peak RSS growth; then the forms run in turn (best_in_turn, `min_seconds` of
    runs of each at least) and each form's best line is printed for best_of_fresh_forms, "FORM
    failed ERROR" for a form whose call raised."""
    runs, growth, failed = {}, {}, {}
    for form in forms:
        try:
            runs[form] = call_of(form)
            growth[form] = measured(runs[form])[2]
        except Exception as error:  # shown in the report instead of the form's time
            failed[form] = f"{type(error).__name__}: {error}".splitlines()[0]
            runs.pop(form, None)
    best = best_in_turn(runs, at_least, min_seconds)
    for form in forms:
        name = form.replace(" ", "_")  # one word on the line
        if form in failed:
            print(f"{name} failed {failed[form]}")
        else:
            seconds, cpu_seconds, detail = best[form]
            print(f"{name} {seconds:.6f} {cpu_seconds:.6f} {growth[form]} {detail}")


def best_of_fresh_forms(command, forms, rounds):
    """Each form's best (seconds, CPU seconds, peak RSS growth, detail) over `rounds` runs of
    `command` (a fresh process that calls scan_forms_in_turn), or the error of a form that failed."""
    best = {}
    for _ in range(rounds):
        out = subprocess.run(command, capture_output=True, text=True)
        if out.returncode != 0:
            lines = out.stderr.strip().splitlines() or ["failed"]
            return dict.fromkeys(forms, lines[-1])
        for line in out.stdout.strip().splitlines()[-len(forms):]:
            name, rest = line.split(" ", 1)
            form = name.replace("_", " ")
            if rest.startswith("failed "):
                best[form] = rest.removeprefix("failed ")
                continue
            seconds, cpu, growth, detail = rest.split(" ", 3)
            got = (float(seconds), float(cpu), int(growth), detail)
            if form not in best or (isinstance(best[form], tuple) and got[0] < best[form][0]):
                best[form] = got
    return {form: best[form] for form in forms}


def compare_forms_main(script, cases, references, run_case):
    """The command line of a benchmark that scans each case over several forms of one table and
    compares each form with its reference (`references`: form -> reference form). `--one
    CASE:FORM,FORM:ROWS:INNER` is the fresh process of one case, which calls run_case(case, forms,
    rows, inner); otherwise every chosen case runs --repeat times, each time in a fresh process
    that scans every form in turn, and each form's best and its ratio to its reference are printed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="30000")
    parser.add_argument("--cases", default=",".join(cases))
    parser.add_argument("--repeat", type=int, default=3,
                        help="fresh processes per case, each scanning every form in turn; each form's fastest is shown")
    parser.add_argument("--inner", type=int, default=3,
                        help="runs of each case within its process; the fastest is shown")
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        case, forms, rows, inner = args.one.split(":")
        run_case(case, forms.split(","), int(rows), int(inner))
        return
    chosen = args.cases.split(",")
    unknown = set(chosen) - set(cases)
    if unknown:
        parser.error(f"unknown cases {sorted(unknown)}")
    forms = list(dict.fromkeys([*references.values(), *references]))  # the references first
    print(f"load average: {load_average()}")
    print(CASE_COLUMNS)
    ratios = []
    for rows in (int(r) for r in args.rows.split(",")):
        for case in (c for c in cases if c in chosen):
            command = [sys.executable, os.path.abspath(script), "--one", f"{case}:{','.join(forms)}:{rows}:{args.inner}"]
            found = best_of_fresh_forms(command, forms, args.repeat)
            for form, got in found.items():
                label = f"{case} {rows // 1000}k {form}"
                print(case_row(label, *got) if isinstance(got, tuple) else f"{label:<40}  failed: {got}", flush=True)
            for form, reference in references.items():
                top, bottom = found[form], found[reference]
                if isinstance(top, tuple) and isinstance(bottom, tuple):
                    ratios.append((f"{case} {rows // 1000}k {form} / {reference}", top[0] / bottom[0]))
    print(f"\nratios (target <= 1.5x); load average now: {load_average()}")
    for label, value in ratios:
        print(f"  {label:<50}{value:6.2f}x{'' if value <= 1.5 else '  ABOVE TARGET'}")
