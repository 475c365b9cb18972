"""The Debian package made by cpack from the build under test: lintian finds no error, the systemd unit
verifies and is rated OK or better, and installing, removing and purging it leaves the system as it was.

The installation runs for real (dpkg as root), inside a network namespace of the test's own, so that
the ping group range that the package opens is that namespace's and never the machine's. It is skipped
where vmkeeper is installed already or its user exists: a real installation is never touched."""
import fcntl
import grp
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile

import pytest

import netns as namespaces
from conftest import build_dir

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="dpkg -i needs root")
# Ratings of `systemd-analyze security` that the unit must reach, best first.
GOOD_RATINGS = ("PERFECT", "SAFE", "OK")
# What the package's sysctl drop-in sets, and what Debian has without it.
OPENED_RANGE, CLOSED_RANGE = "100\t999", "1\t0"
CONFIG = "/etc/vmkeeper/config.yaml"
UNIT = "/lib/systemd/system/vmkeeper.service"
# The template: instance NAME watches the host of /etc/vmkeeper/NAME/config.yaml.
TEMPLATE = "/lib/systemd/system/vmkeeper@.service"


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def test_lintian_finds_no_error(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed (scripts/install-deps installs it)")
    r = run("lintian", "--pedantic", str(deb))
    problems = [line for line in r.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert problems == [], r.stdout


def test_copyright_file_is_machine_readable_apache_2(deb, tmp_path):
    debian_copyright = pytest.importorskip("debian.copyright", reason="python3-debian is not installed")
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    text = (tmp_path / "usr/share/doc/vmkeeper/copyright").read_text()
    # strict=True turns every deviation from the format into an error.
    parsed = debian_copyright.Copyright(text.splitlines(keepends=True), strict=True)
    files = parsed.find_files_paragraph("src/app/main.cc")
    assert files is not None and files.license.synopsis == "Apache-2.0"
    assert {p.license.synopsis for p in parsed.all_license_paragraphs()} == {"Apache-2.0"}
    assert "/usr/share/common-licenses/Apache-2.0" in text
    # The tree's LICENSE is the licence's full text as Debian ships it.
    licence = pathlib.Path(__file__).resolve().parent.parent / "LICENSE"
    common = pathlib.Path("/usr/share/common-licenses/Apache-2.0")
    if common.exists():
        assert licence.read_text() == common.read_text()


def test_maintainer_is_the_build_setting_and_names_the_project_by_default(deb):
    # A publisher sets VMKEEPER_PACKAGE_MAINTAINER; the default names the project, not a person.
    cache = (build_dir() / "CMakeCache.txt").read_text()
    setting = re.search(r"^VMKEEPER_PACKAGE_MAINTAINER:STRING=(.*)$", cache, re.M).group(1)
    assert run("dpkg-deb", "--field", str(deb), "Maintainer").stdout.strip() == setting
    lists = (pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt").read_text()
    default = re.search(r'set\(VMKEEPER_PACKAGE_MAINTAINER "([^"]*)"', lists).group(1)
    assert default == "vmkeeper maintainers <maintainers@vmkeeper.invalid>"


def test_package_holds_the_files_with_their_rights(deb):
    listing = run("dpkg-deb", "--contents", str(deb)).stdout
    entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing.splitlines()}
    assert entries[CONFIG] == "-rw-r-----"
    for path in ("/usr/sbin/vmkeeper", "/usr/sbin/vmkeeper-check", UNIT, TEMPLATE,
                 "/usr/lib/sysctl.d/60-vmkeeper.conf", "/usr/share/man/man8/vmkeeper.8.gz",
                 "/usr/share/man/man8/vmkeeper-check.8.gz", "/usr/share/doc/vmkeeper/copyright"):
        assert path in entries
    assert run("dpkg-deb", "--info", str(deb), "conffiles").stdout == CONFIG + "\n"
    depends = run("dpkg-deb", "--field", str(deb), "Depends").stdout.strip().split(", ")
    names = {d.split(" ")[0] for d in depends}
    # adduser for postinst; the libraries with their versions from dpkg-shlibdeps.
    assert {"adduser", "libc6", "libcurl4", "libxml2", "libyaml-0-2"} <= names
    assert all("(>=" in d for d in depends if d.startswith(("libc6", "libcurl4", "libxml2")))


@pytest.mark.parametrize("unit", [UNIT, TEMPLATE])
def test_unit_is_rated_ok_or_better(deb, tmp_path, unit):
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    r = run("systemd-analyze", "security", "--offline=true", str(tmp_path / unit.lstrip("/")))
    m = re.search(r"Overall exposure level for vmkeeper(@\w*)?\.service: ([\d.]+) (\w+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert m.group(3) in GOOD_RATINGS, m.group(0)


@pytest.mark.parametrize("unit", [UNIT, TEMPLATE])
def test_unit_bounds_memory_and_core_dumps(deb, tmp_path, unit):
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    settings = (tmp_path / unit.lstrip("/")).read_text().splitlines()
    assert "MemoryMax=256M" in settings and "LimitCORE=0" in settings


def test_template_differs_from_the_plain_unit_only_in_its_directory(deb, tmp_path):
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    plain = (tmp_path / UNIT.lstrip("/")).read_text().splitlines()
    template = (tmp_path / TEMPLATE.lstrip("/")).read_text().splitlines()
    settings = [line for line in template if not line.startswith("#")]
    assert "WorkingDirectory=/etc/vmkeeper/%i" in settings
    assert [line for line in plain if not line.startswith("#")] == [
        line.replace("/etc/vmkeeper/%i", "/etc/vmkeeper").replace(" (%i)", "") for line in settings]


def range_in(ns):
    return run("ip", "netns", "exec", ns, "cat", "/proc/sys/net/ipv4/ping_group_range").stdout.strip()


def snapshot(ns):
    """The parts of the system that the package touches."""
    paths = ["/etc/vmkeeper", "/var/lib/vmkeeper", "/etc/systemd/system",
             "/var/lib/systemd/deb-systemd-helper-enabled", "/var/lib/systemd/deb-systemd-helper-masked",
             UNIT, TEMPLATE, "/usr/sbin/vmkeeper", "/usr/lib/sysctl.d", "/usr/share/doc/vmkeeper"]
    files = sorted(str(p) for root in map(pathlib.Path, paths) if root.exists()
                   for p in [root, *root.rglob("*")])
    return {
        "files": files,
        "passwd": pathlib.Path("/etc/passwd").read_text(),
        "group": pathlib.Path("/etc/group").read_text(),
        "statoverride": run("dpkg-statoverride", "--list").stdout,
        "range": range_in(ns),
        "status": run("dpkg-query", "-W", "-f=${Status}", "vmkeeper").stdout,
    }


@pytest.fixture
def system_to_ourselves():
    """Holds the machine's package system for this test alone: the suites of two builds may run
    at the same time, and each installs and purges the package."""
    with open(pathlib.Path(tempfile.gettempdir()) / "vmkeeper-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def netns():
    """The name of a network namespace of the test's own, where dpkg runs: the package's sysctl
    setting is applied there, not to the machine."""
    with namespaces.Lab() as lab:
        yield lab.namespace("pkg").name


@needs_root
def test_install_remove_purge_leaves_the_system_as_it_was(system_to_ourselves, deb, netns):
    if run("dpkg-query", "-W", "-f=${Status}", "vmkeeper").stdout.startswith("install"):
        pytest.skip("vmkeeper is installed on this machine")
    try:
        pwd.getpwnam("vmkeeper")
        pytest.skip("a user vmkeeper exists on this machine")
    except KeyError:
        pass

    def dpkg(*args):
        r = run("ip", "netns", "exec", netns, "dpkg", *args)
        assert r.returncode == 0, r.stdout + r.stderr

    before = snapshot(netns)
    assert before["range"] == CLOSED_RANGE
    try:
        dpkg("-i", str(deb))
        user = pwd.getpwnam("vmkeeper")
        assert user.pw_dir == "/nonexistent" and user.pw_shell == "/usr/sbin/nologin"
        st = os.stat(CONFIG)
        assert (st.st_mode & 0o777, st.st_uid, st.st_gid) == (0o640, 0, grp.getgrnam("vmkeeper").gr_gid)
        assert os.path.islink("/etc/systemd/system/multi-user.target.wants/vmkeeper.service")
        assert range_in(netns) == OPENED_RANGE
        for unit in (UNIT, TEMPLATE):
            r = run("systemd-analyze", "verify", unit)
            assert r.returncode == 0, r.stderr

        dpkg("--remove", "vmkeeper")
        assert range_in(netns) == CLOSED_RANGE
        assert os.path.exists(CONFIG)  # a conffile stays until purge
        dpkg("--purge", "vmkeeper")
    finally:
        run("dpkg", "--purge", "vmkeeper")
    assert snapshot(netns) == before


@needs_root
def test_an_administrators_range_is_applied_and_purge_leaves_no_file_to_the_groups_number(
        system_to_ourselves, deb, netns):
    """A file of the drop-in's name in /etc/sysctl.d is what installation applies and what removal
    takes back; purge gives the files that the administrator made for the service's group (an
    instance's configuration) to root's group before the group goes, so that a later group of the
    same number owns nothing."""
    override = pathlib.Path("/etc/sysctl.d/60-vmkeeper.conf")
    if run("dpkg-query", "-W", "-f=${Status}", "vmkeeper").stdout.startswith("install"):
        pytest.skip("vmkeeper is installed on this machine")
    if override.exists() or os.path.exists("/etc/vmkeeper/esxi1"):
        pytest.skip(f"{override} or /etc/vmkeeper/esxi1 exists on this machine")
    try:
        pwd.getpwnam("vmkeeper")
        pytest.skip("a user vmkeeper exists on this machine")
    except KeyError:
        pass

    def dpkg(*args):
        r = run("ip", "netns", "exec", netns, "dpkg", *args)
        assert r.returncode == 0, r.stdout + r.stderr

    before = snapshot(netns)
    instance = pathlib.Path("/etc/vmkeeper/esxi1")
    try:
        override.write_text("net.ipv4.ping_group_range = 0 2147483647\n")
        dpkg("-i", str(deb))
        assert range_in(netns) == "0\t2147483647"
        group = grp.getgrnam("vmkeeper").gr_gid
        instance.mkdir()
        (instance / "config.yaml").write_text('password: "pw"\n')
        os.chown(instance / "config.yaml", 0, group)
        os.chmod(instance / "config.yaml", 0o640)
        (instance / "notes").write_text("")
        os.chown(instance / "notes", 0, group)

        dpkg("--remove", "vmkeeper")
        assert range_in(netns) == CLOSED_RANGE
        dpkg("--purge", "vmkeeper")
        st = os.stat(instance / "config.yaml")
        assert (st.st_mode & 0o777, st.st_uid, st.st_gid) == (0o640, 0, 0)
        assert [(p.name, p.stat().st_uid, p.stat().st_gid) for p in sorted(instance.iterdir())] == [
            ("config.yaml", 0, 0), ("notes", 0, 0)]
    finally:
        run("dpkg", "--purge", "vmkeeper")
        override.unlink(missing_ok=True)
        shutil.rmtree(instance, ignore_errors=True)
        if not before["files"] or "/etc/vmkeeper" not in before["files"]:
            shutil.rmtree("/etc/vmkeeper", ignore_errors=True)
    assert snapshot(netns) == before
