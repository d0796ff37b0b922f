"""The preflight records, the suggested models and the sizing of a model on a GPU, against the worked
figures of the sizing rules."""

import pytest

from pelk_gpu import preflight as pf

GPU24 = pf.Gpu(0, "GPU", 24_000_000_000, 20_000_000_000, (8, 0), "580.65", (13, 0))


def model(**fields):
    base = dict(repo="o/m", name="m", config={}, bf16=0, lin=0, other=0, moe=False, kv_token=0, max_len=0)
    return pf.Model(**{**base, **fields})


@pytest.mark.parametrize("n, want", [(0, "0.0 GB"), (1746942600, "1.7 GB"), (55563022432, "55.6 GB"),
                                     (1073741824, "1.1 GB")])
def test_gb_is_decimal_gigabytes(n, want):
    assert pf.gb(n) == want


def test_records_and_constants():
    r = pf.Refusal("no room")
    assert (r.what, r.fix, str(r)) == ("no room", "", "no room")
    a, b = model(), model()
    a.files.append(("x", 1))
    assert b.files == []
    s, t = pf.Settings(), pf.Settings()
    s.env["A"] = "1"
    s.notes.append("n")
    s.given["x"] = True
    assert (t.env, t.notes, t.given) == ({}, [], {})
    assert (t.util, t.eager, t.layout) == (0.0, True, "mma12")
    assert pf.CTX == pf.NON_KV > pf.HEADROOM
    assert list(pf.MIN_DRIVER.values()) == ["550", "560", "570", "575", "580"] and (12, 5) not in pf.MIN_DRIVER
    assert len(pf.PARSERS) == 31 and list(pf.PARSERS)[0] == "qwen3_5" and list(pf.PARSERS)[-1] == "step3p7"
    assert model(config={"text_config": {"a": 1}}).text == {"a": 1}
    assert model(config={"text_config": {}, "a": 2}).text == {"text_config": {}, "a": 2}


def test_ladders():
    assert list(pf.LADDERS) == ["qwen", "gemma", "granite", "lfm", "nemotron", "minicpm", "llama", "mistral"]
    for rungs in pf.LADDERS.values():
        for name, config in rungs:
            m = pf.ladder_model(name)
            assert isinstance(m, pf.Model) and m.repo == name and m.lin > 0 and m.kv_token > 0
            if "safetensors_bytes" in config:
                assert m.bf16 == config["safetensors_bytes"]
            assert len(config.get("layer_types", [0] * config["num_hidden_layers"])) == config["num_hidden_layers"]
    m = pf.ladder_model("Qwen/Qwen3.5-9B")
    assert (m.bf16, m.config["linear_num_value_heads"]) == (19306310880, 32)
    assert pf.ladder_model("qwen/qwen3.5-9b") is None
    llama = pf.ladder_model("meta-llama/Llama-3.1-8B-Instruct")
    assert llama.bf16 == llama.lin + llama.other > 0
    assert len(pf.LADDERS["nemotron"][1][1]["layers_block_type"]) == 52
    pattern = pf.LADDERS["nemotron"][0][1]["hybrid_override_pattern"]
    assert (len(pattern), pattern.count("M"), pattern.count("-"), pattern.count("*")) == (42, 21, 17, 4)
    assert all(pf.ladder_model(name) for name in pf.COMMON)
    assert list(pf._cfg("x", 1, 2, 3, 4, 5, 6, 7, True, 8, 0)) == [
        "model_type", "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
        "num_key_value_heads", "head_dim", "vocab_size", "tie_word_embeddings", "max_position_embeddings"]
    assert pf._cfg("x", 1, 2, 3, 4, 5, 6, 7, True, 8, None, head_dim=9)["head_dim"] == 9


DENSE = {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
         "head_dim": 16, "intermediate_size": 128, "vocab_size": 100, "tie_word_embeddings": True,
         "max_position_embeddings": 2048}


