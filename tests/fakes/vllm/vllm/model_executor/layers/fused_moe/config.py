"""The experts' quantisation description."""


class FusedMoEQuantConfig:
    pass
