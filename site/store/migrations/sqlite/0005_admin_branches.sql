-- the branches a manager's account is limited to (none: every branch)
CREATE TABLE admin_account_branches (
    name TEXT NOT NULL REFERENCES admin_accounts(name),
    branch TEXT NOT NULL,
    PRIMARY KEY (name, branch)
) WITHOUT ROWID;
