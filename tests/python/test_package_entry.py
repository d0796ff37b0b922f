import subprocess
import sys

from conftest import ROOT


def test_help_answers():
    out = subprocess.run([sys.executable, "-m", "pelk_gpu", "--help"], cwd=ROOT,
                         capture_output=True, text=True, check=True)
    assert out.stdout.startswith("usage: python -m pelk_gpu")


def test_version_is_set():
    import pelk_gpu
    assert pelk_gpu.__version__ == "0.31.1"
