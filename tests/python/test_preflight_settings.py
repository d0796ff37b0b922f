"""The settings of a start: the memory share, context and why, the mode, layout, parsers, the
child's environment and the summary line, against the worked figures of the rules."""

import pytest

from pelk_gpu import preflight as pf

G = pf.GiB
DENSE = {"model_type": "llama", "hidden_size": 2048, "num_hidden_layers": 16, "num_attention_heads": 32,
         "num_key_value_heads": 8, "head_dim": 64, "intermediate_size": 8192, "vocab_size": 128256,
         "tie_word_embeddings": True, "max_position_embeddings": 131072}


def gpu(total=24, free=20, cc=(8, 0)):
    return pf.Gpu(0, "GPU", int(total * G), int(free * G), cc, "580.65", (13, 0))


def model(name="o/Llama-3.2-1B-Instruct", config=DENSE, **fields):
    m = pf.model_of(name, config)
    for k, v in fields.items():
        setattr(m, k, v)
    return m


def run(m=None, g=None, mode="serve", context=None, nvcc=True, environ=None, given=None, cc="", eager=True):
    return pf._settings(m or model(), g or gpu(), mode, context, nvcc, {} if environ is None else environ,
                        {} if given is None else given, cc, eager)


@pytest.mark.parametrize("free, want", [(20, 0.79), (22, 0.87), (24, 0.92)])
def test_share_of_free_memory(free, want):
    assert run(g=gpu(24, free)).util == want


def test_environment_and_notes():
    s = run(mode="run", nvcc=False, cc="/state/zigcc")
    assert s.max_seqs == 8 and s.env == {"VLLM_USE_FLASHINFER_SAMPLER": "0", "VLLM_NO_USAGE_STATS": "1",
                                         "CC": "/state/zigcc", "PELK_KV": "off", "PELK_LAYOUT": "mma12"}
    assert s.notes == ["PyTorch sampler (no CUDA toolkit)", "ziglang as the C compiler (no gcc)"]
    s = run(nvcc=False, environ={"VLLM_USE_FLASHINFER_SAMPLER": "", "DO_NOT_TRACK": "1", "CC": "gcc",
                                 "PELK_LAYOUT": " MMA "}, cc="/z")
    assert (s.max_seqs, s.env, s.notes, s.layout) == (0, {}, [], "mma")
    assert "PELK_KV" not in run(mode="run", given={"additional-config": "{}"}).env
    assert run(environ={"PELK_LAYOUT": "auto"}).layout == "mma12"
    saved = run(model(saved=True))
    assert "PELK_LAYOUT" not in saved.env


def test_several_gpus_leave_memory_to_the_user():
    huge = model(lin=400 * G, other=10 * G, bf16=410 * G)
    s = run(huge, given={"tensor-parallel-size": "2"})
    assert (s.notes, s.util, s.context, s.kv_tokens) == (["several GPUs: memory settings are yours"], 0.0, 0, 0)
    assert "PELK_LAYOUT" not in s.env
    with pytest.raises(pf.Refusal):
        run(huge, given={"tensor-parallel-size": True})
    with pytest.raises(pf.Refusal):
        run(huge, given={"pipeline-parallel-size": "1"})


def test_own_share_is_never_refused_nor_trimmed():
    huge = model(lin=40 * G, other=1 * G, bf16=41 * G)
    s = run(huge, mode="run", given={"gpu-memory-utilization": "0.8"})
    assert s.util == 0.8 and s.notes == ["memory use as you set it"]


def test_refusals():
    with pytest.raises(pf.Refusal) as a:
        run(model(lin=40 * G, other=1 * G, bf16=41 * G))
    assert a.value.what.startswith("Llama-3.2-1B-Instruct needs about ") and "4,096-token chat" in a.value.what
    assert a.value.fix == ""
    # fits the free memory, but the 92% share holds too little KV cache
    m = model()
    share_room = (0.92 * 24 * G - int(pf.weights_on_gpu(m, "mma12")) - pf.NON_KV) * pf.KV_FIT
    m.kv_token = int(share_room / 4096 * 1.01)
    with pytest.raises(pf.Refusal) as b:
        run(m, g=gpu(24, 24))
    assert "need more than the 92% of this GPU's memory that vLLM uses (23.7 GB); your GPU has 25.8 GB free" \
        in b.value.what
    with pytest.raises(pf.Refusal) as c:
        run(model(max_len=32768), context=65536)
    assert c.value.what.endswith("'s own window is 32,768 tokens, and --context 65,536 is more")
    assert c.value.fix == "Use --context 32,768 or less"
    with pytest.raises(pf.Refusal) as d:
        run(model(max_len=0), context=10_000_000)
    assert d.value.what.startswith("a 10,000,000-token context needs more memory than is free: at most ")
    assert d.value.fix.startswith("Use --context ") and d.value.fix.endswith(" or less")


