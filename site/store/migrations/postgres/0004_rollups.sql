-- roll-ups (sqlite/0004_rollups.sql says why a prompt keeps its local day)
ALTER TABLE prompts ADD COLUMN local_day integer NOT NULL DEFAULT 0;
CREATE INDEX prompts_day ON prompts (local_day);
CREATE TABLE rollup_daily (
    day integer NOT NULL,
    dev integer NOT NULL,
    staff_login text NOT NULL,
    dept_code text NOT NULL,
    branch text NOT NULL,
    staff_name text NOT NULL,
    dept_name text NOT NULL,
    invitations bigint NOT NULL,
    rated1 bigint NOT NULL,
    rated2 bigint NOT NULL,
    rated3 bigint NOT NULL,
    rated4 bigint NOT NULL,
    timeouts bigint NOT NULL,
    superseded bigint NOT NULL,
    late bigint NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch)
);
CREATE TABLE rollup_monthly (
    month integer NOT NULL,
    dev integer NOT NULL,
    staff_login text NOT NULL,
    dept_code text NOT NULL,
    branch text NOT NULL,
    staff_name text NOT NULL,
    dept_name text NOT NULL,
    invitations bigint NOT NULL,
    rated1 bigint NOT NULL,
    rated2 bigint NOT NULL,
    rated3 bigint NOT NULL,
    rated4 bigint NOT NULL,
    timeouts bigint NOT NULL,
    superseded bigint NOT NULL,
    late bigint NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch)
);
