"""Start-up failures of the built binary caused by the configuration file."""
import subprocess


def run(binary, cwd, timeout=10):
    return subprocess.run([str(binary)], cwd=cwd, capture_output=True, timeout=timeout)


def test_missing_config_panics_with_status_2(vmkeeper_bin, tmp_path):
    r = run(vmkeeper_bin, tmp_path)
    assert r.returncode == 2
    assert r.stdout == b""
    lines = r.stderr.decode().split("\n")
    assert lines[0] == "panic: open config.yaml: no such file or directory"
    assert lines[1] == ""
    assert len(lines) > 3  # the trace of the calls in progress


def test_directory_in_place_of_config(vmkeeper_bin, tmp_path):
    (tmp_path / "config.yaml").mkdir()
    r = run(vmkeeper_bin, tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode().split("\n")[0] == "panic: read config.yaml: is a directory"