@pytest.mark.parametrize("max_len, context, why", [
    (32768, 32768, "the model's own limit"), (49152, 49152, "the model's own limit"),
    (65536, 49152, "the most that fits"), (0, 49152, "the most that fits")])
def test_context_from_the_room(max_len, context, why, monkeypatch):
    m = model(max_len=max_len)
    monkeypatch.setattr(pf, "kv_fit", lambda m, room: 50000)
    s = run(m)
    assert (s.kv_tokens, s.context, s.context_why) == (50000, context, why)


def test_context_asked_or_set():
    assert (run(context=6000).context, run(context=6000).context_why) == (6000, "as you asked")
    for text, want in [("8k", 8000), ("32K", 32768)]:
        s = run(given={"max-model-len": text})
        assert (s.context, s.context_why) == (want, "as you set it")
    blind = run(model(kv_token=0))
    assert blind.context == 0 and blind.notes == ["context: vLLM's choice (the config does not say enough to size it)"]


def test_least_window_follows_a_small_request():
    m = model()
    small = run(m, context=2048)
    assert small.needs == pf.footprint(m, gpu(), ["mma12", "mma"], 2048)[1]
    assert run(m, context=16384).needs == run(m).needs == pf.footprint(m, gpu(), ["mma12", "mma"], 4096)[1]


@pytest.mark.parametrize("eager, want", [(False, 0.86), (True, 0.79)])
def test_memory_trim_for_run(eager, want, monkeypatch):
    m = model(kv_token=1, max_len=0)
    monkeypatch.setattr(pf, "weights_on_gpu", lambda m, layout: 10 * G)
    monkeypatch.setattr(pf, "kv_need", lambda m, tokens: 4 * G)
    monkeypatch.setattr(pf, "kv_fit", lambda m, room: 8192)
    s = run(m, g=gpu(24, 22), mode="run", eager=eager)
    assert s.util == want
    assert run(m, g=gpu(24, 22), mode="serve", eager=eager).util == 0.87


def test_settings_picks_the_mode(monkeypatch):
    contexts = {}

    def fake(m, g, mode, context, nvcc, environ, given, cc, eager):
        c = contexts[eager]
        if c is None:
            raise pf.Refusal("no room " + ("eager" if eager else "compiled"))
        return pf.Settings(context=c, eager=eager, given=given)

    monkeypatch.setattr(pf, "_settings", fake)
    m = model(max_len=0)
    for compiled, eager, want_eager, noted in [(8192, None, False, False), (6144, 16384, True, True),
                                               (6144, 6144, False, False), (None, 4096, True, True),
                                               (0, None, False, False)]:
        contexts.update({False: compiled, True: eager})
        s = pf.settings(m, gpu())
        assert s.eager == want_eager
        assert ("eager: compiled leaves room for a shorter chat" in s.notes) == noted
    contexts.update({False: 4096, True: 16384})
    assert not pf.settings(model(max_len=4096), gpu()).eager
    assert not pf.settings(m, gpu(), context=6000).eager
    assert not pf.settings(m, gpu(), given={"max-model-len": "2048"}).eager
    contexts.update({False: None, True: None})
    with pytest.raises(pf.Refusal, match="eager"):
        pf.settings(m, gpu())
    with pytest.raises(pf.Refusal, match="compiled"):
        pf.settings(m, gpu(), given={"enforce-eager": False})
    contexts.update({True: 100})
    assert pf.settings(m, gpu(), given={"enforce-eager": True}).notes == []


