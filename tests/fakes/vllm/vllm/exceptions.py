"""vLLM's errors of a request: a validation error becomes the client's 400 answer."""


class VLLMValidationError(ValueError):
    def __init__(self, message, *, parameter=None, value=None):
        super().__init__(message)
        self.parameter = parameter
        self.value = value
