"""Shared fixtures for the tests of the built binary."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VMKEEPER_BUILD", ROOT / "build"))


@pytest.fixture(scope="session")
def vmkeeper_bin() -> pathlib.Path:
    path = build_dir() / "vmkeeper"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (cmake -S . -B build -G Ninja && cmake --build build)")
    return path
