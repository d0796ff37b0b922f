"""Packed experts for transformers models: recognising experts modules, packing their stacked
matrices, and computing them from the packs on the GPU.

A packed experts module carries `pelk_packs` (matrix name to the pack of that matrix for all
experts, expert e at rows e O of an [E O, K] stack) and `pelk_held` (matrix name to (the shape the
matrix is saved under, whether each expert's saved matrix is the transpose of its packed one)).
Installing adds `pelk` (up pack, down pack, E, activation code, own gate, zero experts),
`pelk_exact`, `pelk_handle`, `pelk_run`, `pelk_ref` and `pelk_decoding` where its forwards need them.

Importing the module registers its experts forward with transformers' experts interface as "pelk"
and hands its eager functions to `pelk_gpu._trace`, whose forwards call them (or, while compiling,
the custom operators below).
"""

import contextlib
import hashlib

import torch
import torch.nn as nn
import torch.nn.functional as F
from transformers.activations import GELUTanh, SiLUActivation
from transformers.integrations.moe import ALL_EXPERTS_FUNCTIONS, ExpertsInterface, _default_apply_gate  # noqa: F401

from pelk_gpu import _native, _trace, kernels, model

_own_forward = _trace.own_forward
_owner = _trace.owner

NAME = "pelk"
# Own experts classes by class name: (matrix names, attribute holding the expert count, transposed names).
OWN = {
    "Llama4TextExperts": (("gate_up_proj", "down_proj"), "num_experts", ("gate_up_proj", "down_proj")),
    "Step3p7Experts": (("gate_up_proj", "down_proj"), "num_experts", ()),
    "LongcatFlashExperts": (("gate_up_proj", "down_proj"), "num_routed_experts", ()),
    "DbrxExpertGLU": (("w1", "v1", "w2"), "moe_num_experts", ("w2",)),
    "AriaGroupedExpertsGemm": (("weight",), "groups", ("weight",)),
    "JetMoeParallelExperts": (("weight",), "num_experts", ()),
}


# ---- experts modules and their matrices ---------------------------------------------------------

def is_experts(m):
    """Whether `m` is written for transformers' experts interface."""
    return (hasattr(m, "has_gate") and hasattr(m, "is_transposed")
            and hasattr(type(m).forward, "__wrapped__"))


def names(m):
    return ("gate_up_proj", "down_proj") if m.has_gate else ("up_proj", "down_proj")


def held(m):
    """(matrix names, number of experts, transposed names) of an experts module, else None."""
    if is_experts(m):
        n = names(m)
        return n, m.num_experts, n if m.is_transposed else ()
    own = OWN.get(type(m).__name__)
    if own is None:
        return None
    matrices, count, transposed = own
    return matrices, getattr(m, count), transposed


def _matrices(w, E):
    """The first E experts of a held matrix as [E, a, b], sharing its memory."""
    return w[:E] if w.dim() == 3 else w.view(E, -1, w.shape[1])


def weights(m):
    """The module's matrix names when every one of them packs (O % 64, K % 16), else ()."""
    h = held(m)
    if h is None:
        return ()
    matrices, E, transposed = h
    for n in matrices:
        w = getattr(m, n, None)
        if not isinstance(w, torch.Tensor) or w.dim() not in (2, 3) or w.numel() == 0 or w.shape[0] < E:
            return ()
        a, b = _matrices(w, E).shape[1:]
        O, K = (b, a) if n in transposed else (a, b)
        if O % 64 or K % 16:
            return ()
    return matrices


def targets(model):
    """Packable experts module -> (its path, its matrix names), in the walk's order."""
    found = {}
    for path, m in model.named_modules():
        if weights(m):
            found[m] = (path, weights(m))
    return found


def packable_bytes(model):
    """The bf16 bytes of every packable expert matrix of the model (first E experts of each)."""
    total = 0
    for m in model.modules():
        for n in weights(m):
            total += 2 * _matrices(getattr(m, n), held(m)[1]).numel()
    return total


def stacked(w, E, transposed):
    """A held matrix as one contiguous [E O, K] stack, expert e at rows e O."""
    w = _matrices(w, E)
    if transposed:
        w = w.transpose(1, 2)
    w = w.contiguous()
    return w.view(E * w.shape[1], w.shape[2])


# ---- packing ----------------------------------------------------------------------------------

def _emptied(w):
    return nn.Parameter(w.new_empty(0), requires_grad=False)


