"""The operators pelk::vllm_linear, pelk::vllm_embed and pelk::vllm_logits on the simulated device:
their schemas and shapes under FakeTensorMode, and their roads (exact, decoded, packed) against
torch's own products and the library's documented product."""

import gc

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch._subclasses.fake_tensor import FakeTensorMode

from test_gpulib_mma import reference_linear
from test_kernels_calls import acts, weights
from tests.fixtures.gpu_library import lib  # noqa: F401 (a fixture)
from tests.python.vllm_standins import fresh, va  # noqa: F401 (fresh: autouse)
from vllm.model_executor.layers.linear import UnquantizedLinearMethod

G = va.g
BIG = 2 ** 63 - 1


@pytest.fixture(autouse=True)
def ops(lib):  # noqa: F811
    va._define()
    yield


def operand(w, kind="mma"):
    """(data, a, b, words) of w's rows padded to 64, packed in the given layout."""
    p = (G.pack_mma12 if kind == "mma12" else G.pack_mma)(va._zero_rows(w, va._padded(w.shape[0])))
    return (*va._arrays(p), va._words(p))


def bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


def script_way(monkeypatch, way, last=BIG):
    """The library's way query answering `way` for every size; returns the queries it received."""
    asked = []

    def answer(gpu, O, K, M):
        asked.append((O, K, M))
        return way, last
    monkeypatch.setattr(va._native, "mma_way", answer)
    monkeypatch.setattr(va._native, "mma12_way", answer)
    return asked


def record(monkeypatch, name):
    """Wraps the binding's function `name`, recording its arguments."""
    calls = []
    real = getattr(va._native, name)

    def f(*args):
        calls.append(args)
        return real(*args)
    monkeypatch.setattr(va._native, name, f)
    return calls


def test_the_schemas_as_torch_parses_them():
    for name, text in (("vllm_linear", va._LINEAR), ("vllm_embed", va._EMBED), ("vllm_logits", va._LOGITS)):
        assert str(getattr(torch.ops.pelk, name).default._schema) == "pelk::" + text
    assert str(torch.ops.pelk.vllm_linear.default._schema) == (
        "pelk::vllm_linear(Tensor x, Tensor data, Tensor a, Tensor b, int[] words, Tensor? bias, int out_features, "
        "bool exact) -> Tensor")


def test_define_twice_defines_once():
    lib0 = va._OPS[0]
    va._define()
    assert va._OPS == [lib0]


def test_a_clashing_definition_leaves_the_operators_undefined():
    va._OPS.clear()
    gc.collect()
    other = torch.library.Library("pelk", "FRAGMENT")
    other.define(va._EMBED)
    with pytest.raises(RuntimeError) as e:
        va._define()
    assert "vllm_embed" in str(e.value) and va._OPS == []
    del e, other
    gc.collect()


@pytest.mark.parametrize("op, args, shape, dtype", [
    ("vllm_linear", lambda t: (t([2, 7, 4096]), None, 11008, False), [2, 7, 11008], torch.bfloat16),
    ("vllm_linear", lambda t: (t([4096]), None, 11008, True), [11008], torch.bfloat16),
    ("vllm_embed", lambda t: (torch.zeros(3, 5, dtype=torch.int32), 2048 * 64, 2048), [3, 5, 2048], torch.bfloat16),
    ("vllm_logits", lambda t: (t([1, 7, 64]), None, 50304, 50257), [1, 7, 50257], torch.bfloat16),
])
def test_the_fakes_give_shapes_only(op, args, shape, dtype):
    with FakeTensorMode():
        def t(s):
            return torch.empty(s, dtype=torch.bfloat16)
        first, *rest = args(t)
        pack = (torch.empty(8, dtype=torch.uint8), torch.empty(8, dtype=torch.uint8), torch.empty(2, dtype=torch.int32))
        if op == "vllm_embed":
            out = torch.ops.pelk.vllm_embed(first, *pack, [1, 2, 3], *rest)
        elif op == "vllm_linear":
            out = torch.ops.pelk.vllm_linear(first, *pack, [1, 2, 3], rest[0], rest[1], rest[2])
        else:
            out = torch.ops.pelk.vllm_logits(first, *pack, [1, 2, 3], rest[0], rest[1], rest[2])
    assert list(out.shape) == shape and out.dtype == dtype and out.device == first.device


@pytest.mark.parametrize("kind", ["mma", "mma12"])
@pytest.mark.parametrize("road", ["decoded", "exact"])
def test_decoded_and_exact_roads_are_torch_s_product_bit_for_bit(monkeypatch, kind, road):
    w, x, b = weights(100, 128), acts(5, 128), acts(1, 100)[0]
    if road == "exact":
        va._BF16[:] = [UnquantizedLinearMethod()]
    y = torch.ops.pelk.vllm_linear(x, *operand(w, kind), b, 100, road == "exact")
    assert torch.equal(y, F.linear(x, w, b))


