"""The kernel front ends against the GPU library's own call record, each file in a child pytest.

recorded_fronts.py reads what every front end hands the library (argument counts and order, null
and real addresses, workspace sizes, counter areas, the stream last), its refusals, closures, device
switch and steady state, with every product answered 0 at once; recorded_statuses.py reads what a
library status turns into.
"""
import pathlib

import pytest

from pelk_gpu import _native as N
from tests.fixtures.gpu_record import BUILT, run_child

pytestmark = pytest.mark.skipif(not BUILT, reason="needs the simulator and the library built")
HERE = pathlib.Path(__file__).parent
WORKING = sorted(set(N._ARGS) | set(N._AUX))  # every function that does work, none of the queries


@pytest.mark.parametrize("child, statuses", [
    ("recorded_fronts.py", dict.fromkeys(WORKING, 0)),
    ("recorded_statuses.py", dict.fromkeys(WORKING + ["mma_way", "mma12_way", "mma12_part_cus"], 3)),
], ids=["answered", "statuses"])
def test_front_ends_against_the_record(tmp_path, child, statuses):
    code, output = run_child(HERE / child, tmp_path / "calls.txt", statuses)
    assert code == 0, output