def test_model_of():
    m = pf.model_of("org/name/", DENSE)
    assert (m.name, m.bf16, m.lin, m.other, m.max_len) == ("name", 147456 + 12800, 147456, 12800, 2048)
    assert m.kv_token == 2 * 2 * 2 * 2 * 16 and (m.kv_window, m.window) == (0, 0)
    assert (m.tables, m.buffer) == (12800, 4 * 128 * 64)
    # a measured size smaller than the count: it wins
    small = pf.model_of("o/n", DENSE, bf16=1000)
    assert (small.bf16, small.lin, small.other, small.tables) == (1000, 1000, 0, 0)
    # nothing to read of the KV cache
    unread = pf.model_of("o/n", {k: v for k, v in DENSE.items()
                                 if k not in ("num_attention_heads", "num_key_value_heads", "head_dim")})
    assert (unread.kv_token, unread.kv_window, unread.window) == (0, 0, 0)
    # a sliding window without sliding layers keeps window 0
    assert pf.model_of("o/n", {**DENSE, "sliding_window": 512}).window == 0
    sliding = pf.model_of("o/n", {**DENSE, "sliding_window": 512, "layer_types": ["sliding_attention", "full_attention"]})
    assert (sliding.kv_window, sliding.window) == (sliding.kv_token // 2, 512 + pf.BATCH)
    assert pf.model_of("o/n", {**DENSE, "max_position_embeddings": None}).max_len == 0
    # the tie flag comes down from the whole configuration unless the text part has its own
    inner = {k: v for k, v in DENSE.items() if k != "tie_word_embeddings"}
    assert pf.model_of("o/n", {"text_config": inner, "tie_word_embeddings": True}).other == 12800
    assert pf.model_of("o/n", {"text_config": {**inner, "tie_embedding": False},
                               "tie_word_embeddings": True}).other == 25600
    assert pf.table_bytes({**DENSE, "hidden_size": 1000}) == 0
    assert pf.table_bytes({**DENSE, "hidden_size": 2880}) == pf._tables({**DENSE, "hidden_size": 2880})
    assert pf._experts({"num_experts": 0, "num_local_experts": 8}) == 8
    assert pf.buffer_bytes({**DENSE, "num_experts": 1, "moe_intermediate_size": 4096}) == 4 * 128 * 64
    assert pf.buffer_bytes({**DENSE, "num_experts": 4, "moe_intermediate_size": 64}) == 4 * 256 * 64
    assert pf.buffer_bytes({}) == 0


def test_mamba2():
    assert pf.mamba2(pf.ladder_model("nvidia/NVIDIA-Nemotron-3-Nano-4B-BF16"))
    assert not pf.mamba2(pf.ladder_model("Qwen/Qwen3.5-4B"))
    assert not pf.mamba2(model(config={"hybrid_override_pattern": "M-", "num_hidden_layers": 2}))


@pytest.mark.parametrize("dtype, given, refused", [
    ("bf16", None, False), ("f16", {"dtype": "BFloat16"}, False), ("f16", {"dtype": "bf16"}, False),
    ("f16", {"dtype": "float16"}, True), ("f16", None, True), ("f16", {}, True)])
def test_check_dtype(dtype, given, refused):
    m = model(dtype=dtype)
    if not refused:
        pf.check_dtype(m, given)
        return
    with pytest.raises(pf.Refusal) as e:
        pf.check_dtype(m, given)
    assert e.value.what == "m is stored in float16, and Pelk packs bfloat16 weights"
    assert "  -- --dtype bfloat16  " in e.value.fix


def test_need_and_kv():
    m = model(kv_token=131072)
    assert pf.need(5_000_000_000, m, GPU24, 4096) == 7404087903
    w = model(kv_token=131072, kv_window=65536, window=9216)
    assert pf.kv_need(w, 100) == 131072 * 100
    assert pf.kv_need(w, 23552) == 2 ** 31
    both = model(kv_token=65536, kv_window=65536, window=9216)
    cases = [(w, 2 ** 30, 8192), (w, 2 ** 31, 23552), (both, 2 ** 31, 1073741824), (both, 2 ** 20, 16),
             (w, 0, 0), (w, -5, 0), (model(), 2 ** 40, 0), (w, 131072 * 9216, 9216), (m, 2 ** 30, 8192)]
    assert [pf.kv_fit(x, room) for x, room, _ in cases] == [want for _, _, want in cases]


def test_weights_and_footprint():
    m = model(lin=14_000_000_000, tables=1_000_000_000, other=2_000_000_000, bf16=16_000_000_000)
    assert pf.weights_on_gpu(m, "mma") == pytest.approx(11286061273.6)
    assert pf.weights_on_gpu(m, "mma12") == pytest.approx(12448561273.6)
    bare = model(bf16=16_000_000_000)
    assert pf.weights_on_gpu(bare, "mma") == pf.weights_on_gpu(bare, "mma12") == pytest.approx(11090122547.2)
    assert pf.weights_on_gpu(model(saved=True, bf16=100, buffer=10), "mma") == 110 + pf.EXTRA
    w, n = pf.footprint(m, GPU24)
    assert (w, n) == (11286061273, pf.need(pf.weights_on_gpu(m, "mma"), m, GPU24))
    assert pf.footprint(m, GPU24, []) == (w, n)
    assert pf.footprint(m, GPU24, ["mma12"])[0] == 12448561273


@pytest.mark.parametrize("cc, total, moe, want", [
    ((8, 0), 17 * pf.GiB, False, "mma"), ((8, 0), 18 * pf.GiB, False, "mma12"), ((8, 9), 18 * pf.GiB, False, "mma"),
    ((8, 6), 18 * pf.GiB, True, "mma"), ((8, 6), 18 * pf.GiB, False, "mma12"),
    ((8, 0), 10 * pf.GiB, False, "mma12"),  # neither fits: the GPU decides
])
def test_layout_for(cc, total, moe, want):
    assert pf.layout_for(cc, 20_000_000_000, 2_000_000_000, total, moe) == want


def test_layout_for_big_exactly_fitting():
    room = 17_050_000_000
    assert pf.layout_for((8, 0), 20_000_000_000, 2_000_000_000, room + 2 * pf.GiB) == "mma12"


@pytest.mark.parametrize("v, want", [
    ("32k", 32000.0), ("32K", 32768.0), ("2M", 2097152.0), ("1.5m", 1500000.0), (" 7 ", 7.0), (8192, 8192.0),
    ("1e3", None), ("-5", None), ("12 k", None), ("8g", None), ("3.", None), (".5", None), ("", None)])
def test_number(v, want):
    assert pf.number(v) == want