@pytest.mark.parametrize("kind", ["mma", "mma12"])
def test_the_packed_road_is_the_library_s_product(monkeypatch, kind):
    script_way(monkeypatch, G.GEMM)
    w, x, b = weights(128, 128), acts(9, 128), acts(1, 128)[0]
    y = torch.ops.pelk.vllm_linear(x.view(3, 3, 128), *operand(w, kind), b, 128, False)
    assert y.shape == (3, 3, 128)
    np.testing.assert_array_equal(bits(y.reshape(9, 128)), reference_linear(bits(x), bits(w), bits(b)))
    torch.testing.assert_close(y.reshape(9, 128), F.linear(x, w, b), rtol=2 ** -7, atol=2 ** -7)


def test_no_rows_asks_no_way(monkeypatch):
    asked = script_way(monkeypatch, G.GEMM)
    y = torch.ops.pelk.vllm_linear(acts(0, 64).view(0, 64), *operand(weights(64, 64)), None, 64, False)
    assert y.shape == (0, 64) and y.dtype == torch.bfloat16 and asked == []


def test_rows_to_a_multiple_of_64_the_bias_padded_and_the_output_cut(monkeypatch):
    script_way(monkeypatch, G.GEMM)
    products = record(monkeypatch, "mma_linear")
    w, x, b = weights(4100, 64), acts(2, 64), acts(1, 4100)[0]
    y = torch.ops.pelk.vllm_linear(x, *operand(w), b, 4100, False)
    (_, _, _, _, O, K, _, bias, out, way), = products
    assert (O, K, way) == (4160, 64, -1) and bias.shape == (4160,) and torch.equal(bias[:4100], b)
    assert torch.count_nonzero(bias[4100:]) == 0 and out.shape == (2, 4160)
    assert y.shape == (2, 4100) and y.is_contiguous()
    torch.testing.assert_close(y, F.linear(x, w, b), rtol=2 ** -7, atol=2 ** -7)


def test_one_token_without_a_batch_dimension():
    w, x = weights(64, 64), acts(1, 64)[0]
    y = torch.ops.pelk.vllm_linear(x, *operand(w), None, 64, False)
    assert y.shape == (64,) and torch.equal(y, F.linear(x, w))


def test_other_activations_are_refused_outside_exact_mode():
    x = acts(2, 64).to(torch.float16)
    with pytest.raises(RuntimeError, match=r"^pelk: bf16 activations, not torch\.float16$"):
        torch.ops.pelk.vllm_linear(x, *operand(weights(64, 64)), None, 64, False)
    va._BF16[:] = [UnquantizedLinearMethod()]  # exact mode hands x to vLLM's method, which answers for itself
    with pytest.raises(RuntimeError, match="same dtype"):
        torch.ops.pelk.vllm_linear(x, *operand(weights(64, 64)), None, 64, True)


@pytest.mark.parametrize("cc12, kind, way, given", [
    (False, "mma", G.GEMM, -1),
    (True, "mma", G.GEMM, G.GEMM_CC12),
    (True, "mma", G.X2, -1),
    (True, "mma12", G.GEMM, -1),
])
def test_the_way_handed_to_the_product(monkeypatch, cc12, kind, way, given):
    script_way(monkeypatch, way)
    products = record(monkeypatch, "mma12_linear" if kind == "mma12" else "mma_linear")
    monkeypatch.setattr(va._native, "mma_linear", lambda *a: products.append(a))
    monkeypatch.setattr(va._native, "mma12_linear", lambda *a: products.append(a))
    va._CC12[0] = cc12
    torch.ops.pelk.vllm_linear(acts(2, 64), *operand(weights(64, 64), kind), None, 64, False)
    assert products[0][-1] == given


@pytest.mark.parametrize("K, decoded", [(4096, False), (4112, True), (64, False), (80, True)])
def test_x1_runs_packed_only_where_k_is_a_multiple_of_64(monkeypatch, K, decoded):
    script_way(monkeypatch, G.X1)
    decodes = record(monkeypatch, "mma_unpack")
    products = record(monkeypatch, "mma_linear")
    w, x = weights(64, K), acts(1, K)
    y = torch.ops.pelk.vllm_linear(x, *operand(w), None, 64, False)
    assert (len(decodes), len(products)) == ((1, 0) if decoded else (0, 1))
    torch.testing.assert_close(y, F.linear(x, w), rtol=2 ** -7, atol=2 ** -7)


def test_a_small_scratch_is_left_as_it_is():
    w, x = weights(128, 64), acts(3, 64)
    small = torch.empty(100, dtype=torch.bfloat16)
    va._SCRATCH[torch.device("cpu")] = small
    assert torch.equal(torch.ops.pelk.vllm_linear(x, *operand(w), None, 128, False), F.linear(x, w))
    assert va._SCRATCH[torch.device("cpu")] is small and small.numel() == 100
    va._SCRATCH[torch.device("cpu")] = big = torch.empty(128 * 64 + 5, dtype=torch.bfloat16)
    assert torch.equal(torch.ops.pelk.vllm_linear(x, *operand(w), None, 128, False), F.linear(x, w))
    assert torch.equal(big[:128 * 64].view(128, 64), w)  # the decode went into the scratch


