#pragma once

// libcurl's process-wide set-up, done once before any other libcurl call of the process (the
// evaluator driver shares the same libcurl). Every block that libcurl frees or moves is zeroed
// first: a short POST body, the staff login's password or the device login's among them, is
// copied into libcurl's own request buffer, which would otherwise go back to the heap as it is.
void InitCurlLibrary();
