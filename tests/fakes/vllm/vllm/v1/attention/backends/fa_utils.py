"""FlashAttention as vLLM calls it. Here the varlen function is paged causal attention by torch's
scaled-dot-product attention on the CPU; the version answered is the tests' choice (`_VERSION`)."""

import torch

_VERSION = [2]
_SCHEDULED = []


def get_flash_attn_version(requires_alibi=False, head_size=None, head_size_v=None, has_sinks=False,
                           requires_softcap=False, kv_cache_block_size=None, supports_fa4_hd256=False):
    return _VERSION[0]


def get_scheduler_metadata(**kw):
    _SCHEDULED.append(kw)
    return ("scheduler metadata", len(_SCHEDULED))


def flash_attn_varlen_func(*, q, k, v, out, cu_seqlens_q, max_seqlen_q, seqused_k, max_seqlen_k, softmax_scale,
                           causal, alibi_slopes, window_size, block_table, softcap, scheduler_metadata, fa_version,
                           q_descale, k_descale, v_descale, num_splits, s_aux):
    """Query i of request r sits at position seqused_k[r] - its query length + i; its keys are the first
    seqused_k[r] tokens of the blocks block_table[r] names. Rows of an empty query range stay as they are."""
    cu, used, table = cu_seqlens_q.tolist(), seqused_k.tolist(), block_table.tolist()
    bs = k.size(1)
    group = q.size(1) // k.size(2)
    for r in range(len(used)):
        a, b = cu[r], cu[r + 1]
        if b <= a:
            continue
        n = used[r]
        blocks = table[r][:(n + bs - 1) // bs]
        keys = k[blocks].reshape(-1, k.size(2), k.size(3))[:n]
        values = v[blocks].reshape(-1, v.size(2), v.size(3))[:n]
        qr = q[a:b].transpose(0, 1)
        kr = keys.transpose(0, 1).repeat_interleave(group, 0)
        vr = values.transpose(0, 1).repeat_interleave(group, 0)
        pos = torch.arange(n - (b - a), n).view(-1, 1)
        mask = torch.arange(n).view(1, -1) <= pos
        o = torch.nn.functional.scaled_dot_product_attention(qr, kr, vr, attn_mask=mask, scale=softmax_scale)
        out[a:b] = o.transpose(0, 1)
    return out
