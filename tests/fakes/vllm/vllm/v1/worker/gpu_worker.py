"""The GPU worker: one model step per `execute_model`, and the kernel warm-up before serving."""


class Worker:
    def __init__(self, vllm_config, local_rank, rank, distributed_init_method, is_driver_worker=False):
        self.vllm_config = vllm_config
        self.model_runner = None

    def execute_model(self, scheduler_output):
        return self.model_runner.execute_model(scheduler_output)


def warmup_kernels(model_runner, worker_execute_model, worker_sample_tokens):
    return None
