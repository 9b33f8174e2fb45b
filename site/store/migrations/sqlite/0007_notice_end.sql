-- a notice's end. Notices stored before had none and stayed for good: they end here.
ALTER TABLE device_state ADD COLUMN notice_until INTEGER NOT NULL DEFAULT 0;
UPDATE device_state SET notice = '';