@torch.no_grad()
def take(module, name, w, layout, verify=False):
    """Packs matrix `name` of an experts module from `w`; 1 when the pack was checked bit for bit."""
    _, E, transposed = held(module)
    flip = name in transposed
    stack = stacked(w, E, flip)
    p = kernels.pack_mma12(stack) if layout == "mma12" else kernels.pack_smallest(stack)
    if verify:
        sizes = "(" + ", ".join(str(n) for n in w.shape) + ")"
        model.check(p, stack, f"{name} of a {sizes} {type(module).__name__}")
    del stack
    shape = tuple(_matrices(w, E).shape) if w.dim() == 3 else tuple(w.shape)
    put(module, name, p, (shape, flip))
    setattr(module, name, _emptied(w))
    module._is_hf_initialized = True
    return int(verify)


def put(module, name, p, how):
    """Records pack `p` and its held entry `how` under matrix `name`."""
    if getattr(module, "pelk_packs", None) is None:
        module.pelk_packs, module.pelk_held = {}, {}
    module.pelk_packs[name] = p
    module.pelk_held[name] = how


# ---- sizes and digests ------------------------------------------------------------------------

def decoded(module, p, name, out):
    """The decode `out` of pack `p` laid out again in the matrix's saved shape and orientation."""
    shape, transposed = module.pelk_held[name]
    E = held(module)[1]
    y = out.view(E, int(p.shape[0]) // E, int(p.shape[1]))
    if transposed:
        y = y.transpose(1, 2).contiguous()
    return y.view(*shape)


def sha256(module, p, name):
    """SHA-256 of the held matrix as the model stored it, decoded one expert at a time."""
    digest = hashlib.sha256()
    E = held(module)[1]
    O = int(p.shape[0]) // E
    transposed = bool(module.pelk_held[name][1])
    for e in range(E):
        y = kernels.mma_unpack(p, None, e * O, O)
        if transposed:
            y = y.t().contiguous()
        digest.update(y.cpu().contiguous().view(-1).view(torch.uint8).numpy().tobytes())
    return digest.hexdigest()


# ---- activation and counters ------------------------------------------------------------------

def _act(m, O, gate):
    """The gated activation the product kernel applies itself: 1 SiLU, 2 GELU (tanh), 0 none."""
    if not getattr(m, "has_gate", True) or not getattr(m, "is_concatenated", True):
        return 0
    if gate is not _default_apply_gate or O % 128:
        return 0
    fn = m.act_fn
    t = type(fn)
    if t is SiLUActivation or t is nn.SiLU or fn is F.silu:
        return 1
    if t is GELUTanh:
        return 2
    return 0


def _counters(p, E):
    """Makes the experts product's counter buffer on the pack's GPU before the first product."""
    if kernels.lib() is None:
        return
    name = "mma12_moe" if isinstance(p, kernels.Mma12) else "mma_moe"
    n = int(p.shape[0]) // E // 64 * E
    _native._counters(name, p.core.get_device(), None, n, 65536)


def _take_over(m, run):
    """Makes the class forward of `m` run the packed forward `run` for this module."""
    cls = type(m)
    if getattr(cls.forward, "pelk_own", None) is None:
        cls.forward = _trace.take_over(cls.forward)
    m.pelk_run = run
    if hasattr(m, "_old_forward"):
        m._old_forward = cls.forward.__get__(m)
    object.__setattr__(m, "__reduce_ex__", _uncopyable)


# ---- installing ---------------------------------------------------------------------------------

def _gate_of(m):
    return getattr(type(m), "_apply_gate", _default_apply_gate)


def install(model, exact=False):
    """Makes the packed experts of `model` compute from their packs; the modules set up."""
    count = 0
    interface = [m for m in model.modules() if is_experts(m)]
    for m in interface:
        if m.config._experts_implementation != NAME:
            m.pelk_ref = m.config._experts_implementation
        packs = getattr(m, "pelk_packs", None)
        if not packs:
            continue
        lacking = sorted(set(names(m)) - set(packs))
        if set(packs) != set(names(m)):
            raise ValueError(f"pelk: an Experts module's {', '.join(lacking)} not in the checkpoint")
        _unit(m, m, [packs[n] for n in names(m)], _gate_of(m), None, exact)
        count += 1
    for m in list(model.modules()):
        kind = type(m).__name__
        if kind in ("Step3p7Experts", "LongcatFlashExperts") and getattr(m, "pelk_packs", None):
            m.has_gate, m.has_bias, m.is_transposed, m.is_concatenated = True, False, False, True
            m.pelk_ref = None
            _unit(m, m, [m.pelk_packs["gate_up_proj"], m.pelk_packs["down_proj"]], _gate_of(m), None, exact)
            _take_over(m, forward)
            count += 1
        elif kind == "DbrxExperts" and getattr(m.mlp, "pelk_packs", None):
            m.has_gate, m.has_bias, m.pelk_ref = True, False, None
            packs = m.mlp.pelk_packs
            _unit(m, m.mlp, [packs["v1"], packs["w2"]], None, (packs["w1"], m.mlp.activation_fn), exact)
            _take_over(m, forward)
            count += 1
        elif kind == "Llama4TextMoe" and getattr(m.experts, "pelk_packs", None):
            experts = m.experts
            up, down = experts.pelk_packs["gate_up_proj"], experts.pelk_packs["down_proj"]
            E = experts.num_experts
            experts.pelk = (up, down, E, _act(experts, int(up.shape[0]) // E, _default_apply_gate), None, False)
            for p in experts.pelk_packs.values():
                _counters(p, E)
            if exact:
                _take_over(experts, _whole)
                m.pelk_run = None
                _handle(experts)
            else:
                _take_over(m, _llama4)
                experts.pelk_run = None
                _handle(m)
            count += 1
        elif kind in ("AriaGroupedExpertsGemm", "JetMoeParallelExperts") and getattr(m, "pelk_packs", None):
            m.pelk_exact = exact
            _counters(m.pelk_packs["weight"], held(m)[1])
            _take_over(m, _grouped)
            _handle(m)
            count += 1
    if interface:
        if hasattr(model, "set_experts_implementation"):
            model.set_experts_implementation(NAME)
        for m in interface:
            if m.config._experts_implementation != NAME:
                m.config._experts_implementation_internal = NAME
        if hasattr(type(model), "_optimize_model_for_decode"):
            _decoding(type(model))
    return count


def _unit(m, owner, packs, gate, own_gate, exact):
    """Sets module `m` up to run `_forward` over the packs its `owner` holds."""
    E = held(owner)[1]
    up, down = packs
    zero = getattr(m, "zero_expert_num", 0)
    act = 0 if own_gate else _act(m, int(up.shape[0]) // E, gate)
    m.pelk = (up, down, E, act, own_gate, bool(zero))
    m.pelk_exact = exact
    _handle(m)
    for p in owner.pelk_packs.values():
        _counters(p, E)


def _handle(m):
    """Gives `m` a handle the custom operators find it by (once)."""
    if getattr(m, "pelk_handle", None) is not None:
        return
    m.pelk_handle = next(model._handles)
    model._modules[m.pelk_handle] = m
    object.__setattr__(m, "__reduce_ex__", _uncopyable)


def _uncopyable(protocol):
    raise TypeError("pelk: a model with packed experts can't be copied or pickled (copy.deepcopy, torch.save): "
                    "load it again")


def _decoding(cls):
    """Flags every interface experts module `pelk_decoding` while the model is in its decode context."""
    own = cls._optimize_model_for_decode
    if getattr(own, "pelk_own", None) is not None:
        return

    @contextlib.contextmanager
    def decoding(self, *args, **kwargs):
        mods = [m for m in self.modules() if is_experts(m)]
        for m in mods:
            m.pelk_decoding = True
        try:
            with own(self, *args, **kwargs):
                yield
        finally:
            for m in mods:
                m.pelk_decoding = False

    decoding.pelk_own = own
    cls._optimize_model_for_decode = decoding


@torch.no_grad()
def rest(model, layout, verify=False, device_of=lambda m: None):
    """Packs every expert matrix loading left plain, weights sharing storage once; the number checked."""
    seen = {}
    count = 0
    for m in list(model.modules()):
        for n in weights(m):
            w = getattr(m, n)
            key = (w.data_ptr(), w.device)
            if key in seen:
                put(m, n, *seen[key])
                setattr(m, n, _emptied(w))
                continue
            count += take(m, n, w.data.to(device_of(m) or w.device), layout, verify)
            seen[key] = (m.pelk_packs[n], m.pelk_held[n])
    return count


def compress(model, layout, device_of, exact=False):
    """Packs a loaded model's experts in place and installs them; the modules set up."""
    rest(model, layout, False, device_of)
    return install(model, exact)


def nbytes(model):
    """Bytes the model's distinct expert packs take."""
    packs = {}
    for m in model.modules():
        for p in (getattr(m, "pelk_packs", None) or {}).values():
            packs[id(p)] = p
    return sum(p.nbytes() for p in packs.values())


# ---- decoding on the GPU ----------------------------------------------------------------------

def scratch(model, exact):
    """Device -> bf16 elements to decode the largest packed experts layer on it (exact mode only)."""
    need = {}
    if not exact:
        return need
    for m in model.modules():
        packs = getattr(m, "pelk_packs", None)
        if not packs:
            continue
        d = next(iter(packs.values())).core.device
        need[d] = max(need.get(d, 0), sum(p.n for p in packs.values()))
    return need


def _captures_grouped_mm(device):
    """Whether torch's grouped product may be captured on this GPU."""
    major = torch.cuda.get_device_capability(device)[0]
    if major == 9:
        return True
    if major == 10:
        return torch.torch_version.TorchVersion(torch.__version__) >= "2.9"
    return False


class _Decoded:
    """A stand-in for an experts module whose matrices are decoded tensors; calling it runs the
    module class's own forward on them."""

    def __init__(self, m, w):
        self.__dict__.update(w)
        self._m = m

    def __getattr__(self, name):
        return getattr(self.__dict__["_m"], name)

    def __call__(self, *args, **kwargs):
        return _own_forward(type(self._m))(self, *args, **kwargs)


def _buffer(device):
    """The GPU's shared decode scratch."""
    if _native.local.fresh:
        model.Scratch.graphed.add(device)
    model.Early.stop(device)
    return model.Scratch.buf[device]


def _decoded_reference(fn, self, hidden_states, top_k_index, top_k_weights):
    """`fn` run on the layer's experts decoded (the routed ones) into the shared scratch."""
    owner = _owner(self)
    packs = owner.pelk_packs
    E = self.pelk[2]
    plan = kernels.moe_way(top_k_index.to(torch.int64).clamp(0, E - 1), E)
    buf = _buffer(next(iter(packs.values())).core.device)
    at, w = 0, {}
    for name, p in packs.items():
        view = kernels.mma_moe_unpack(p, E, plan, top_k_index.numel(), buf[at:at + p.n])
        w[name] = decoded(owner, p, name, view)
        at += p.n
    proxy = _Decoded(owner, w) if self is owner else _Decoded(self, {"mlp": _Decoded(owner, w)})
    return fn(proxy, hidden_states, top_k_index, top_k_weights)


# ---- the packed forwards ----------------------------------------------------------------------

_reference = _trace.reference


def _whole_eager(self, *args):
    """The module's own forward on all its packs decoded into the shared scratch."""
    packs = self.pelk_packs
    buf = _buffer(next(iter(packs.values())).core.device)
    at, w = 0, {}
    for name, p in packs.items():
        out = kernels.mma_unpack(p, buf[at:at + p.n])
        w[name] = decoded(self, p, name, out)
        at += p.n
    return _own_forward(type(self))(_Decoded(self, w), *args)


def _forward(self, hidden_states, top_k_index, top_k_weights):
    """The experts' output from their packs: one routing plan, the first and the down product."""
    packs = getattr(self, "pelk", None)
    if packs is None or self.pelk_exact:
        return _reference(self, hidden_states, top_k_index, top_k_weights)
    up, down, E, act, own_gate, zero = packs
    if self.has_bias:
        bu, bd = getattr(self, names(self)[0] + "_bias"), self.down_proj_bias
    else:
        bu = bd = None
    x = hidden_states if hidden_states.dim() == 2 else hidden_states.reshape(-1, hidden_states.shape[-1])
    if x.dtype != torch.bfloat16:
        x = x.to(torch.bfloat16)
    ids = top_k_index if top_k_index.dtype == torch.int64 else top_k_index.to(torch.int64)
    w = top_k_weights if top_k_weights.dtype in (torch.bfloat16, torch.float32) else top_k_weights.float()
    plan = kernels.moe_way(ids, E)
    h = kernels.mma_moe(up, E, x, plan, ids, act, bu)
    if own_gate is not None:
        gate_pack, fn = own_gate
        h = fn(kernels.mma_moe(gate_pack, E, x, plan, ids)) * h
    elif not act:
        if self.has_gate:
            h = getattr(type(self), "_apply_gate", _default_apply_gate)(self, h)
        else:
            h = self.act_fn(h)
    y = kernels.mma_moe(down, E, h, plan, ids, 0, bd, w, gather=False).to(hidden_states.dtype)
    if zero:
        share = (w * (ids >= E).to(w.dtype)).sum(dim=1, keepdim=True).to(x.dtype)
        y = y + share * x
    return y if hidden_states.dim() == 2 else y.view(hidden_states.shape)


def _llama4_eager(self, hidden_states):
    """A Llama 4 block from its packs: router, top-k, sigmoid-scaled rows, experts, shared expert."""
    x = hidden_states.reshape(-1, self.hidden_dim)
    logits = nn.Linear.forward(self.router, x)
    top, ids = torch.topk(logits, self.top_k, dim=1)
    scores = torch.sigmoid(top.float()).to(x.dtype)
    rows = (x.unsqueeze(1) * scores.unsqueeze(-1)).reshape(-1, x.shape[-1])
    up, down, E, act = self.experts.pelk[:4]
    pair = ids.reshape(-1, 1)
    plan = kernels.moe_way(pair, E)
    h = kernels.mma_moe(up, E, rows, plan, pair, act)
    if not act:
        gate, u = h.chunk(2, dim=-1)
        h = u * self.experts.act_fn(gate)
    ones = torch.ones(pair.shape, dtype=torch.float32, device=pair.device)
    y = kernels.mma_moe(down, E, h, plan, pair, 0, None, ones, gather=False)
    out = self.shared_expert(x)
    out.add_(y.view(-1, self.top_k, y.shape[-1]).sum(dim=1))
    return out, logits


def _grouped_eager(self, inputs, counts):
    """Rows already grouped by expert, `counts` rows each, through the packed stack "weight"."""
    if self.pelk_exact:
        return _whole_eager(self, inputs, counts)
    p = self.pelk_packs["weight"]
    E = held(self)[1]
    counts = torch.as_tensor(counts, device=inputs.device)
    experts = torch.arange(E, device=inputs.device)
    ids = torch.repeat_interleave(experts, counts, output_size=inputs.shape[0]).view(-1, 1)
    out = kernels.mma_moe(p, E, inputs.to(torch.bfloat16), kernels.moe_way(ids, E), ids)
    return out.to(inputs.dtype)


def _detached(x):
    return x.detach() if x.requires_grad else x


def _run(f, handle, *args):
    """Runs `f` on the module registered under `handle`, marked as a call a compiled graph may keep."""
    _native.local.fresh = True
    try:
        return f(model._modules[handle], *args)
    finally:
        _native.local.fresh = False


# ---- the custom operators ---------------------------------------------------------------------

@torch.library.custom_op("pelk::experts", mutates_args=())
def _experts(hidden_states: torch.Tensor, top_k_index: torch.Tensor, top_k_weights: torch.Tensor,
             handle: int) -> torch.Tensor:
    return _run(_forward, handle, hidden_states, top_k_index, top_k_weights)


@_experts.register_fake
def _(hidden_states, top_k_index, top_k_weights, handle):
    return hidden_states.new_empty(hidden_states.shape)


@torch.library.custom_op("pelk::moe_block", mutates_args=())
def _moe_block(hidden_states: torch.Tensor, handle: int) -> tuple[torch.Tensor, torch.Tensor]:
    return _run(_llama4_eager, handle, hidden_states)


@_moe_block.register_fake
def _(hidden_states, handle):
    m = model._modules[handle]
    x = hidden_states.reshape(-1, m.hidden_dim)
    return x.new_empty(x.shape), x.new_empty((x.shape[0], m.num_experts))


@torch.library.custom_op("pelk::whole", mutates_args=())
def _whole_op(x: torch.Tensor, handle: int) -> torch.Tensor:
    return _run(_whole_eager, handle, x)


@_whole_op.register_fake
def _(x, handle):
    return x.new_empty(x.shape)


@torch.library.custom_op("pelk::grouped", mutates_args=())
def _grouped_op(inputs: torch.Tensor, counts: torch.Tensor, handle: int) -> torch.Tensor:
    return _run(_grouped_eager, handle, inputs, counts)


@_grouped_op.register_fake
def _(inputs, counts, handle):
    m = model._modules[handle]
    E = held(m)[1]
    return inputs.new_empty((inputs.shape[0], m.pelk_packs["weight"].shape[0] // E))


for _op in (_experts, _moe_block, _whole_op, _grouped_op):
    _trace.refuse_backward(_op)


# ---- hand-over --------------------------------------------------------------------------------

forward, _whole, _llama4, _grouped = _trace.moe_forward, _trace.moe_whole, _trace.moe_llama4, _trace.moe_grouped
_trace.eager_forward = _forward
_trace.eager_whole = _whole_eager
_trace.eager_llama4 = _llama4_eager
_trace.eager_grouped = _grouped_eager
_trace.decoded_reference = _decoded_reference
_trace.captures_grouped_mm = _captures_grouped_mm
ExpertsInterface.register(NAME, forward)
