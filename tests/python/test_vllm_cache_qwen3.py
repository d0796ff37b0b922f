"""A tiny seeded Qwen3 whose attention runs through the lossless cache's back end (transformers'
attention-function registry routes each layer's new keys and values into `do_kv_cache_update` and
`forward`, the model keeping no cache of its own): its prompt logits stay within bf16's own distance
of transformers' run, and its greedy tokens equal transformers' on every clear step."""

import sys

import pytest
import torch

from tests.conftest import ROOT
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)
from tests.fixtures.tiny_models import make_tiny_model

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.vllm_kv_driver import Driver, Request, reset_cache, write_tables  # noqa: E402

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")

PROMPT, DECODES = 40, 8


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    import transformers
    path = make_tiny_model("qwen3", tmp_path_factory.mktemp("qwen3"), seed=3)
    load = transformers.AutoModelForCausalLM.from_pretrained
    return (load(path, dtype=torch.bfloat16, attn_implementation="eager").eval(),
            load(path, dtype=torch.float32, attn_implementation="eager").eval())


def greedy(model, ids, n):
    with torch.no_grad():
        out = model(ids)
        logits = [out.logits[0]]
        past, tok = out.past_key_values, out.logits[0, -1].argmax()
        for _ in range(n):
            out = model(tok.view(1, 1), past_key_values=past)
            past = out.past_key_values
            logits.append(out.logits[0])
            tok = out.logits[0, -1].argmax()
    return logits


def test_tiny_qwen3_through_the_back_end(lib, qwen3, tmp_path):
    import transformers
    bf16, fp32 = qwen3
    cfg = bf16.config
    shape = (cfg.num_attention_heads, cfg.num_key_value_heads, cfg.head_dim)
    fakevllm.reset()
    reset_cache()
    try:
        d = Driver(write_tables(tmp_path / "t.npz", [shape] * cfg.num_hidden_layers), [shape] * cfg.num_hidden_layers,
                   blocks=8, mml=128, batched=64, seqs=4)
        step = {}

        def attend(module, query, key, value, attention_mask, scaling=None, dropout=0.0, **kw):
            i = module.layer_idx
            # [tokens, heads, D] with the strides vLLM's reshape gives (one head keeps stride D too)
            q, k, v = (torch.empty(t.shape[2], t.shape[1], t.shape[3], dtype=t.dtype).copy_(t[0].transpose(0, 1))
                       for t in (query, key, value))
            layer, impl, cache = d.layers[i], d.impls[i], d.caches[i]
            impl.do_kv_cache_update(layer, k, v, cache, step["slots"])
            out = torch.empty_like(q)
            impl.forward(layer, q, k, v, cache, step["md"], out)
            return out.unsqueeze(0), None

        transformers.AttentionInterface.register("pelk_kv", attend)
        bf16.set_attn_implementation("pelk_kv")
        ids = torch.randint(0, cfg.vocab_size, (1, PROMPT), generator=torch.Generator().manual_seed(0))
        blocks, ours, pos = [1, 2, 3, 4, 5, 6, 7], [], 0
        tokens = ids
        with torch.no_grad():
            for n in [PROMPT] + [1] * DECODES:
                req = [Request(blocks, pos, n)]
                cm = d.common(req)
                step["slots"], step["md"] = d.slots(req, cm.block_table_tensor), d.builder.build(0, cm)
                out = bf16(tokens, position_ids=torch.arange(pos, pos + n).view(1, -1), use_cache=False)
                ours.append(out.logits[0])
                pos += n
                tokens = out.logits[0, -1].argmax().view(1, 1)
        bf16.set_attn_implementation("eager")
    finally:
        reset_cache()
        fakevllm.reset()
    theirs, exact = greedy(bf16, ids, DECODES), greedy(fp32, ids, DECODES)
    own = (theirs[0].float() - exact[0]).abs().max()  # bf16's own distance from float32
    assert (ours[0].float() - theirs[0].float()).abs().max() <= 2 * own + 1e-3
    clear = 0
    for o, t, e in zip(ours[1:], theirs[1:], exact[1:]):
        top = e[-1].topk(2).values
        if top[0] - top[1] > 4 * own:  # a step whose greedy token bf16's rounding cannot change
            clear += 1
            assert o[-1].argmax() == t[-1].argmax()
    assert clear >= 1
