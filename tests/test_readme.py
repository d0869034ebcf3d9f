"""Every Python example of the README and of the pages under docs/ runs, and every link resolves.

The README's blocks run in order, as a user would paste them into one session; each page under
docs/ runs as a script of its own, its blocks in order, so a page holds its own set-up. Each
script runs in a fresh interpreter against a temporary database, with usage reporting off and
every network connection that leaves the machine refused. A block fenced as ```python no-run is
shown to readers but not run (a login to a real service, say).
"""
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```", re.S | re.M)
# A markdown link's target, and a heading line.
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ +(.*?) *$", re.M)

# Runs before the README's code: no usage reports, and no connection except to the loopback address.
PRELUDE = textwrap.dedent("""
    import socket, sys, types
    sys.modules["ruko_web_api"] = types.ModuleType("ruko_web_api")
    _connect = socket.socket.connect

    def _loopback_only(self, address):
        host = address[0] if isinstance(address, tuple) else address
        if isinstance(host, str) and host not in ("127.0.0.1", "::1", "localhost") and self.family != socket.AF_UNIX:
            raise OSError(f"the README examples may not reach {host}")
        return _connect(self, address)

    socket.socket.connect = _loopback_only
""")


def python_blocks(page):
    """(first line number, code) of each Python block of a markdown page that is meant to run."""
    text = page.read_text()
    blocks = []
    for match in FENCE.finditer(text):
        if "no-run" in match.group(1).split():
            continue
        blocks.append((text.count("\n", 0, match.start()) + 2, match.group(2)))
    return blocks


def readme_blocks():
    return python_blocks(README)


def run_script(tmp_path, parts):
    """Runs the parts as one script in a fresh interpreter against a temporary database."""
    script = tmp_path / "examples.py"
    script.write_text("\n".join(parts))
    env = dict(os.environ, RUKO_DSN="sqlite:///" + str(tmp_path / "readme.db"), HOME=str(tmp_path),
               XDG_DATA_HOME=str(tmp_path / "data"), MPLBACKEND="Agg")
    env.pop("RUKO_TELEMETRY_URL", None)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=900, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-4000:]


def test_readme_has_examples_for_every_group():
    code = "\n".join(block for _, block in readme_blocks())
    for call in ("scan_drift_metrics(", "scan_target_drift_metrics(", "scan_concept_drift_metrics(",
                 "scan_data_issues(", "scan_expectations(", "scan_data_changes(", "scan_bias_sources(",
                 "scan_leakage(", "scan_target_leakage(", "scan_demographic_leakage(", "BiasEDAPipeline(",
                 "DebiasPipeline(", "scan_accuracy_metrics(", "scan_bias_metrics(", "scan_accuracy_metrics_rca(",
                 "scan_bias_metrics_rca(", "scan_drift_metrics_rca(", "scan_target_drift_metrics_rca(",
                 "scan_concept_drift_metrics_rca("):
        assert call in code, f"no README example calls {call}"


def test_readme_examples_run_in_order(tmp_path):
    # Each block is compiled with its README line numbers, so a failure points at the README itself.
    parts = [PRELUDE]
    for line, block in readme_blocks():
        parts.append(f"exec(compile({block!r}, 'README.md line {line}', 'exec'))")
    run_script(tmp_path, parts)


def test_readme_root_cause_examples_run_with_a_model_fitted_on_reordered_columns(tmp_path):
    # The set-up fits the model on the dataset's feature order; the same examples must work for a
    # model that saw its columns in another order, and score its own predictions.
    blocks = [block for _, block in readme_blocks()]
    setup = next(b for b in blocks if "ruko.Model(model_fitted=" in b)
    root_cause = next(b for b in blocks if "scan_accuracy_metrics_rca(" in b)
    reordered = setup.replace(".fit(old[features],", ".fit(old[features[::-1]],")
    assert reordered != setup, "the README set-up no longer fits the model as this test expects"
    # Every validation row below an accuracy of 1.0, and no smaller segment critical: one issue, on "all".
    check = textwrap.dedent("""
        from sklearn.metrics import accuracy_score
        segments, issues, aggregates = snap.scan_accuracy_metrics_rca(
            thresholds={"accuracy": (1.0, 1.0)}, metric_filter=["accuracy"],
            minimum_segment_size=len(base.target_validation))
        fitted = model.model_fitted
        assert list(fitted.feature_names_in_) == features[::-1]
        truth = accuracy_score(base.target_validation,
                               fitted.predict(base.features_validation[list(fitted.feature_names_in_)]))
        assert list(issues.segment.map(dict(zip(segments.name, segments.business_rule)))) == ["all"]
        assert abs(issues.metric_value.iloc[0] - truth) <= 0.0051, (issues.metric_value.iloc[0], truth)
    """)
    run_script(tmp_path, [PRELUDE, reordered, root_cause, check])


@pytest.mark.parametrize("page", PAGES, ids=[page.name for page in PAGES])
def test_docs_page_examples_run_in_order(tmp_path, page):
    parts = [PRELUDE]
    for line, block in python_blocks(page):
        parts.append(f"exec(compile({block!r}, 'docs/{page.name} line {line}', 'exec'))")
    run_script(tmp_path, parts)


def anchor(heading):
    """The anchor a heading gets on the code host: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")


def without_fences(text):
    """The text without its fenced blocks, whose lines are code, not headings."""
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def outside_code(text):
    """The text without its fenced blocks and inline code, where a link is only shown."""
    return re.sub(r"`[^`\n]*`", "", without_fences(text))


def local_links(page):
    """(link, file, anchor or None) of each link of the page that is not a web address."""
    for target in LINK.findall(outside_code(page.read_text())):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        yield target, (page.parent / path if path else page).resolve(), fragment or None


def test_readme_links_every_docs_page():
    linked = {file for _, file, _ in local_links(README)}
    assert PAGES, "no pages under docs/"
    for page in PAGES:
        assert page.resolve() in linked, f"the README does not link docs/{page.name}"


@pytest.mark.parametrize("page", [README] + PAGES, ids=["README.md"] + [page.name for page in PAGES])
def test_every_link_resolves(page):
    for target, file, fragment in local_links(page):
        assert file.is_file(), f"{page.name}: {target} names no file"
        if fragment is not None:
            anchors = {anchor(h) for h in HEADING.findall(without_fences(file.read_text()))}
            assert fragment in anchors, f"{page.name}: {target} names no heading of {file.name}"
