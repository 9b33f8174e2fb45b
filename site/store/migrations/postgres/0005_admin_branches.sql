-- the branches a manager's account is limited to (none: every branch)
CREATE TABLE admin_account_branches (
    name text NOT NULL REFERENCES admin_accounts (name),
    branch text NOT NULL,
    PRIMARY KEY (name, branch)
);