@pytest.mark.parametrize("before", [False, True])
def test_the_fresh_switch_is_back_after_an_error(monkeypatch, before):
    script_way(monkeypatch, G.GEMM)
    seen = []

    def failing(*args):
        seen.append(va._native.local.fresh)
        raise RuntimeError("mma_linear: the library failed")
    monkeypatch.setattr(va._native, "mma_linear", failing)
    monkeypatch.setattr(va._native.local, "fresh", before)
    with pytest.raises(RuntimeError, match="the library failed"):
        torch.ops.pelk.vllm_linear(acts(2, 64), *operand(weights(64, 64)), None, 64, False)
    assert seen == [True] and va._native.local.fresh is before


def test_words_tell_the_layout():
    data, a, b, words = operand(weights(64, 64))
    with pytest.raises(RuntimeError, match="the mma pack's parameters"):
        torch.ops.pelk.vllm_embed(torch.tensor([1]), data, a, b, words + [0, 0], 64, 64)


# ---- tables ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["mma", "mma12"])
@pytest.mark.parametrize("ids", [
    torch.tensor([[3, 0, 127], [5, 5, 64]]),
    torch.tensor([[3, 0, 127], [5, 5, 64]], dtype=torch.int32),
    torch.tensor([[3, 5], [0, 5], [127, 64]]).t(),  # not contiguous
    torch.tensor(7),
    torch.tensor([], dtype=torch.int64),
])
def test_embed_gathers_the_table_s_rows(kind, ids):
    w = weights(128, 64)
    out = torch.ops.pelk.vllm_embed(ids, *operand(w, kind), 128, 64)
    assert out.shape == (*ids.shape, 64) and torch.equal(out, F.embedding(ids.long(), w))


def test_no_ids_call_no_kernel(monkeypatch):
    monkeypatch.setattr(va._native, "mma_rows", lambda *a: pytest.fail("a kernel for no ids"))
    assert torch.ops.pelk.vllm_embed(torch.zeros(0, 4, dtype=torch.int64), *operand(weights(64, 64)), 64, 64).shape \
        == (0, 4, 64)


@pytest.mark.parametrize("way, imposed", [(G.DECODE, G.X1), (G.EARLY, G.X1), (G.GEMM, -1), (G.X1, -1),
                                          (G.PART, -1), (G.GEMM_CC12, -1)])
def test_logits_impose_x1_only_where_the_library_would_decode(monkeypatch, way, imposed):
    script_way(monkeypatch, way)
    products = []
    monkeypatch.setattr(va._native, "mma_linear", lambda *a: products.append(a))
    va._CC12[0] = True
    torch.ops.pelk.vllm_logits(acts(2, 64), *operand(weights(64, 64)), None, 64, 64)
    assert products[0][-1] == imposed


@pytest.mark.parametrize("vocab, rows", [(50257, 50304), (100, 128), (128, 128)])
def test_logits_cut_to_the_vocabulary_with_a_padded_bias(monkeypatch, vocab, rows):
    w, x, b = weights(vocab, 64), acts(2, 64), acts(1, vocab)[0]
    data, a, pb, words = operand(w) if rows == 128 else (torch.zeros(8, dtype=torch.uint8),) * 2 + (None, [1, 2, 3])
    products = record(monkeypatch, "mma_linear")
    if rows != 128:  # the product's arguments only: the library's product of so large a table is slow here
        monkeypatch.setattr(va._native, "mma_linear", lambda *a: (products.append(a), a[8].zero_()))
    y = torch.ops.pelk.vllm_logits(x.view(1, 2, 64), data, a, pb if pb is not None else a, words, b, rows, vocab)
    bias = products[0][7]
    assert bias.shape == (rows,) and torch.count_nonzero(bias[vocab:]) == 0 and torch.equal(bias[:vocab], b)
    assert (bias is b) == (rows == vocab) and y.shape == (1, 2, vocab) and y.is_contiguous()
    if rows == 128:
        torch.testing.assert_close(y[0], F.linear(x, w, b), rtol=2 ** -7, atol=2 ** -7)


def test_logits_of_no_tokens_and_of_other_activations(monkeypatch):
    asked = script_way(monkeypatch, G.GEMM)
    y = torch.ops.pelk.vllm_logits(acts(0, 64), *operand(weights(64, 64)), None, 64, 60)
    assert y.shape == (0, 60) and asked == []
    with pytest.raises(RuntimeError, match=r"^pelk: bf16 activations, not torch\.float16$"):
        torch.ops.pelk.vllm_logits(acts(2, 64).half(), *operand(weights(64, 64)), None, 64, 64)
