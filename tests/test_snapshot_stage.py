import ruko
from ruko.snapshot_stage import SnapshotStage, SnapshotStatus


def test_members_are_closed_and_published_in_the_root():
    assert [m.name for m in SnapshotStage] == ["PRE_PRODUCTION", "PRODUCTION"]
    assert [m.name for m in SnapshotStatus] == ["INITIAL", "FINAL"]
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL
    assert SnapshotStage.PRE_PRODUCTION != 0
    assert SnapshotStage["PRODUCTION"] is SnapshotStage.PRODUCTION
    assert ruko.SnapshotStage is SnapshotStage and ruko.SnapshotStatus is SnapshotStatus
    assert "SnapshotStage" in ruko.__all__ and "SnapshotStatus" in ruko.__all__
