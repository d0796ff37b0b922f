"""The back ends of unquantised experts."""

import enum


class UnquantizedMoeBackend(enum.Enum):
    TRITON = "TRITON"
    FLASHINFER_CUTLASS = "FlashInfer CUTLASS"
    CPU = "CPU"
