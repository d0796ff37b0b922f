"""The FP8 codec registry, its shape rules and the identity codec."""

import pytest
import torch

from pelk_gpu import f8pack


class TestRegistry:
    def test_default_and_lookup(self):
        assert f8pack.get() is f8pack.Lossless and f8pack.get("") is f8pack.Lossless
        assert f8pack.get("identity") is f8pack.Identity
        assert list(f8pack._CODECS) == ["identity", "f8"]
        assert (f8pack.Identity.version, f8pack.Lossless.version) == (1, 2)

    def test_names_are_exact(self):
        with pytest.raises(ValueError, match=r"^pelk: FP8 codec 'F8': one of f8, identity$"):
            f8pack.get("F8")

    def test_register_replaces_and_returns(self, monkeypatch):
        monkeypatch.setattr(f8pack, "_CODECS", dict(f8pack._CODECS))

        class Other:
            name = "f8"
            version = 9
        assert f8pack.register(Other) is Other
        assert f8pack.get() is Other

    def test_record(self):
        p = f8pack.Packed("identity", torch.zeros(2, 3).shape, [torch.zeros(2, dtype=torch.uint8)])
        assert p.meta == () and p.obj is None
        assert type(p.shape) is tuple and p.shape == (2, 3) and type(p.tensors) is tuple
        assert f8pack.Packed("x", (1, 1), ()).nbytes() == 0


@pytest.mark.parametrize("rows,cols,want", [
    (4096, 4096, (4096, 4096)), (64, 200, (100, 128)), (3, 100, (3, 100)), (1, 128, (1, 128)),
])
def test_form(rows, cols, want):
    assert f8pack.form(rows, cols) == want


@pytest.mark.parametrize("E,O,K,want", [
    (8, 64, 256, (512, 256)), (8, 32, 256, (512, 128)), (4, 10, 128, None),
    (3, 64, 1, (192, 1)), (2, 64, 1, None),
])
def test_experts_form(E, O, K, want):
    assert f8pack.experts_form(E, O, K) == want


class TestBytes:
    def test_transposed_view_is_refused_with_its_strides(self):
        w = torch.zeros(4, 8, dtype=torch.uint8).t()
        with pytest.raises(ValueError, match=r"torch.uint8 \(8, 4\) with strides \(1, 8\)$"):
            f8pack._bytes(w)

    @pytest.mark.parametrize("w", [torch.zeros(8, dtype=torch.uint8), torch.zeros(2, 2, dtype=torch.bfloat16)])
    def test_not_a_byte_matrix(self, w):
        with pytest.raises(ValueError, match="^pelk: an FP8 codec packs a contiguous"):
            f8pack._bytes(w)

    def test_float8_view_shares_storage(self):
        w = torch.zeros(2, 3, dtype=torch.float8_e4m3fn)
        b = f8pack._bytes(w)
        assert b.dtype == torch.uint8 and b.shape == (2, 3)
        b[0, 0] = 0x38
        assert w[0, 0].item() == 1.0


class TestIdentity:
    def test_pack_is_a_view(self):
        w = torch.randn(4, 5).to(torch.float8_e4m3fn)
        p = f8pack.pack(w, "identity")
        assert (p.codec, p.shape, p.meta, p.obj, p.nbytes()) == ("identity", (4, 5), (), None, 20)
        w.view(torch.uint8)[1, 2] = 7
        out = torch.empty(4, 5, dtype=torch.float8_e4m3fn)
        f8pack.decode(p, out)
        assert torch.equal(out.view(torch.uint8), w.view(torch.uint8))

    def test_decode_experts_leaves_foreign_slots(self):
        E, O, K = 4, 2, 3
        stack = torch.arange(E * O * K, dtype=torch.uint8).view(E * O, K)
        p = f8pack.pack(stack, "identity")
        out = torch.full((4, O, K), 255, dtype=torch.uint8)
        f8pack.decode_experts(p, E, torch.tensor([2, -1, 4, 0]), out)
        experts = stack.view(E, O, K)
        assert torch.equal(out[0], experts[2]) and torch.equal(out[3], experts[0])
        assert (out[1] == 255).all() and (out[2] == 255).all()
