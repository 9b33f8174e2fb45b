-- departments and branches (sqlite/0009_departments_and_branches.sql says how they are filled)
CREATE TABLE departments (
    code text PRIMARY KEY,
    name text NOT NULL
);
CREATE TABLE branches (
    code text PRIMARY KEY,
    name text NOT NULL
);
INSERT INTO departments (code, name)
    SELECT s.dept_code, s.dept_name FROM staff s
    WHERE s.dept_code <> '' AND s.id = (SELECT max(t.id) FROM staff t WHERE t.dept_code = s.dept_code);
UPDATE staff SET dept_name = (SELECT d.name FROM departments d WHERE d.code = staff.dept_code) WHERE dept_code <> '';
INSERT INTO branches (code, name)
    SELECT DISTINCT code, '' FROM (SELECT branch AS code FROM staff UNION SELECT branch FROM devices
                                   UNION SELECT branch FROM admin_account_branches) AS used
    WHERE code <> '';
