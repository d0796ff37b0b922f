"""Where Pelk's GPU library is looked for, and what puts it back when it is missing, for the way this
pelk was installed. Standard library only: preflight reads it without loading PyTorch."""

import os
import sys

# The CUDA major versions the library is built for (libpelk_gpu_cuda12.so, libpelk_gpu_cuda13.so).
CUDA_MAJORS = (12, 13)
PACKAGE = os.path.dirname(os.path.abspath(__file__))


def file_name(major):
    return f"libpelk_gpu_cuda{major}.so"


def path(major, environ=None):
    """The library's path for CUDA `major`: PELK_GPU_LIB when set, else beside the package."""
    env = os.environ if environ is None else environ
    return env.get("PELK_GPU_LIB") or os.path.join(PACKAGE, file_name(major))


def checkout():
    """The source checkout this package runs from (installed from it, editable), or None."""
    root = os.path.dirname(PACKAGE)
    if os.path.isfile(os.path.join(root, "pyproject.toml")) and os.path.isdir(os.path.join(root, "gpulib")):
        return root
    return None


def missing(built, environ=None):
    """(what, fix) for a library that is not there for a PyTorch built for CUDA `built` ((major, minor),
    or None for a PyTorch without CUDA)."""
    env = os.environ if environ is None else environ
    if not built or built[0] not in CUDA_MAJORS:
        what = ("this PyTorch is built without CUDA" if not built else
                f"this PyTorch is built for CUDA {built[0]}.{built[1]}")
        return (what + ", and Pelk's GPU library is made for CUDA 12 and 13 only",
                f"Install a PyTorch built for CUDA 12 or 13 into this Python: {sys.executable} -m pip install torch "
                "--index-url URL, with the URL that pytorch.org gives for that CUDA")
    major = built[0]
    named = env.get("PELK_GPU_LIB")
    if named:
        return (f"PELK_GPU_LIB names {named}, and there is no such file",
                f"Name the built {file_name(major)} there (a build makes it in build/gpulib), or unset PELK_GPU_LIB")
    what = f"Pelk's GPU library for CUDA {major} is not in this install"
    root = checkout()
    if root is None:
        return what, (f"Put {file_name(major)} beside the package ({PACKAGE}), or name it in PELK_GPU_LIB: a build "
                      f"of pelk's checkout makes it (ninja -C build pelk_gpu_cuda{major}, in build/gpulib)")
    build = env.get("PELK_BUILD") or os.path.join(root, "build")
    configure = "" if os.path.isfile(os.path.join(build, "build.ninja")) else f"{root}/scripts/configure {build} && "
    return what, (f"pelk is installed from its checkout ({root}): build the library there and link it beside the "
                  f"package: {configure}ninja -C {build} pelk_gpu_cuda{major} && "
                  f"ln -sf {build}/gpulib/{file_name(major)} {PACKAGE}/")
