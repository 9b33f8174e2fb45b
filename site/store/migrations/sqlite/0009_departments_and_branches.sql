-- departments and branches, each one list of code and name. A department takes the name of the
-- member of its code added last; a clash of names under one code is told as the database is
-- migrated (SqlStore::migrate). Its staff carry the name it keeps. Every branch code in use is a
-- branch, without a name until one is given.
CREATE TABLE departments (
    code TEXT PRIMARY KEY,
    name TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE branches (
    code TEXT PRIMARY KEY,
    name TEXT NOT NULL
) WITHOUT ROWID;
INSERT INTO departments (code, name)
    SELECT s.dept_code, s.dept_name FROM staff s
    WHERE s.dept_code <> '' AND s.id = (SELECT max(t.id) FROM staff t WHERE t.dept_code = s.dept_code);
UPDATE staff SET dept_name = (SELECT d.name FROM departments d WHERE d.code = staff.dept_code) WHERE dept_code <> '';
INSERT INTO branches (code, name)
    SELECT DISTINCT code, '' FROM (SELECT branch AS code FROM staff UNION SELECT branch FROM devices
                                   UNION SELECT branch FROM admin_account_branches) AS used
    WHERE code <> '';
