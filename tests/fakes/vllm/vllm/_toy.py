"""The fake offline engine's model: an embedding and decoder attention layers whose keys and values
are a deterministic function of (layer, token id, position), with per-channel scales and outlier
channels like a real model's, so that a test can recompute every key and value the layers saw.

A model folder describes it in its config.json under "toy": {"layers": [[kv heads, head size], ...],
"rows": embedding rows, "window": index of a sliding-window layer or null, "spread": exponent spread
of the values (large spreads compress poorly), "keywords": pass K and V by keyword, "heavy": token ids
whose values spread by "heavy_spread" octaves instead}."""

import json
import os

import torch

from vllm.model_executor.layers.attention import Attention
from vllm.model_executor.layers.vocab_parallel_embedding import VocabParallelEmbedding
from vllm.v1.attention.backend import AttentionType

DEFAULT = {"layers": [[1, 128], [1, 128]], "rows": 320, "window": None, "spread": 1.0, "keywords": False,
           "heavy": [], "heavy_spread": 12.0}


def describe(model):
    path = os.path.join(str(model), "config.json")
    toy = {}
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            toy = json.load(f).get("toy", {})
    return {**DEFAULT, **toy}


_TABLES = {}


def _noise(layer, which, ids, pos, width):
    """Uniform values in [-1, 1) of (layer, K or V, token, position, channel): a per-token and a
    per-position table, summed modulo 1."""
    key = (layer, which, width)
    if key not in _TABLES:
        g = torch.Generator().manual_seed(7919 * layer + 104729 * which + width)
        _TABLES[key] = (torch.rand(4096, width, generator=g), torch.rand(4099, width, generator=g))
    by_token, by_pos = _TABLES[key]
    return torch.frac(by_token[ids % 4096] + by_pos[pos % 4099]) * 2 - 1


def kv(toy, layer, ids, pos):
    """(K, V) bf16 [tokens, kv heads * head size] of one layer."""
    heads, size = toy["layers"][layer]
    width = heads * size
    out = []
    for which in (0, 1):
        g = torch.Generator().manual_seed(1000 * layer + which)
        scale = torch.exp2(torch.randint(-4, 5, (width,), generator=g).to(torch.float32))
        outliers = torch.randperm(width, generator=g)[:max(1, width // 32)]
        u = _noise(layer, which, ids, pos, width)
        # the exponent wanders by `spread` octaves around the channel's scale; outlier channels jump
        spread = torch.full((len(ids), 1), float(toy["spread"]))
        if toy["heavy"]:
            spread[torch.isin(ids, torch.tensor(toy["heavy"], dtype=ids.dtype))] = float(toy["heavy_spread"])
        v = torch.sign(u) * scale * torch.exp2(spread * (u.abs() * 4 - 2))
        jump = _noise(layer, which + 2, ids, pos, width)[:, outliers] > 0.9
        v[:, outliers] = torch.where(jump, v[:, outliers] * 2.0 ** 12, v[:, outliers])
        out.append(v.to(torch.bfloat16))
    return out[0], out[1]


class _Layer(Attention):
    def __init__(self, li, heads, size, window):
        super().__init__()
        self.layer_name = f"model.layers.{li}.self_attn.attn"
        self.num_kv_heads, self.head_size = heads, size
        self.attn_type, self.sliding_window = AttentionType.DECODER, window

    def forward(self, query, key, value, output_shape=None, output_dtype=None):
        return query


class ToyModel(torch.nn.Module):
    def __init__(self, toy):
        super().__init__()
        self.toy = toy
        self.embed_tokens = VocabParallelEmbedding(toy["rows"], 8)
        self.layers = torch.nn.ModuleList(
            _Layer(i, h, s, 4096 if toy["window"] == i else None) for i, (h, s) in enumerate(toy["layers"]))
        self.forwards = []

    def step(self, ids, pos):
        """One forward of the tokens `ids` at positions `pos` through every layer."""
        self.forwards.append(len(ids))
        q = torch.zeros(len(ids), 1)
        for li, layer in enumerate(self.layers):
            k, v = kv(self.toy, li, ids, pos)
            if self.toy["keywords"]:
                layer(q, key=k, value=v)
            else:
                layer(q, k, v)
        return (ids * 31 + pos) % max(self.toy["rows"], 1)
