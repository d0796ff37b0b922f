"""vLLM's loggers: standard loggers with once-only variants of info and warning."""

import logging

_SEEN = set()


def _once(level):
    def log_once(self, msg, *args, scope="local"):
        key = (self.name, level, msg, args)
        if key not in _SEEN:
            _SEEN.add(key)
            self.log(level, msg, *args)
    return log_once


def init_logger(name):
    logger = logging.getLogger(name)
    logger.info_once = _once(logging.INFO).__get__(logger)
    logger.warning_once = _once(logging.WARNING).__get__(logger)
    return logger
