"""The block-scaled W8A8 products: here only the class by which a layer's kernel is known."""


class Fp8BlockScaledMMLinearKernel:
    pass
