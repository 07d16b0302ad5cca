"""Puts the pinned source archives of the native dependencies into a folder.

Each archive comes, in this order, from the folder already (a previous run),
from the folder named by VELMOR_DEPS_ARCHIVES, or through the package indexes
that pip is configured with (its config files and PIP_* variables: index-url,
extra-index-url, find-links, proxy, cert, trusted-host), so a mirror, a
file:// index and a proxy all work as they do for the user's Python packages.
Options on the calling pip's command line never reach this process, and uv's
own settings are not pip's. pip itself is a build requirement, since isolated
build environments (python -m build, uv) hold no pip otherwise. Every archive
is checked against its pinned sha256.

The whole fetch has a deadline; network waits are capped well inside it. On
any failure one message names the settings that avoid the download.

    python fetch_deps.py DEST DEADLINE ARCHIVES_DIR NAME VERSION FILE SHA256 [NAME VERSION FILE SHA256 ...]

(ARCHIVES_DIR may be "" for none.)
"""
import hashlib
import logging
import os
import re
import shutil
import signal
import sys
import tempfile

# One network wait and the retries of one request stay well inside the deadline.
REQUEST_TIMEOUT = 10
REQUEST_RETRIES = 1


class FetchError(Exception):
    pass


class NoPip(FetchError):
    """pip itself is missing: no index setting can help."""


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def checked(path, sha256):
    return os.path.isfile(path) and sha256_of(path) == sha256


class PipIndexes:
    """pip's own option parsing, session and finder: the user's pip settings
    apply exactly, and no package is built just to learn its metadata."""

    def __init__(self):
        try:
            from pip._internal.commands import create_command
            from pip._vendor.packaging.specifiers import SpecifierSet
        except ImportError as e:
            raise NoPip(f"pip is not importable by {sys.executable} ({e})")
        self.warnings = []
        log = logging.getLogger("pip")
        log.propagate = False
        log.setLevel(logging.WARNING)
        log.addHandler(_Collect(self.warnings))
        self._specifier = SpecifierSet
        self.cmd = create_command("download")
        self._context = self.cmd.main_context()  # pip makes its session inside this
        self._context.__enter__()
        self.options, _ = self.cmd.parse_args(["--no-deps", "--no-binary", ":all:", "--no-input"])
        self.options.timeout = min(float(self.options.timeout or REQUEST_TIMEOUT), REQUEST_TIMEOUT)
        self.options.retries = min(int(self.options.retries or 0), REQUEST_RETRIES)
        self.session = self.cmd.get_default_session(self.options)
        self.finder = self.cmd._build_package_finder(options=self.options, session=self.session)

    def where(self):
        o = self.options
        urls = ([] if o.no_index else [o.index_url] + list(o.extra_index_urls)) + list(o.find_links)
        return ", ".join(urls) or "no index"

    def fetch(self, name, version, filename, dest):
        try:
            found = self.finder.find_best_candidate(name, self._specifier(f"=={version}")).best_candidate
        except FetchError:
            raise
        except Exception as e:
            raise FetchError(f"{name}=={version}: {type(e).__name__}: {e}")
        if found is None:
            reason = self.warnings[-1] if self.warnings else "not found"
            raise FetchError(f"{name}=={version}: {reason} (looked in: {self.where()})")
        link = found.link
        if link.filename != filename:
            raise FetchError(f"{name}=={version}: the index offers {link.filename}, not {filename}")
        try:
            with self.session.get(link.url.split("#", 1)[0], stream=True, timeout=self.options.timeout) as r:
                r.raise_for_status()
                with open(dest, "wb") as f:
                    for block in r.iter_content(1 << 16):
                        f.write(block)
        except Exception as e:
            raise FetchError(f"{name}=={version}: {type(e).__name__}: {e}")


class _Collect(logging.Handler):
    def __init__(self, into):
        super().__init__()
        self.into = into

    def emit(self, record):
        # urllib3's retry warnings: keep the cause, not the objects' reprs
        text = record.getMessage().strip().splitlines()[0]
        causes = re.findall(r"Cannot connect to proxy\.|\[Errno -?\d+\] [^'\")]+|Read timed out|timed out", text)
        self.into.append(" ".join(dict.fromkeys(causes)) or text[:200])


def _deadline(signum, frame):
    raise FetchError("no answer within the time allowed")


def main(argv):
    dest, deadline, archives_dir = argv[0], int(argv[1]), argv[2]
    specs = [argv[i:i + 4] for i in range(3, len(argv), 4)]
    os.makedirs(dest, exist_ok=True)
    missing = [s for s in specs if not checked(os.path.join(dest, s[2]), s[3])]
    if not missing:
        return 0
    signal.signal(signal.SIGALRM, _deadline)
    signal.alarm(deadline)
    indexes = None
    try:
        for name, version, filename, sha256 in missing:
            target = os.path.join(dest, filename)
            if archives_dir:
                source = os.path.join(archives_dir, filename)
                if not os.path.isfile(source):
                    raise FetchError(f"{filename} is not in VELMOR_DEPS_ARCHIVES={archives_dir}")
                if sha256_of(source) != sha256:
                    raise FetchError(f"{source} does not have the pinned sha256 {sha256}")
                shutil.copyfile(source, target)
                continue
            try:
                indexes = indexes or PipIndexes()
            except FetchError:
                raise
            except Exception as e:  # pip's own internals moved or refused the settings
                raise FetchError(f"pip could not be used: {type(e).__name__}: {e}")
            fd, part = tempfile.mkstemp(dir=dest, suffix=".part")
            os.close(fd)
            try:
                indexes.fetch(name, version, filename, part)
                got = sha256_of(part)
                if got != sha256:
                    raise FetchError(f"{filename} from the index has sha256 {got}, not the pinned {sha256}")
                os.replace(part, target)
            finally:
                if os.path.exists(part):
                    os.unlink(part)
    except FetchError as e:
        names = " and ".join(s[2] for s in specs)
        avoid = (f"set VELMOR_DEPS_ARCHIVES to a folder holding {names}, "
                 f"or VELMOR_DEPS_PREFIX to a prefix with zlib-ng and mimalloc already built.")
        if isinstance(e, NoPip):
            advice = (f"The sources are found through pip, which the build requirements install into an "
                      f"isolated build environment; a build without isolation (--no-build-isolation) needs "
                      f"pip installed in the environment it runs in. Install pip there, or avoid the "
                      f"download: {avoid}")
        else:
            advice = (f"To fetch them, point pip's own settings at an index that has them: PIP_INDEX_URL, "
                      f"PIP_EXTRA_INDEX_URL, PIP_FIND_LINKS (or index-url, extra-index-url, find-links and "
                      f"proxy in pip.conf); options on pip's command line (-i, --extra-index-url, -f) and "
                      f"uv's own index settings do not reach this step. Or avoid the download: {avoid}")
        sys.stderr.write(f"velmor: could not get the source of the native dependencies: {e}. {advice}")
        return 1
    finally:
        signal.alarm(0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
