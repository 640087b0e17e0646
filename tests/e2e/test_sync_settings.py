"""The running daemon and its front-end files: a bandwidth limit changed in the settings file
during a transfer, the settings file deleted, and the status socket while idle and busy."""

import os
import re
import time

import testcloud

from conftest import IDLE_TABLE, wait_until

KIB = 1024
PERCENT = re.compile(r"&nbsp\s*([0-9.]+)%&nbsp")


def progress(s, title=None):
    """(percent, the whole table) of the one transfer row (with that title), or (None, table)."""
    try:
        t = s.status()
    except OSError:     # not listening yet
        return None, ""
    if title and ('title="%s"' % title) not in t:
        return None, t
    m = PERCENT.search(t)
    return (float(m.group(1)) if m else None), t


def rate(s, size, seconds, title):
    """Bytes per second of the running transfer measured from its progress row."""
    p0 = wait_until(lambda: progress(s, title)[0], 60, step=0.05, what="a progress row")
    t0 = time.monotonic()
    time.sleep(seconds)
    p1, _ = progress(s, title)
    assert p1 is not None, "transfer ended during the measurement"
    return (p1 - p0) / 100.0 * size / (time.monotonic() - t0)


def test_new_upload_limit_takes_effect_during_a_transfer(sync):
    s = sync
    size = 8 * 1024 * KIB
    s.lwrite("/big.bin", os.urandom(size))
    s.start(upload_limit=256)            # KiB/s: the file would take 32 s
    slow = rate(s, size, 2.0, "Uploading")
    print("upload at 256 KiB/s limit: %.0f KiB/s" % (slow / KIB))
    assert slow < 3 * 256 * KIB
    changed = time.monotonic()
    s.write_settings(upload_limit=0)     # no limit from now on
    wait_until(lambda: testcloud.swift_head(s.u, "big.bin").ok, 20, step=0.05,
               what="the upload to finish after the limit was lifted")
    took = time.monotonic() - changed
    print("rest of the upload after lifting the limit: %.2f s" % took)
    # At the old limit the rest (at least a few MiB) would have needed well over 10 s.
    assert took < 10
    s.wait_converged(60)


def test_new_download_limit_takes_effect_during_a_transfer(sync):
    s = sync
    size = 8 * 1024 * KIB
    s.rput("/big.bin", os.urandom(size))
    s.start(download_limit=4096)
    s.wait_converged(60)
    assert s.stop() == 0
    s.rput("/big.bin", os.urandom(size))
    s.start(download_limit=256)
    # The file exists on both sides: the update task brings the new content down.
    slow = rate(s, size, 2.0, "Updating")
    print("download at 256 KiB/s limit: %.0f KiB/s" % (slow / KIB))
    assert 0 < slow < 3 * 256 * KIB
    changed = time.monotonic()
    s.write_settings(download_limit=0)
    wait_until(lambda: 'title="Updating"' not in s.status(), 20, step=0.05,
               what="the download to finish after the limit was lifted")
    took = time.monotonic() - changed
    print("rest of the download after lifting the limit: %.2f s" % took)
    assert took < 10
    s.wait_converged(60)


def test_deleting_the_settings_file_ends_the_daemon_with_255(sync):
    s = sync
    s.start()
    s.wait_converged(60)
    os.remove(os.path.join(s.conf_dir, "vapra_setting.json"))
    assert s.proc.wait(30) == 255
    assert "Load Setting faile" in s.log_text()


def test_status_socket_idle_and_during_a_transfer(sync):
    s = sync
    s.start(upload_limit=128)
    s.wait_converged(60)
    # Idle: exactly the idle table, for each of several clients in a row.
    for _ in range(3):
        assert s.status() == IDLE_TABLE
    s.lwrite("/slow.bin", os.urandom(1024 * KIB))
    wait_until(lambda: progress(s)[0] is not None, 60, step=0.05, what="a transfer row")
    tables = [s.status(), s.status()]
    for t in tables:
        # Each client gets one whole table with the transfer row and its progress.
        assert t.startswith('<table style="font-size:12px">') and t.endswith("</table>")
        assert t.count("<table") == 1 and t.count("</table>") == 1
        assert 'title="Uploading"' in t and "slow.bin" in t and "<progress value=" in t
    s.write_settings(upload_limit=0)
    s.wait_converged(60)
