"""orvantel.__version__ and the command's --version."""

import importlib.metadata
import importlib.util
import platform
import subprocess
import sys

import pytest

import orvantel


def test_version_is_the_installed_metadata_read_on_first_use():
    assert orvantel.__version__ == importlib.metadata.version("orvantel")
    # Importing the package alone does not pay for importlib.metadata.
    probe = "import sys, orvantel; print('importlib.metadata' in sys.modules)"
    assert (
        subprocess.run(
            [sys.executable, "-c", probe], capture_output=True, text=True, check=True
        ).stdout.strip()
        == "False"
    )
    with pytest.raises(AttributeError, match="has no attribute 'version'"):
        orvantel.version  # noqa: B018 - the attribute read is what raises


@pytest.mark.skipif(
    importlib.util.find_spec("orvantel.cli") is None, reason="the command is not installed"
)
def test_command_version_names_the_package_and_the_host():
    result = subprocess.run(
        [sys.executable, "-m", "orvantel", "--version"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert orvantel.__version__ in result.stdout
    assert platform.python_version() in result.stdout
