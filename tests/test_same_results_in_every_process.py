"""The same inputs give the same results in every process, whatever the interpreter's hash seed.

A set of texts iterates in an order that follows the texts' hashes, and these change with
PYTHONHASHSEED. Each case runs in two fresh interpreters with different hash seeds; the returned
tables and the stored rows of both must be equal. The returned tables' tags of a segment and
feature and segment lists of an aggregate hold sets, read as sets; the stored rows hold them as
texts and lists, which must be in the same order in every process.
"""
import ast
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from test_readme import PRELUDE, readme_blocks

# Three seeds: two processes can agree by chance on the order of a few texts.
HASH_SEEDS = ("1", "2", "3")

# The README's set-up, on the first rows of each sample only: the scans stay quick.
SETUP_ROWS = 800

# Runs in each interpreter after the README's code: the repair of a table with several
# categorical features, whose segments follow the dataset's categorical list.
REPAIR_CASE = textwrap.dedent("""
    import numpy as np
    import pandas as pd
    from ruko.biasparams import BiasParams
    from ruko.metrics import demographic_parity
    from ruko.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline

    rng = np.random.default_rng(0)
    n = 3000
    table = pd.DataFrame({"z": rng.integers(0, 2, n), "a": rng.normal(size=n), "q": rng.normal(size=n),
                          "b": rng.random(n) < 0.4, "k": (rng.random(n) < 0.5).astype(float),
                          "c": rng.integers(0, 2, n), "s": rng.integers(0, 2, n)})
    table["y"] = ((table.a + table.s * 0.5 + rng.normal(size=n)) > 0.3).astype(int)
    repair_params = BiasParams(protected="s", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                               negative_outcome_label=0)
    for given in (None, ["z", "b", "k", "c"]):
        dataset = ruko.BiasDatasetBuilder.dataset(table, label="y", cat_col=given, bias_params=repair_params)
        pipeline = DataPipeline(dataset, bias_params=repair_params, metrics=[demographic_parity])
        pipeline.run()
        repair = DebiasPipeline(pipeline, metrics=[demographic_parity],
                                identify_pipeline=IdentifyBiasSources(nr_groups=5),
                                repair_pipeline=RepairResamplePipeline())
        repair.run()
        done = repair.get_repaired_dataset()
        key = "repair, categorical features " + ("guessed" if given is None else "given")
        record(key, (list(dataset.categorical_features), done.features_training, done.target_training,
                     done.protected_training, repair.store.get("segment_business_rules", None),
                     repair.store.get("all_segment_labels", None), repair.store.get("biased_segment_labels", None)))

    # An exploratory summary whose segment texts list text categories.
    from ruko.pipelines import BiasEDAPipeline
    rng = np.random.default_rng(1)
    colours = ["red", "green", "blue", "grey", "pink"]
    colour = rng.choice(colours, 2000)
    rate = dict(zip(colours, [0.9, 0.7, 0.5, 0.3, 0.1]))
    table = pd.DataFrame({"colour": colour, "s": rng.integers(0, 2, 2000),
                          "y": (rng.random(2000) < np.vectorize(rate.get)(colour)).astype(int)})
    dataset = ruko.BiasDatasetBuilder.dataset(table, label="y", cat_col=["colour"], bias_params=repair_params)
    colour_eda = BiasEDAPipeline(dataset, sensitive_features=["colour"], min_samples=20)
    colour_eda.run()
    record("exploratory summary, text categories", colour_eda.get_EDA_summary())
""")


def is_scan_call(node):
    return (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
            and node.func.attr.startswith("scan_"))


def readme_script():
    """The README's blocks, each scan call's result recorded under the call's text, then the
    exploratory summary and the repair of the README, then the repair case above."""
    lines = []
    calls = []
    for _, block in readme_blocks():
        for node in ast.parse(block).body:
            code = ast.get_source_segment(block, node)
            value = getattr(node, "value", None)
            if isinstance(node, (ast.Expr, ast.Assign)) and is_scan_call(value):
                call = ast.get_source_segment(block, value)
                calls.append(call)
                code = f"_result = {call}\nrecord({call!r}, _result)\n"
                if isinstance(node, ast.Assign):
                    code += "".join(f"{ast.get_source_segment(block, t)} = _result\n" for t in node.targets)
            lines.append(code)
    script = "\n".join(lines)
    cut = ".iloc[:%d]" % SETUP_ROWS
    shortened = script.replace('ruko.load_sample(name)[columns]', 'ruko.load_sample(name)[columns]' + cut)
    assert shortened != script, "the README set-up no longer loads its samples as this test expects"
    ending = textwrap.dedent("""
        record("exploratory summary", summary)
        record("README repair", (repaired.features_training, repaired.target_training, repaired.protected_training,
                                 debias.store.get("segment_business_rules", None), debias.store.get("biased_segment_labels", None)))
    """)
    return shortened + ending + REPAIR_CASE, calls