def test_settings_end_to_end_on_a_suggested_model():
    g = gpu(24, 22)
    s = pf.settings(pf.ladder_model("Qwen/Qwen3.5-4B"), g)
    assert pf.summary(s, g) == ("262,144-token context (the model's own limit), compiled mode (CUDA graphs), "
                                "87% of GPU memory (22.4 GB), tool calls (qwen3_coder), thinking shown apart (qwen3).")
    with pytest.raises(pf.Refusal, match="^Qwen3.5-27B needs about 41.5 GB of GPU memory with Pelk"):
        pf.settings(pf.ladder_model("Qwen/Qwen3.5-27B"), g)


@pytest.mark.parametrize("s, total, want", [
    (pf.Settings(context=32768, context_why="the model's own limit", eager=False, util=0.79, tool_parser="hermes",
                 reasoning_parser="qwen3"), 24 * G,
     "32,768-token context (the model's own limit), compiled mode (CUDA graphs), 79% of GPU memory (20.4 GB), "
     "tool calls (hermes), thinking shown apart (qwen3)."),
    (pf.Settings(notes=["several GPUs: memory settings are yours"]), 24 * G,
     "context chosen by vLLM, eager mode; several GPUs: memory settings are yours."),
    (pf.Settings(context=8000, context_why="as you set it", util=0.8,
                 notes=["PyTorch sampler (no CUDA toolkit)", "memory use as you set it"]), 12 * G,
     "8,000-token context (as you set it), eager mode, 80% of GPU memory (10.3 GB); PyTorch sampler (no CUDA "
     "toolkit); memory use as you set it."),
    (pf.Settings(context=100), G, "100-token context, eager mode."),
    (pf.Settings(util=0.865), G, "context chosen by vLLM, eager mode, 86% of GPU memory (0.9 GB)."),
    (pf.Settings(util=0.875), G, "context chosen by vLLM, eager mode, 88% of GPU memory (0.9 GB)."),
])
def test_summary(s, total, want):
    assert pf.summary(s, gpu(total / G)) == want


@pytest.mark.parametrize("name, config, fam, pair", [
    ("o/DeepSeek-R1-Distill-Qwen-7B", {"model_type": "qwen2"}, "qwen", ("", "deepseek_r1")),
    ("o/x", {"model_type": "qwen3_5"}, "qwen", ("qwen3_coder", "qwen3")),
    ("o/x", {"model_type": "step3p7"}, "qwen", ("step3p5", "step3p5")),
    ("o/LFM2-Thinking", {"model_type": "lfm2"}, "lfm", ("lfm2", "qwen3")),
    ("o/LFM2", {"model_type": "lfm2"}, "lfm", ("lfm2", "")),
    ("o/x", {"model_type": "other", "text_config": {"model_type": "qwen3_next"}}, "qwen", ("qwen3_coder", "")),
    ("o/granite-4.1-8b", {"model_type": "granite"}, "granite", ("granite4", "")),
    ("o/granite-3", {"model_type": "granite"}, "qwen", ("", "")),
    ("o/granite-4.2-8b", {"model_type": "granite"}, "granite", ("qwen3_coder", "nemotron_v3")),
    ("o/Qwen3-Coder-30B", {"model_type": "qwen3_moe"}, "qwen", ("qwen3_coder", "")),
    ("o/Qwen3-4B-Instruct-2507", {"model_type": "qwen3"}, "qwen", ("hermes", "")),
    ("o/Qwen3-8B", {"model_type": "qwen3"}, "qwen", ("hermes", "qwen3")),
    ("o/Qwen2.5-7B", {"model_type": "qwen2"}, "qwen", ("hermes", "")),
    ("o/Qwen2-7B", {"model_type": "qwen2"}, "qwen", ("", "")),
    ("o/Llama-3.1-8B", {"model_type": "llama"}, "llama", ("llama3_json", "")),
    ("o/Llama-3-8B", {"model_type": "llama"}, "llama", ("", "")),
    ("o/Hermes-8B", {"model_type": "llama"}, "qwen", ("", "")),
    ("o/MiniCPM5-2B", {"model_type": "llama"}, "minicpm", ("minicpm5", "qwen3")),
    ("o/gemma-x", {"model_type": "gemma4_text"}, "gemma", ("", "")),
    ("o/Mistral-7B", {"model_type": "mistral"}, "mistral", ("mistral", "")),
    ("o/x", {}, "qwen", ("", "")),
])
def test_family_and_parsers(name, config, fam, pair):
    m = model(name, config)
    assert (pf.family(m), pf.parsers(m)) == (fam, pair)
