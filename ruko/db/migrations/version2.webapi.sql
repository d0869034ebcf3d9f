CREATE INDEX IF NOT EXISTS ix_snapshot_project_id ON snapshot (project_id);
