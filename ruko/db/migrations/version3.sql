ALTER TABLE project ADD COLUMN selection_criteria VARCHAR;
