"""The front ends when the GPU library answers a status: run by test_fronts_record.py in a child whose
library answers 3 ("a workspace that is too small") for every product, decode, pass, auxiliary call
and query, as PELK_GPU_STATUS tells it, while the workspace queries answer as usual.
"""
import pytest
import torch

import recorded_fronts as F

N, REC = F.N, F.REC
TEXT = "a workspace that is too small"


gpus = F.gpus  # the two-GPU double over fresh caches, as there


def test_a_status_names_the_c_function_and_leaves_gpu_0_current(gpus):
    assert N.error_string(3) == TEXT
    for name, call in F.front_ends(gpus).items():
        gpus.reset()
        _, error, calls = REC.of(call)
        assert type(error) is RuntimeError and str(error) == f"{F.c_name(name)}: {TEXT}", (name, error)
        assert [c.name for c in calls if not c.name.endswith("_workspace")] == [F.c_name(name)], name
        assert gpus.entered == [1] and gpus.current == 0, name
    with pytest.raises(RuntimeError, match=f"^hold: {TEXT}$"):
        N.hold(5)


def test_the_auxiliary_calls_return_their_status(gpus):
    p = F.Mma(True)
    x, y = torch.zeros(2, 256, dtype=torch.bfloat16), torch.zeros(2, 128, dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match=f"^aux_create: {TEXT}$"):
        N.aux_create(torch.zeros(1024, dtype=torch.uint8), 512)
    assert N.aux_part(77, 1) == (3, 0, 0)
    assert N.aux_reset(77) == 3 and N.aux_destroy(77) == 3
    assert N.mma12_aux_queue(77, 1, *p.arrays(), 128, 256) == 3
    assert N.mma12_aux_linear(77, 1, *p.arrays(), 128, 256, x, None, y, N.Blas()) == 3


@pytest.mark.parametrize("query", [N.mma_way, N.mma12_way, N.mma12_part_cus], ids=lambda q: q.__name__)
def test_a_failing_query_is_asked_again(query):
    N._way.cache_clear()
    N.mma12_part_cus.cache_clear()
    for _ in range(2):
        _, error, calls = REC.of(lambda: query(8086, 4096, 4096, 7))
        assert str(error) == f"{query.__name__}: {TEXT}" and len(calls) == 1

