"""Parameters that carry their own weight loaders."""

import torch


class BasevLLMParameter(torch.nn.Parameter):
    def __new__(cls, data, **kwargs):
        return super().__new__(cls, data=data, requires_grad=False)

    def __init__(self, data, weight_loader):
        self._weight_loader = weight_loader

    @property
    def weight_loader(self):
        return self._weight_loader

    def load_column_parallel_weight(self, loaded_weight):
        assert self.data.shape == loaded_weight.shape
        self.data.copy_(loaded_weight)


class ModelWeightParameter(BasevLLMParameter):
    def __init__(self, output_dim, **kwargs):
        self._output_dim = output_dim
        self._input_dim = kwargs.pop("input_dim", None)
        super().__init__(**kwargs)

    @property
    def output_dim(self):
        return self._output_dim

    @property
    def input_dim(self):
        return self._input_dim
