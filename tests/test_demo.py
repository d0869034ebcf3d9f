"""The quickstart demo, run as a user runs it, pushing to the dashboard stand-in."""
import os
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_quickstart_scans_locally_and_pushes_project_snapshot_and_scan_rows(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"),
               RUKO_DSN="sqlite:///" + str(tmp_path / "demo.db"))
    env.pop("RUKO_TELEMETRY_URL", None)
    done = subprocess.run([sys.executable, str(QUICKSTART), "--dashboard", "standin"], capture_output=True,
                          text=True, env=env, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    for title in ("segments", "issues", "issue aggregates"):
        assert f"\n{title}: " in done.stdout
    # Two samples of one population: no drift issue, above all no Kolmogorov-Smirnov p-value near 1
    # taken for drift; the scan's aggregates still count every feature tested.
    assert "\nissues: 0 rows\n" in done.stdout and "(0.05, 1.0)" in done.stdout
    pushed = done.stdout.rsplit("tables: ", 1)[1]
    for table in ("project", "snapshot", "scan", "segment", "issueaggregate"):
        assert f"'{table}'" in pushed
    assert "Quickstart: census income" in done.stdout
