"""What a start needs to know before vLLM runs: the model's sizes from its configuration alone.

`linear_bytes` counts the bytes of a model's linear weights at 16 bits a weight (the part the
packed layouts shrink), the bytes of its embedding tables and whether it routes experts. The
vLLM adapter sizes its memory plan with it; the start settings describe a model with it.
"""

import importlib

# The package binds the name `fit` to its function; the module is what this needs.
fit = importlib.import_module("pelk_gpu.fit")


def _set(t, key):
    """The value of `key` when it counts as set (present, and not null, false, zero or empty)."""
    v = t.get(key)
    return v if v else None


def _first(t, *keys, default=0):
    """The value of the first of `keys` that is set, else `default`."""
    for k in keys:
        v = _set(t, k)
        if v is not None:
            return v
    return default


def _experts(t):
    """Routed experts of a layer; 0 for a dense model."""
    return _first(t, "num_experts", "num_local_experts", "n_routed_experts")


def _ffn(t):
    """The intermediate width of a dense feed-forward block."""
    f = _first(t, "intermediate_size", "moe_intermediate_size")
    if not _set(t, "block_auto_adjust_ff_dim"):
        return f
    k1 = _first(t, "block_ffn_dim_multiplier", default=1)
    f = int(int(2 * f / 3) * k1)
    k2 = _first(t, "block_multiple_of", default=1)
    return k2 * -(-f // k2)


def _tables(t):
    """bf16 bytes of the input embedding, the output head unless tied, and per-layer input tables."""
    per_layer = (_first(t, "vocab_size_per_layer_input", default=None) or t["vocab_size"]) \
        * t["num_hidden_layers"] * _first(t, "hidden_size_per_layer_input")
    tie = t["tie_word_embeddings"] if "tie_word_embeddings" in t else t.get("tie_embedding")
    heads = 1 if tie else 2
    return 2 * (t["vocab_size"] * t["hidden_size"] * heads + per_layer)


def _ffn_kind(t, i, E):
    """"dense", "moe", "both" or "" (no feed-forward block) for layer i of a model with E experts."""
    pattern = t.get("hybrid_override_pattern")
    if isinstance(pattern, str) and len(pattern) == t["num_hidden_layers"]:
        return {"-": "dense", "E": "moe"}.get(pattern[i], "")
    blocks = t.get("layers_block_type")
    if isinstance(blocks, list) and len(blocks) == t["num_hidden_layers"]:
        return {"mlp": "dense", "moe": "moe"}.get(blocks[i], "") if isinstance(blocks[i], str) else ""
    if E <= 1:
        return "dense"
    if _set(t, "enable_moe_block"):
        return "both"
    kinds = t.get("mlp_layer_types")
    if isinstance(kinds, list) and len(kinds) == t["num_hidden_layers"]:
        return "dense" if kinds[i] == "dense" else "moe"
    if i in (_set(t, "mlp_only_layers") or ()):
        return "dense"
    period = _set(t, "expert_layer_period")
    if period:
        return "moe" if i % period == _first(t, "expert_layer_offset") else "dense"
    if i < _first(t, "first_k_dense_replace", "num_dense_layers"):
        return "dense"
    return "moe" if (i + 1) % _first(t, "decoder_sparse_step", default=1) == 0 else "dense"


def _mixer(t, k, i, h, H, L):
    """Linear weights of one layer's mixer of kind k."""
    if k in ("full", "sliding"):
        if _set(t, "kv_lora_rank"):
            N, R, V = _first(t, "qk_nope_head_dim"), _first(t, "qk_rope_head_dim"), _first(t, "v_head_dim")
            r, q = t["kv_lora_rank"], _set(t, "q_lora_rank")
            query = h * q + q * H * (N + R) if q else h * H * (N + R)
            return query + h * (r + R) + r * H * (N + V) + H * V * h
        d, g = fit.attention_heads(t, k)
        gate = 2 if _set(t, "attn_output_gate") else 1
        return h * H * d * gate + (2 * h * g * d if i < L else 0) + H * d * h
    if k == "linear":
        def width(key):
            return _first(t, key, "head_dim", default=None) or h // H
        K = _first(t, "linear_num_key_heads", default=H) * width("linear_key_head_dim")
        W = _first(t, "linear_num_value_heads", default=H) * width("linear_value_head_dim")
        return h * (2 * K + 2 * W) + W * h
    if k == "mamba":
        if _set(t, "mamba_num_heads"):
            heads = t["mamba_num_heads"]
            P = heads * t["mamba_head_dim"]
            return h * (2 * P + 2 * _first(t, "n_groups", default=1) * t["ssm_state_size"] + heads) + P * h
        I = _first(t, "mamba_expand", default=2) * h  # noqa: E741
        T = _first(t, "mamba_dt_rank", default=None) or -(-h // 16)
        Z = _first(t, "mamba_d_state", default=16)
        return 3 * h * I + I * (T + 2 * Z) + T * I
    if k == "conv":
        return 4 * h * h
    return 0


def linear_bytes(t):
    """(bf16 bytes of the linear weights, bf16 bytes of the tables, whether experts are routed) of a
    model's text configuration; (0, 0, False) for a configuration it cannot read."""
    try:
        h, n, H = t["hidden_size"], t["num_hidden_layers"], t["num_attention_heads"]
        E = _experts(t)
        F = _first(t, "moe_intermediate_size", "expert_intermediate_size", "intermediate_size")
        S = _first(t, "shared_expert_intermediate_size", "moe_shared_expert_intermediate_size")
        if not S:
            S = _first(t, "n_shared_experts") * F or _first(t, "shared_intermediate_size")
        m = 2 if any(t.get(k) in ("relu2", "xielu") for k in ("mlp_hidden_act", "hidden_act")) else 3
        D = _ffn(t)
        L = n - _first(t, "num_kv_shared_layers")
        total = 0
        for i, k in enumerate(fit.mixers(t)):
            total += _mixer(t, k, i, h, H, L)
            f = _ffn_kind(t, i, E)
            if f in ("dense", "both"):
                total += m * h * D * (2 if _set(t, "use_double_wide_mlp") and i >= L else 1)
            if f in ("moe", "both"):
                total += m * h * (E * F + S)
            total += 2 * h * _first(t, "hidden_size_per_layer_input")
        return 2 * total, _tables(t), E > 1
    except (KeyError, TypeError, ZeroDivisionError):
        return 0, 0, False
