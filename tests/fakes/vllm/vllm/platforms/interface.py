"""The platform interface: the device's name and compute capability."""

from typing import NamedTuple


class DeviceCapability(NamedTuple):
    major: int
    minor: int

    def to_int(self):
        return self.major * 10 + self.minor


class Platform:
    # What the tests set: None on a machine without a GPU, as vLLM answers on the CPU.
    _capability = None
    _name = None

    @classmethod
    def get_device_capability(cls, device_id=0):
        return None if cls._capability is None else DeviceCapability(*cls._capability)

    @classmethod
    def get_device_name(cls, device_id=0):
        if cls._name is None:
            raise NotImplementedError
        return cls._name


class UnspecifiedPlatform(Platform):
    pass
