"""Routed experts."""

import torch


class RoutedExperts(torch.nn.Module):
    pass
