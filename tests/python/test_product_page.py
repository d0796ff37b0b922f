"""The product's web page has one definition on both halves: the package's Homepage and the
engine's kProductPage, which its refusals print; the package's reports go where its Issues says."""
import re
import tomllib

from conftest import ROOT


def test_package_and_engine_name_the_same_product_page():
    homepage = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["urls"]["Homepage"]
    header = (ROOT / "engine" / "cli" / "models.h").read_text()
    [engine] = re.findall(r'kProductPage\s*=\s*"((?:[^"\\]|\\.)*)"', header)
    assert engine == homepage


def test_reports_go_where_the_package_says():
    from pelk_gpu import run
    issues = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["urls"]["Issues"]
    assert run.ISSUES == issues and "://" not in issues  # no made-up address nobody can reach
