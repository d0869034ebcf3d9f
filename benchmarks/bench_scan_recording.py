"""Recording a finished scan: ruko's scan-finished handler against a bare SQLAlchemy Core insert.

A pipeline reports 10,000 issues, 100 segments (each with a parent) and 50 aggregates. The handler
turns them into rows and stores them with the scan in one commit; the reference inserts the same
rows into the same tables with one Core `executemany` per table and one commit. Each side writes
into a fresh SQLite file. Prints both times, their ratio and the process memory growth.

    python benchmarks/bench_scan_recording.py [--issues N] [--segments S] [--aggregates A]
"""
import argparse
import os
import sys
import tempfile
import time
import types

_DIR = tempfile.mkdtemp(prefix="ruko-bench-")
os.environ["RUKO_DSN"] = "sqlite:///" + os.path.join(_DIR, "ruko.db")
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting

import shortuuid  # noqa: E402
from sqlalchemy import create_engine, insert  # noqa: E402

from process_memory import measured  # noqa: E402
from timing import load_average, seconds  # noqa: E402
from ruko.db import handlers  # noqa: E402
from ruko.db.models import Base, Issue, IssueAggregate, Scan, Segment, get_session  # noqa: E402
from ruko.db.models.scan import ScanType_  # noqa: E402
from ruko.pipeline import PipelineState  # noqa: E402
from ruko.pipeline_output import IssueAggregate as FoundAggregate  # noqa: E402
from ruko.pipeline_output import IssueBuilder, SegmentBuilder  # noqa: E402


class Finished:
    """What the handler reads of a finished pipeline."""

    def __init__(self, issues, segments, aggregates):
        self.state, self.name = PipelineState.COMPLETE, "bench"
        self.store = types.SimpleNamespace(get=lambda key, default=None: default)
        self.segments = [SegmentBuilder().add_name("all").add_business_rule("").add_raw_business_rule("").build()]
        for i in range(1, segments):
            rule = f"`f{i}` <= {i}"
            self.segments.append(SegmentBuilder().add_name(rule).add_business_rule(rule).add_raw_business_rule(rule)
                                 .add_parent_business_rule("").add_tag({"psi"}).build())
        self.issues = [IssueBuilder().add_issue_name("drift").add_feature_name(f"f{i % 20}")
                       .add_segment(self.segments[i % segments].name).add_threshold((0.0, 0.2)).add_value(i).build()
                       for i in range(issues)]
        self.aggregates = [FoundAggregate(name=f"kind{i}", features={"f1", "f2"}, segments={"all"},
                                          total_issues_tested=10, issues_found=3, threshold=(0.0, 0.2))
                           for i in range(aggregates)]

    def get_segments(self):
        return self.segments

    def get_issues_output(self):
        return self.issues

    def get_aggregate_issues(self):
        return self.aggregates


def record_with_ruko(pipeline):
    holder = {}
    handlers.scan_started(types.SimpleNamespace(id="bench-snapshot"), holder, ScanType_.DRIFT_METRICS)
    return seconds(lambda: handlers.scan_finished(None, holder["scan"], [pipeline], None))


def record_with_core(pipeline):
    engine = create_engine("sqlite:///" + os.path.join(_DIR, f"core-{shortuuid.uuid()}.db"))
    Base.metadata.create_all(engine)
    start = time.perf_counter()
    scan_id = shortuuid.uuid()
    segment_ids = {s.business_rule: shortuuid.uuid() for s in pipeline.segments}
    segments = [dict(id=segment_ids[s.business_rule], scan_id=scan_id, name=s.name, business_rule=s.business_rule,
                     volume=s.volume, volume_percent_total=s.volume_percent_total, metric_tag=":psi:",
                     parent_id=None if s.parent_segment_business_rule is None
                     else segment_ids[s.parent_segment_business_rule])
                for s in pipeline.segments]
    by_name = {s.name: segment_ids[s.business_rule] for s in reversed(pipeline.segments)}
    issues = [dict(id=shortuuid.uuid(), scan_id=scan_id, segment_id=by_name.get(i.segment), issue=i.name,
                   feature=i.feature, metric="", metric_value=i.metric_value, measure="",
                   measure_value=i.measure_value, lower_threshold=i.threshold[0], upper_threshold=i.threshold[1],
                   value=str(i.value), record="") for i in pipeline.issues]
    aggregates = [dict(id=shortuuid.uuid(), scan_id=scan_id, issue_name=a.name, feature_count=len(a.features),
                       segment_count=len(a.segments), issues_tested_count=a.total_issues_tested,
                       issues_found_count=a.issues_found, metric="", measure="", lower_threshold=a.threshold[0],
                       upper_threshold=a.threshold[1], params=list(a.features)) for a in pipeline.aggregates]
    with engine.begin() as connection:
        connection.execute(insert(Scan.__table__), [dict(id=scan_id, name="Scan 1", snapshot_id="bench-snapshot")])
        connection.execute(insert(Segment.__table__), segments)
        connection.execute(insert(Issue.__table__), issues)
        connection.execute(insert(IssueAggregate.__table__), aggregates)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--issues", type=int, default=10_000)
    parser.add_argument("--segments", type=int, default=100)
    parser.add_argument("--aggregates", type=int, default=50)
    args = parser.parse_args()
    pipeline = Finished(args.issues, args.segments, args.aggregates)
    get_session()  # the database is created and migrated before anything is timed

    ours_runs = [record_with_ruko(pipeline) for _ in range(3)]
    core_runs = [record_with_core(pipeline) for _ in range(3)]
    _, _, ours_rss = measured(lambda: record_with_ruko(pipeline))
    _, _, core_rss = measured(lambda: record_with_core(pipeline))
    ours, core = min(ours_runs), min(core_runs)
    print(f"scan of {args.issues:,} issues, {args.segments} segments with parents, {args.aggregates} aggregates")
    print(f"ruko scan_finished (rows, one commit): {ours:.3f} s, RSS +{ours_rss / 2**20:.1f} MiB")
    print(f"SQLAlchemy Core executemany:           {core:.3f} s, RSS +{core_rss / 2**20:.1f} MiB")
    print(f"ratio ruko / Core: {ours / core:.2f} (target: at most 2)")
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    main()
