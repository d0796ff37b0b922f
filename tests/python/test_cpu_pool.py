"""Where the host pool's threads run when pinned, read back from the system for each thread id,
and the caller's affinity restored after a batch. Each case runs in a fresh process, since the
list of host CPUs is read once per process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from cpu_oracle import PROBE

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="needs the host kernels' C interface built")

CHILD = textwrap.dedent("""
    import ctypes, json, os, sys
    cpus, threads, pin = json.loads(sys.argv[1])
    os.sched_setaffinity(0, cpus)
    lib = ctypes.CDLL(sys.argv[2])
    tids = (ctypes.c_int64 * threads)()
    first = (ctypes.c_int32 * threads)()
    count = (ctypes.c_int32 * threads)()
    before = sorted(os.sched_getaffinity(0))
    late = lib.pelk_pool_placement(ctypes.c_uint64(threads), pin, tids, first, count)
    print(json.dumps({
        "late": late, "caller": os.getpid(), "before": before, "after": sorted(os.sched_getaffinity(0)),
        "items": [[tids[i], first[i], count[i]] for i in range(threads)],
        # the workers are still alive and bound: ask the system for each one's mask
        "masks": {str(tids[i]): sorted(os.sched_getaffinity(tids[i])) for i in range(threads) if tids[i] != os.getpid()},
    }))
""")


def place(cpus, threads, pin):

    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([cpus, threads, pin]), str(PROBE)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def usable_cpus(n):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < n:
        pytest.skip(f"this machine gives this process {len(cpus)} CPUs, and the case needs {n}")
    return cpus[:n]


def test_pinned_workers_cycle_over_the_cpus_after_the_first():
    cpus = usable_cpus(4)
    got = place(cpus, 8, 1)
    assert got["late"] == 0
    items = {tid: (first, count) for tid, first, count in got["items"]}
    assert len(items) == 8, "every thread took one item"
    assert items[got["caller"]] == (cpus[0], 1), "the caller runs on the first CPU during the batch"
    assert got["after"] == got["before"] == cpus, "the caller's mask is restored"
    workers = sorted(got["masks"].values())
    want = sorted([[cpus[1 + k % 3]] for k in range(7)])  # workers 0-6 on the 2nd, 3rd, 4th, 2nd, ...
    assert workers == want


def test_unpinned_and_single_cpu_pools_bind_nothing():
    cpus = usable_cpus(2)
    got = place(cpus, 3, 0)
    assert all(count == 2 for _, _, count in got["items"])
    assert all(mask == cpus for mask in got["masks"].values())
    one = place(cpus[:1], 3, 1)
    assert all(mask == cpus[:1] for mask in one["masks"].values())
    assert one["after"] == cpus[:1]
