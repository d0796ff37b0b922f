"""vLLM's command line: `python -m vllm.entrypoints.cli.main serve MODEL ...`. The fake serves an
OpenAI-style API for the tests (tests/fakes/vllm/fakeserve.py)."""


def main():
    import fakeserve
    fakeserve.main()


if __name__ == "__main__":
    main()
