"""The package's shares of the lossless cache's two extra memories (`store_percent`, `second_percent`)
over the cases that the engine's `kv_shares` is held to as well (tests/fixtures/kv_shares_cases.json).
A case marked "differs" gives each side its own result and says why; the package is held to its own."""

import json
import sys

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import vllm_cache as C  # noqa: E402

ERRORS = {"KeyError": KeyError}
CASES = json.loads((ROOT / "tests" / "fixtures" / "kv_shares_cases.json").read_text())["cases"]


def meta_of(case):
    """The tables' meta as the package's calibration writes it; a null worst is a store without it."""
    store = {"hard": case["hard"]}
    if case["worst_chunks_per_layer_leaf"] is not None:
        store["worst_chunks_per_layer_leaf"] = case["worst_chunks_per_layer_leaf"]
    meta = {"heads": case["heads"], "layers": case["layers"]}
    if case["worst_chunks_per_layer_leaf"] is not None or case["hard"]:
        meta["store"] = store
    return meta


def label(case):
    return "H{heads}-L{layers}-w{worst_chunks_per_layer_leaf}-hard{hard}".format(**case)


@pytest.mark.parametrize("case", CASES, ids=label)
def test_the_shares_of_the_shared_cases(case):
    own = {**{k: case[k] for k in ("store_percent", "second_percent")}, **case.get("package", {})}
    assert (C.leaf_bytes(case["heads"], C.free_bay(case["heads"])), C.free_bay(case["heads"])) == (
        case["leaf_bytes"], case["bay"])
    meta = meta_of(case)
    assert C.second_percent(meta) == own["second_percent"]
    if "raises" in own:
        with pytest.raises(ERRORS[own["raises"]]):
            C.store_percent(meta)
    else:
        assert C.store_percent(meta) == own["store_percent"]


def test_the_marks_are_real_differences():
    """Every case marked "differs" says why and gives the two sides results that are not the same; no
    other case carries a side's own result."""
    cases = 0
    for case in CASES:
        if "differs" not in case:
            assert "engine" not in case and "package" not in case, label(case)
            assert None not in (case["store_percent"], case["second_percent"]), label(case)
            continue
        cases += 1
        assert case["differs"].strip(), label(case)
        engine, package = case["engine"], case["package"]
        assert engine != package, label(case)
        for key in ("store_percent", "second_percent"):
            # a side's own result stands where the shared one is null, and only there
            assert (case[key] is None) == (key in engine), label(case)
            assert (case[key] is None) == (key in package or (key == "store_percent" and "raises" in package))
    assert cases >= 1
    assert {c["heads"] for c in CASES} >= {1, 64} and {bool(c["hard"]) for c in CASES} == {False, True}
