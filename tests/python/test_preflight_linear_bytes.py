"""The linear-weight estimate from a configuration alone, against worked figures and against the
weights transformers really builds for the dense and expert families."""

import pytest
import torch
import transformers

from pelk_gpu import preflight

DENSE = {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
         "head_dim": 16, "intermediate_size": 128, "vocab_size": 100, "hidden_act": "silu",
         "tie_word_embeddings": True}


def dense(**more):
    return {**DENSE, **more}


@pytest.mark.parametrize("t, want", [
    (dense(), (147456, 12800, False)),
    (dense(num_experts=4, moe_intermediate_size=32, shared_expert_intermediate_size=64, decoder_sparse_step=2),
     (172032, 12800, True)),
    (dense(num_kv_shared_layers=1, use_double_wide_mlp=True, hidden_size_per_layer_input=8),
     (192512, 16000, False)),
    # relu2 and xielu blocks have no gate matrix: two matrices a block instead of three
    (dense(hidden_act="relu2"), (147456 - 2 * 2 * 64 * 128, 12800, False)),
    (dense(mlp_hidden_act="xielu"), (147456 - 2 * 2 * 64 * 128, 12800, False)),
    # untied: the head counts as a second table
    (dense(tie_word_embeddings=False), (147456, 25600, False)),
    (dense(tie_word_embeddings=None, tie_embedding=True), (147456, 25600, False)),
    ({k: v for k, v in DENSE.items() if k != "tie_word_embeddings"} | {"tie_embedding": True},
     (147456, 12800, False)),
    # a single expert is no mixture: every layer dense
    (dense(num_experts=1, moe_intermediate_size=32), (147456, 12800, False)),
    # what cannot be read gives nothing
    ({k: v for k, v in DENSE.items() if k != "hidden_size"}, (0, 0, False)),
    ({k: v for k, v in DENSE.items() if k != "num_hidden_layers"}, (0, 0, False)),
    ({k: v for k, v in DENSE.items() if k != "num_attention_heads"}, (0, 0, False)),
    ({k: v for k, v in DENSE.items() if k != "vocab_size"}, (0, 0, False)),
    (dense(num_attention_heads=0, head_dim=None), (0, 0, False)),
    (dense(hidden_size=None), (0, 0, False)),
    (["not", "a", "mapping"], (0, 0, False)),
], ids=["dense", "moe-every-second", "kv-shared-double-wide", "relu2", "xielu", "untied", "tie-embedding-only-when-no-tie-word",
        "tie-embedding", "one-expert", "no-hidden", "no-layers", "no-heads", "no-vocab", "zero-heads", "null-hidden",
        "not-a-mapping"])
def test_linear_bytes(t, want):
    assert preflight.linear_bytes(t) == want


ONE = {"hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 4, "vocab_size": 10,
       "intermediate_size": 0}


@pytest.mark.parametrize("more, weights", [
    ({"kv_lora_rank": 16, "q_lora_rank": 32, "qk_nope_head_dim": 8, "qk_rope_head_dim": 4, "v_head_dim": 8}, 7936),
    ({"layer_types": ["linear_attention"], "linear_num_key_heads": 2, "linear_key_head_dim": 16,
      "linear_num_value_heads": 4, "linear_value_head_dim": 16}, 16384),
    ({"layer_types": ["mamba"], "mamba_num_heads": 4, "mamba_head_dim": 16, "ssm_state_size": 16}, 14592),
    ({"layer_types": ["mamba"]}, 29696),
    ({"layer_types": ["conv"]}, 16384),
    # hidden 100: a step rank of ceil(100 / 16) = 7 and a state of 16
    ({"layer_types": ["mamba"], "hidden_size": 100}, 3 * 100 * 200 + 200 * (7 + 32) + 7 * 200),
], ids=["latent", "linear", "mamba2", "mamba1", "conv", "mamba1-rank"])
def test_mixer_weights(more, weights):
    lin, _, _ = preflight.linear_bytes({**ONE, **more})
    assert lin == 2 * weights


def kinds(t, E):
    return [preflight._ffn_kind(t, i, E) for i in range(t["num_hidden_layers"])]


