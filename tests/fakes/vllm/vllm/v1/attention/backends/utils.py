"""Helpers of the attention back ends."""


def split_decodes_and_prefills(common_attn_metadata, decode_threshold=1, require_uniform=False,
                               treat_short_extends_as_decodes=True):
    """(decodes, prefills, decode tokens, prefill tokens): the leading requests of at most
    `decode_threshold` query tokens are the decodes."""
    m = common_attn_metadata
    qs = m.query_start_loc_cpu
    lens = (qs[1:] - qs[:-1]).tolist()
    nd = 0
    while nd < m.num_reqs and lens[nd] <= decode_threshold:
        nd += 1
    ndt = qs.tolist()[nd]
    return nd, m.num_reqs - nd, ndt, m.num_actual_tokens - ndt


def get_num_attention_heads_from_layers(vllm_config, layer_names):
    return None
