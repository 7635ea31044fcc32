"""The trace, read back: `make trace` boots a traced image, reads the kernel's ring out of
the guest and draws the timeline. The checks read the records, where serial lines cannot
say when something happened: the threads demo's two threads both run and take turns, each
sleep ends with its wake-up exactly on the tick it was due, the picture has one lane per
thread; a long put gives another process turns between its pieces; a fault ends only its
own process."""

import json
import os
import re
import subprocess

from nimbtest import BUILD, case, tool_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRACE = ["make", "--no-print-directory", "-s", "-C", ROOT, "BUILD=" + os.path.relpath(os.path.abspath(BUILD), ROOT),
         "trace"]


def make_trace(vm, image, until):
    """Runs `make trace` for the image until the line; returns the trace and the file prefix."""
    out = os.path.join(vm.workdir, image)
    proc = subprocess.run(TRACE + ["IMAGE=" + image, "UNTIL=" + until, "TRACE_OUT=" + out],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=vm.remaining(), env=tool_env())
    assert proc.returncode == 0, proc.stdout.decode(errors="replace")[-3000:]
    with open(out + ".trace.json") as f:
        trace = json.load(f)
    assert trace["dropped"] == 0 and trace["records"], (trace["dropped"], len(trace["records"]))
    return trace, out


def pid_named(trace, name):
    pids = {r["pid"] for r in trace["records"] if r["kind"] == "name" and r["name"] == name}
    assert len(pids) == 1, (name, pids)
    return pids.pop()


def of_kind(trace, kind, pid=None):
    return [r for r in trace["records"] if r["kind"] == kind and (pid is None or r["pid"] == pid)]


@case(image=None, timeout=300)
def trace_shows_the_threads_demo(vm):
    trace, out = make_trace(vm, "default", "threads: both done")
    pid = pid_named(trace, "threads")
    threads = [r["thread"] for r in of_kind(trace, "thread_start", pid)]
    assert len(threads) == 2, threads
    main, worker = threads
    # Both run, several times each, and each follows the other at least once.
    ins = [r["thread"] for r in of_kind(trace, "switch", pid)]
    assert ins.count(main) >= 5 and ins.count(worker) >= 5, ins
    pairs = set(zip(ins, ins[1:]))
    assert (main, worker) in pairs and (worker, main) in pairs, ins
    # Every sleep n made at tick t is due at t + n; it ends with its wake-up on exactly that
    # tick, and the thread's next turn comes no earlier. Sleeps due after the end are left.
    last_tick = trace["records"][-1]["tick"]
    records = trace["records"]
    sleeps = [r for r in of_kind(trace, "sleep", pid)]
    assert sum(1 for s in sleeps if s["thread"] == main) >= 5 and sum(1 for s in sleeps if s["thread"] == worker) >= 5
    for s in sleeps:
        assert s["due"] == s["tick"] + s["ticks_asked"], s
        if s["due"] > last_tick:
            continue
        after = records[records.index(s) + 1:]
        wake = next(r for r in after if r["kind"] == "wake" and r["thread"] == s["thread"])
        assert wake["tick"] == s["due"], (s, wake)
        turn = next(r for r in after if r["kind"] == "switch" and r["thread"] == s["thread"])
        assert turn["tick"] >= s["due"] and turn["n"] > wake["n"], (s, turn)
        # The sleep call's record comes at its end, once the handler has put the thread to
        # sleep (the hand-over follows): it began before the sleep record and ended after it.
        call = next(r for r in after if r["kind"] == "call" and r["thread"] == s["thread"])
        assert call["call"] == "sleep" and call["tsc"] <= s["tsc"] <= call["tsc"] + call["cycles"], (s, call)
    # The process ends with exit code 0 and the calls are named from the kernel's table.
    assert [r["code"] for r in of_kind(trace, "exit", pid)] == [0]
    assert {r["call"] for r in of_kind(trace, "call", pid)} >= {"put", "addThread", "sleep", "exit"}
    # The picture: a PNG, and an SVG with one lane for each thread that appears.
    with open(out + ".png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    with open(out + ".svg") as f:
        lanes = re.findall(r'id="lane-(\d+)-(\d+)"', f.read())
    seen = {(r["pid"], r["thread"]) for r in records if r["kind"] in ("switch", "thread_start")}
    assert sorted((int(p), int(t)) for p, t in lanes) == sorted(seen), (lanes, seen)


@case(image=None, timeout=300)
def trace_shows_long_put_pieces_and_a_fault_ending_one_process(vm):
    trace, _ = make_trace(vm, "longput", "longput: put returned 0")
    pid = [r["pid"] for r in of_kind(trace, "put_piece")]
    assert len(pid) >= 2000 and len(set(pid)) == 1, (len(pid), set(pid))
    pieces = of_kind(trace, "put_piece")
    first, last = pieces[0]["n"], pieces[-1]["n"]
    others = {r["pid"] for r in of_kind(trace, "switch") if first < r["n"] < last and r["pid"] not in (0, pid[0])}
    assert others, "no other process had a turn during the long put"

    trace, _ = make_trace(vm, "ufault_nullload", "pacer 2")
    victim, pacer = pid_named(trace, "nullload"), pid_named(trace, "pacer")
    faults = of_kind(trace, "fault")
    assert [(f["pid"], f["vector"]) for f in faults] == [(victim, 14)], faults
    assert [r["pid"] for r in of_kind(trace, "proc_end")] == [victim]
    # The faulting thread gives back what its process held a piece at a time, so other
    # threads may run before the process is gone; once it is, none of it runs again.
    after_fault = [r for r in trace["records"] if r["n"] > faults[0]["n"]]
    assert not any(r["pid"] == victim and r["kind"] == "call" for r in after_fault)
    end = of_kind(trace, "proc_end")[0]
    after = [r for r in trace["records"] if r["n"] > end["n"]]
    leave = next(r for r in after if r["kind"] == "switch")
    assert leave["why"] == "fault" and leave["from_pid"] == victim, leave
    assert any(r["kind"] == "switch" and r["pid"] == pacer for r in after)
    assert not any(r["pid"] == victim and r["kind"] == "switch" for r in after)
