"""Builds the compiled part of the Python module with the project's CMake lists, for pip.

The package's Python files come from python/hilvan; _hilvan is the CMake target of python/,
built alone (no desktop program, tests, benchmarks or MPI) and copied in beside them.
HILVAN_CMAKE_ARGS adds options to CMake's configure step (e.g. "-DHILVAN_WERROR=ON").
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    # One version for the whole project: the one of the top CMake list.
    match = re.search(r"project\(Hilvan VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DHILVAN_PYTHON=ON", "-DHILVAN_GUI=OFF",
                     "-DHILVAN_TESTS=OFF", "-DHILVAN_BENCH=OFF", "-DHILVAN_MPI=OFF"]
        configure += shlex.split(os.environ.get("HILVAN_CMAKE_ARGS", ""))
        if shutil.which("ccache"):
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_hilvan", "--parallel", jobs], check=True)
        built = next((build / "python" / "hilvan").glob("_hilvan*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["hilvan"],
    package_dir={"": "python"},
    package_data={"hilvan": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("hilvan._hilvan", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