@pytest.mark.parametrize("t, E, want", [
    ({"num_hidden_layers": 4, "hybrid_override_pattern": "-E*M"}, 0, ["dense", "moe", "", ""]),
    # a pattern of the wrong length is passed over
    ({"num_hidden_layers": 4, "hybrid_override_pattern": "-E"}, 8, ["moe"] * 4),
    ({"num_hidden_layers": 3, "layers_block_type": ["mlp", "moe", "mamba"]}, 0, ["dense", "moe", ""]),
    ({"num_hidden_layers": 2, "enable_moe_block": True}, 8, ["both", "both"]),
    ({"num_hidden_layers": 3, "mlp_layer_types": ["dense", "sparse", "moe"]}, 8, ["dense", "moe", "moe"]),
    ({"num_hidden_layers": 3, "mlp_only_layers": [0, 2]}, 8, ["dense", "moe", "dense"]),
    ({"num_hidden_layers": 4, "expert_layer_period": 2, "expert_layer_offset": 1}, 8,
     ["dense", "moe", "dense", "moe"]),
    ({"num_hidden_layers": 4, "first_k_dense_replace": 3}, 8, ["dense"] * 3 + ["moe"]),
    ({"num_hidden_layers": 4, "num_dense_layers": 1, "decoder_sparse_step": 2}, 8, ["dense", "moe", "dense", "moe"]),
    ({"num_hidden_layers": 2, "hybrid_override_pattern": ""}, 1, ["dense", "dense"]),
], ids=["pattern", "pattern-length", "block-types", "both", "mlp-types", "mlp-only", "period", "first-k",
        "dense-then-step", "one-expert"])
def test_ffn_kind(t, E, want):
    assert kinds(t, E) == want


def test_shared_width_from_shared_expert_count():
    t = dense(num_experts=4, moe_intermediate_size=32, n_shared_experts=2, decoder_sparse_step=1)
    lin, _, moe = preflight.linear_bytes(t)
    layer = 4096 * 2 + 2 * 64 * 2 * 16 + 3 * 64 * (4 * 32 + 2 * 32)
    assert (lin, moe) == (2 * 2 * layer, True)


def test_dense_width_auto_adjusted():
    assert preflight._ffn({"intermediate_size": 8192, "block_auto_adjust_ff_dim": True,
                           "block_multiple_of": 256}) == 5632
    assert preflight._ffn({"intermediate_size": 8192}) == 8192


# ---- against the weights transformers builds ----------------------------------------------------

SMALL = dict(hidden_size=64, num_hidden_layers=3, num_attention_heads=4, num_key_value_heads=2, head_dim=16,
             intermediate_size=96, vocab_size=128, max_position_embeddings=64)
FAMILIES = [
    ("LlamaConfig", dict(tie_word_embeddings=False)),
    ("Qwen2Config", dict(tie_word_embeddings=True)),
    ("Qwen3Config", dict(tie_word_embeddings=False)),
    ("Qwen3MoeConfig", dict(moe_intermediate_size=32, num_experts=4, num_experts_per_tok=2, mlp_only_layers=[0],
                            tie_word_embeddings=False)),
    ("MistralConfig", dict(tie_word_embeddings=False)),
    ("GraniteConfig", dict(tie_word_embeddings=True)),
]


def weights_of(model):
    """(elements of the decoder's linear weights, routers left out; elements of the tables)."""
    linear = tables = 0
    for name, p in model.named_parameters():
        owner = model.get_submodule(name.rsplit(".", 1)[0])
        if isinstance(owner, torch.nn.Embedding) or name.startswith("lm_head."):
            tables += p.numel()
        elif ".layers." in name and (isinstance(owner, torch.nn.Linear) and not name.endswith("bias")
                                     or "experts" in name and p.dim() == 3):
            linear += p.numel()
    return linear, tables


@pytest.mark.parametrize("cls, more", FAMILIES, ids=[c for c, _ in FAMILIES])
def test_against_transformers(cls, more):
    config = getattr(transformers, cls)(**SMALL, **more)
    torch.manual_seed(0)
    model = transformers.AutoModelForCausalLM.from_config(config)
    linear, tables = weights_of(model)
    t = config.to_dict()
    assert preflight.linear_bytes(t) == (2 * linear, 2 * tables, cls == "Qwen3MoeConfig")