RECORDER = textwrap.dedent("""
    import pickle
    import pandas as pd
    _recorded = {}

    def _plain(value):
        # Tables as their JSON text (objects by their text), containers element by element.
        if isinstance(value, (pd.DataFrame, pd.Series)):
            return value.to_json(orient="split", default_handler=str, double_precision=15)
        if isinstance(value, dict):
            return [(_plain(k), _plain(v)) for k, v in value.items()]
        if isinstance(value, (list, tuple)):
            return [_plain(v) for v in value]
        if hasattr(value, "tolist"):
            return value.tolist()
        return str(value)

    def record(key, value):
        _recorded[key] = _plain(value)
""")


def run_in_processes(tmp_path, script):
    """(recorded results, stored rows) of the script run once per hash seed, the runs side by side."""
    runs = []
    for seed in HASH_SEEDS:
        folder = tmp_path / ("seed" + seed)
        folder.mkdir()
        out = folder / "results.json"
        code = PRELUDE + RECORDER + script + f"\nimport json\njson.dump(_recorded, open({str(out)!r}, 'w'))\n"
        (folder / "script.py").write_text(code)
        env = dict(os.environ, RUKO_DSN="sqlite:///" + str(folder / "ruko.db"), HOME=str(folder),
                   XDG_DATA_HOME=str(folder / "data"), MPLBACKEND="Agg", PYTHONHASHSEED=seed)
        env.pop("RUKO_TELEMETRY_URL", None)
        process = subprocess.Popen([sys.executable, str(folder / "script.py")], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, env=env, cwd=folder, stdin=subprocess.DEVNULL)
        runs.append((folder, out, process))
    results = []
    for folder, out, process in runs:
        _, errors = process.communicate(timeout=1200)
        assert process.returncode == 0, errors[-4000:]
        results.append((json.loads(out.read_text()), stored_rows(folder / "ruko.db")))
    return results


# Random ids: UUIDs and the 22-character short ids of the stored rows.
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                  r"|(?<![A-Za-z0-9])[2-9A-HJ-NP-Za-km-z]{22}(?![A-Za-z0-9])")
ADDRESS = re.compile(r" at 0x[0-9a-f]+")
# Columns that hold the time of a run or its log, not its results.
TIMED = {"created", "modified", "start_time", "end_time", "date", "log"}


def as_set_where_allowed(table, column, value):
    if column == "metric_tag" and isinstance(value, str):
        return sorted(value.strip(":").split(":"))
    if column == "params" and isinstance(value, str):
        loaded = json.loads(value)
        return sorted(map(str, loaded)) if isinstance(loaded, list) else loaded
    return value


def stored_rows(path):
    """Every stored row per table, in the order stored, without timestamps; ids are numbered by
    first appearance, so rows that refer to each other compare equal."""
    with sqlite3.connect(path) as db:
        names = [r[0] for r in db.execute("select name from sqlite_master where type = 'table' order by name")]
        rows = {}
        for name in names:
            cursor = db.execute(f'select * from "{name}" order by rowid')
            columns = [d[0] for d in cursor.description]
            rows[name] = [{c: v for c, v in zip(columns, row) if c not in TIMED} for row in cursor]
    return rows


def tags_as_sets(value):
    """A returned table's tags, and an aggregate's feature and segment lists, sorted."""
    if isinstance(value, list):
        return [tags_as_sets(v) for v in value]
    if not (isinstance(value, str) and value.startswith('{"columns"')):
        return value
    table = json.loads(value)
    for position, column in enumerate(table["columns"]):
        if column in ("tags", "metric_tag", "params", "features", "segments"):
            for row in table["data"]:
                cell = row[position]
                if isinstance(cell, list):
                    row[position] = sorted(map(str, cell))
                elif isinstance(cell, str):
                    row[position] = as_set_where_allowed(None, "metric_tag" if cell.startswith(":") else column, cell)
    return table


def numbered_ids(value, numbers):
    text = json.dumps(tags_as_sets(value), sort_keys=True, default=str)
    text = ADDRESS.sub("", text)
    return UUID.sub(lambda m: "id%d" % numbers.setdefault(m.group(0), len(numbers)), text)


SCRIPT, SCAN_CALLS = readme_script()
CASES = SCAN_CALLS + ["exploratory summary", "README repair", "repair, categorical features guessed",
                      "repair, categorical features given", "exploratory summary, text categories"]
STORED_TABLES = ["data", "dataconfig", "datafeatureprofile", "issue", "issueaggregate", "metric", "model",
                 "scan", "scanconfig", "segment", "snapshot"]


@pytest.fixture(scope="module")
def all_processes(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("hash_seeds")
    return run_in_processes(tmp_path, SCRIPT)


@pytest.mark.parametrize("case", CASES)
def test_returned_tables_are_the_same_in_every_process(all_processes, case):
    # Each process numbers its own ids in the order they appear.
    (first, _), *others = all_processes
    for other, _ in others:
        assert numbered_ids(first[case], {}) == numbered_ids(other[case], {})


def stored_texts(rows):
    # Ids in the order of all tables, one after the other, so that references between tables agree.
    numbers = {}
    return {name: numbered_ids(rows.get(name), numbers) for name in STORED_TABLES}


@pytest.mark.parametrize("table", STORED_TABLES)
def test_stored_rows_are_the_same_in_every_process(all_processes, table):
    (_, first), *others = all_processes
    for _, other in others:
        assert len(first.get(table) or []) == len(other.get(table) or [])
        assert stored_texts(first)[table] == stored_texts(other)[table]
