-- login attempts per login and address with the time before which no attempt is taken, instead
-- of failures per login and per address (the counts of the old table are a few minutes' worth
-- and go with it)
DROP TABLE login_failures;
CREATE TABLE login_attempts (
    scope text NOT NULL,
    key text NOT NULL,
    count integer NOT NULL,
    not_before bigint NOT NULL,
    PRIMARY KEY (scope, key)
);
CREATE INDEX login_attempts_not_before ON login_attempts (not_before);
